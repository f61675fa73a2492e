/*
 * Implements the in-process backend and the service's random source. The backend creates one
 * TracingServiceImpl lazily on the first producer or consumer connection and hands that same
 * service to every later connection. UniformRandomSource turns two Park and Miller steps into one
 * double.
 */
#include "tracing/service/in_process_backend.h"

#include "tracing/base/time.h"
#include "tracing/service/consumer_endpoint_impl.h"
#include "tracing/service/producer_endpoint_impl.h"

namespace lumetra {

UniformRandomSource::UniformRandomSource(uint32_t seed, double low, double high)
    : state_(seed % kModulus), low_(low), high_(high) {
  // A zero state would stay zero under multiplication forever, so seeds of 0 and of kModulus both
  // start at 1.
  if (state_ == 0)
    state_ = 1;
}

uint32_t UniformRandomSource::Step() {
  // state * 48271 mod (2^31 - 1) without overflow (Schrage: q = 44488, r = 3399).
  constexpr int64_t kQ = 44488;
  constexpr int64_t kR = 3399;
  const int64_t state = state_;
  // Example: from state 1, next = 48271 * 1 - 3399 * 0 = 48271. The result always lies strictly
  // between -kModulus and kModulus, so one addition brings a negative value back into range.
  int64_t next = 48271 * (state % kQ) - kR * (state / kQ);
  if (next < 0)
    next += kModulus;
  state_ = static_cast<uint32_t>(next);
  return state_;
}

double UniformRandomSource::Next() {
  const double d1 = Step();
  const double d2 = Step();
  constexpr double kRange = 2147483646.0;
  // Each step lies in [1, kModulus - 1], so each value minus one lies in [0, kRange - 1]. The
  // numerator is then at most kRange squared minus 1, which keeps unit below 1 and the result in
  // [low, high).
  const double unit = ((d1 - 1) + (d2 - 1) * kRange) / (kRange * kRange);
  return low_ + (high_ - low_) * unit;
}

std::unique_ptr<TracingServiceImpl> CreateTracingService(
    std::unique_ptr<SharedMemoryFactory> factory, TracingTaskRunner* task_runner,
    TracingServiceImpl::InitOpts init_opts) {
  return std::make_unique<TracingServiceImpl>(std::move(factory), task_runner,
                                              std::move(init_opts));
}

InProcessTracingBackend* InProcessTracingBackend::Get() {
  static InProcessTracingBackend* const backend = new InProcessTracingBackend;
  return backend;
}

InProcessTracingBackend::InProcessTracingBackend() = default;
InProcessTracingBackend::~InProcessTracingBackend() = default;

TracingServiceImpl* InProcessTracingBackend::GetOrCreateService(TracingTaskRunner* task_runner) {
  // Only the first caller's task runner is used; later connections ignore theirs and get the
  // existing service.
  if (!service_) {
    service_ =
        CreateTracingService(std::make_unique<ProcessLocalSharedMemoryFactory>(), task_runner);
    service_->SetSmbScrapingDefault(true);
  }
  return service_.get();
}

std::unique_ptr<TracingProducerEndpoint> InProcessTracingBackend::ConnectProducer(
    const ProducerConnectArgs& args) {
  TracingServiceImpl* service = GetOrCreateService(args.task_runner);
  return service->ConnectProducer(args.producer, ClientIdentity{0, 0, 0}, args.producer_name,
                                  args.shmem_size_hint_bytes, /*scraping_mode=*/1,
                                  args.shmem_page_size_hint_bytes, nullptr, "",
                                  /*in_process=*/true);
}

std::unique_ptr<TracingConsumerEndpoint> InProcessTracingBackend::ConnectConsumer(
    Consumer* consumer, TracingTaskRunner* task_runner) {
  TracingServiceImpl* service = GetOrCreateService(task_runner);
  return service->ConnectConsumer(consumer, 0);
}

}  // namespace lumetra
