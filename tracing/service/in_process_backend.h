// File: tracing/service/in_process_backend.h
//
// InProcessTracingBackend: runs the tracing service inside the tracing process. It is the
// producer and the consumer backend that `Tracing::Initialize` installs into the muxer (the
// muxer, in the tracing client, reaches it only through the backend interfaces of
// tracing/client/tracing_backend.h). The service is created on the first connection, on the
// connecting side's task runner (the muxer's), over process-local shared memory; producers
// connect in process with scraping enabled, machine id 0 and an all-zero identity.
//
//   TracingInitArgs args;
//   args.producer_backend = args.consumer_backend = InProcessTracingBackend::Get();
//
// Also the uniform random source of the service and `CreateTracingService`.
//
// Thread-safety: every call runs on the muxer's task runner.

#ifndef TRACING_SERVICE_IN_PROCESS_BACKEND_H_
#define TRACING_SERVICE_IN_PROCESS_BACKEND_H_

#include <stdint.h>

#include <memory>

#include "tracing/client/tracing_backend.h"
#include "tracing/service/tracing_service_impl.h"

namespace lumetra {

// Park and Miller's minimal-standard generator, two steps per draw, scaled to [low, high).
class UniformRandomSource {
 public:
  static constexpr uint32_t kModulus = 2147483647;
  explicit UniformRandomSource(uint32_t seed, double low = 0.0, double high = 1.0);
  double Next();
  uint32_t state() const { return state_; }

 private:
  uint32_t Step();
  uint32_t state_;
  double low_;
  double high_;
};

// A service over |factory| that posts to |task_runner|.
std::unique_ptr<TracingServiceImpl> CreateTracingService(
    std::unique_ptr<SharedMemoryFactory> factory, TracingTaskRunner* task_runner,
    TracingServiceImpl::InitOpts init_opts = {});

class InProcessTracingBackend : public TracingProducerBackend, public TracingConsumerBackend {
 public:
  // The process's backend (never destroyed).
  static InProcessTracingBackend* Get();

  InProcessTracingBackend();
  ~InProcessTracingBackend() override;
  InProcessTracingBackend(const InProcessTracingBackend&) = delete;
  InProcessTracingBackend& operator=(const InProcessTracingBackend&) = delete;

  std::unique_ptr<TracingProducerEndpoint> ConnectProducer(
      const ProducerConnectArgs& args) override;
  std::unique_ptr<TracingConsumerEndpoint> ConnectConsumer(Consumer* consumer,
                                                           TracingTaskRunner* task_runner) override;

  TracingServiceImpl* GetOrCreateService(TracingTaskRunner* task_runner);
  TracingServiceImpl* service() const { return service_.get(); }
  // Destroys the service (tests; every endpoint must be gone).
  void ResetForTesting() { service_.reset(); }

 private:
  std::unique_ptr<TracingServiceImpl> service_;
};

}  // namespace lumetra

#endif  // TRACING_SERVICE_IN_PROCESS_BACKEND_H_
