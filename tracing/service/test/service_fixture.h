// File: tracing/service/test/service_fixture.h
//
// Test world of the tracing service: a task runner on virtual time (the tracing clock is
// moved with it, so periodic tasks and the service's clock agree), a producer and a consumer
// that record what the service tells them, and a fixture that owns a service over them.
// Header-only; for tests.

#ifndef TRACING_SERVICE_TEST_SERVICE_FIXTURE_H_
#define TRACING_SERVICE_TEST_SERVICE_FIXTURE_H_

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/base/task_runner.h"
#include "tracing/base/time.h"
#include "tracing/service/consumer_endpoint_impl.h"
#include "tracing/service/in_process_backend.h"
#include "tracing/service/producer_endpoint_impl.h"
#include "tracing/service/tracing_service_impl.h"

namespace lumetra {
namespace testing {

// The tracing clock, in virtual milliseconds.
class VirtualClock : public ClockApi {
 public:
  int64_t QueryPerformanceCounter() override { return now_ms * 1000; }
  int64_t QueryPerformanceFrequency() override { return 1000000; }
  std::optional<uint64_t> QueryThreadCycleTime() override { return std::nullopt; }
  uint64_t ReadTsc() override { return static_cast<uint64_t>(now_ms) * 3000; }
  std::string LocalUtcOffsetText() override { return ""; }
  int64_t now_ms = 1000000;  // not 0: rate limits count from a point in the past
};

// Runs posted tasks in due order as the test moves virtual time on.
class VirtualTimeRunner : public TracingTaskRunner {
 public:
  explicit VirtualTimeRunner(VirtualClock* clock) : clock_(clock) {}
  void PostTask(std::function<void()> task) override { PostDelayedTask(std::move(task), 0); }
  void PostDelayedTask(std::function<void()> task, uint32_t delay_ms) override {
    tasks_.emplace(std::make_pair(clock_->now_ms + delay_ms, next_seq_++), std::move(task));
  }
  void AddHandleWatch(void*, std::function<void()>) override {}
  void RemoveHandleWatch(void*) override {}
  bool RunsTasksOnCurrentThread() const override { return true; }

  // Runs every task due now (and those they post for now).
  void RunUntilIdle() { AdvanceBy(0); }
  // Moves time on by |ms|, running each task at its due time.
  void AdvanceBy(int64_t ms) {
    const int64_t end = clock_->now_ms + ms;
    while (!tasks_.empty() && tasks_.begin()->first.first <= end) {
      auto node = tasks_.extract(tasks_.begin());
      clock_->now_ms = std::max(clock_->now_ms, node.key().first);
      node.mapped()();
    }
    clock_->now_ms = end;
  }
  // The delays of the tasks now pending, from now.
  std::vector<int64_t> PendingDelays() const {
    std::vector<int64_t> delays;
    for (const auto& [due, task] : tasks_)
      delays.push_back(due.first - clock_->now_ms);
    return delays;
  }

 private:
  VirtualClock* clock_;
  uint64_t next_seq_ = 0;
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> tasks_;
};

// A producer that records the service's requests and answers only when told to.
class RecordingProducer : public Producer {
 public:
  struct FlushRequest {
    uint64_t id;
    std::vector<uint64_t> instances;
    FlushFlags flags;
  };
  void OnConnect() override { connected = true; }
  void OnDisconnect() override { connected = false; }
  void OnTracingSetup() override { ++tracing_setups; }
  void OnStartupTracingReady() override {}
  void SetupDataSource(uint64_t id, const DataSourceConfig& config) override {
    setups.emplace_back(id, config);
  }
  void StartDataSource(uint64_t id, const DataSourceConfig&) override { starts.push_back(id); }
  void StopDataSource(uint64_t id) override { stops.push_back(id); }
  void Flush(uint64_t id, const uint64_t* instances, size_t count, FlushFlags flags) override {
    flushes.push_back({id, std::vector<uint64_t>(instances, instances + count), flags});
  }
  void ClearIncrementalState(const uint64_t* instances, size_t count) override {
    clears.emplace_back(instances, instances + count);
  }

  bool connected = false;
  int tracing_setups = 0;
  std::vector<std::pair<uint64_t, DataSourceConfig>> setups;
  std::vector<uint64_t> starts;
  std::vector<uint64_t> stops;
  std::vector<FlushRequest> flushes;
  std::vector<std::vector<uint64_t>> clears;
};

class RecordingConsumer : public Consumer {
 public:
  void OnConnect() override { connected = true; }
  void OnDisconnect() override { connected = false; }
  void OnTracingDisabled(const std::string& error) override { disabled.push_back(error); }
  void OnTraceData(std::vector<TracePacket>, bool) override {}
  void OnDetach(bool success) override { detaches.push_back(success); }
  void OnAttach(bool success, const TraceConfig&) override { attaches.push_back(success); }
  void OnTraceStats(bool, const TraceStats&) override {}
  void OnObservableEvents(const ObservableEvents& received) override { events.push_back(received); }
  void OnSessionCloned(const SessionClonedArgs&) override {}

  bool connected = false;
  std::vector<std::string> disabled;
  std::vector<bool> detaches;
  std::vector<bool> attaches;
  std::vector<ObservableEvents> events;
};

// A trace configuration with |buffers| buffers of |size_kb| each and one data source per name
// (all into buffer 0).
inline TraceConfig MakeConfig(size_t buffers = 1, uint32_t size_kb = 64,
                              const std::vector<std::string>& data_sources = {}) {
  TraceConfig config;
  for (size_t i = 0; i < buffers; ++i)
    config.add_buffers()->set_size_kb(size_kb);
  for (const std::string& name : data_sources)
    config.add_data_sources()->mutable_config()->set_name(name);
  return config;
}

inline DataSourceDescriptor Descriptor(const std::string& name, uint64_t id = 0) {
  DataSourceDescriptor descriptor;
  descriptor.set_name(name);
  if (id)
    descriptor.set_id(id);
  return descriptor;
}

class TracingServiceTest : public ::testing::Test {
 protected:
  TracingServiceTest() { Reset(); }
  // Endpoints go before the recording clients they call on destruction.
  void TearDown() override {
    consumers_.clear();
    producers_.clear();
  }

  // Clients that outlive every endpoint of the test.
  RecordingConsumer& NewConsumerClient() { return consumer_clients_.emplace_back(); }
  RecordingProducer& NewProducerClient() { return producer_clients_.emplace_back(); }

  void Reset(TracingServiceImpl::InitOpts opts = {}) {
    DropService();
    owned_service_ = std::make_unique<TracingServiceImpl>(
        std::make_unique<ProcessLocalSharedMemoryFactory>(), &runner_, std::move(opts));
    service_ = owned_service_.get();
  }
  // Swaps in the service the in-process backend builds, the one the product runs.
  void ResetToInProcessBackend() {
    DropService();
    backend_ = std::make_unique<InProcessTracingBackend>();
    service_ = backend_->GetOrCreateService(&runner_);
  }

  // A connected producer named |name| (uid 0 unless given).
  ProducerEndpointImpl* ConnectProducer(RecordingProducer* producer, const std::string& name,
                                        int32_t uid = 0, int scraping_mode = 0) {
    auto endpoint =
        service_->ConnectProducer(producer, ClientIdentity{uid, 100, 0}, name, 0, scraping_mode);
    if (!endpoint)
      return nullptr;
    producers_.push_back(std::move(endpoint));
    runner_.RunUntilIdle();
    return producers_.back().get();
  }
  ConsumerEndpointImpl* ConnectConsumer(RecordingConsumer* consumer, int32_t uid = 0) {
    consumers_.push_back(service_->ConnectConsumer(consumer, uid));
    runner_.RunUntilIdle();
    return consumers_.back().get();
  }
  // EnableTracing through the service, returning its status.
  Status Enable(ConsumerEndpointImpl* consumer, const TraceConfig& config) {
    Status status = service_->EnableTracing(consumer, config);
    runner_.RunUntilIdle();
    return status;
  }
  TracingSession* SessionOf(ConsumerEndpointImpl* consumer) {
    return service_->GetTracingSession(consumer->tracing_session_id());
  }

  void DropService() {
    consumers_.clear();
    producers_.clear();
    service_ = nullptr;
    owned_service_.reset();
    backend_.reset();
  }

  std::deque<RecordingConsumer> consumer_clients_;
  std::deque<RecordingProducer> producer_clients_;
  VirtualClock clock_;
  ScopedClockApiForTesting scoped_clock_{&clock_};
  VirtualTimeRunner runner_{&clock_};
  std::unique_ptr<TracingServiceImpl> owned_service_;
  std::unique_ptr<InProcessTracingBackend> backend_;
  TracingServiceImpl* service_ = nullptr;  // owned by one of the two above
  std::vector<std::unique_ptr<ProducerEndpointImpl>> producers_;
  std::vector<std::unique_ptr<ConsumerEndpointImpl>> consumers_;
};

}  // namespace testing
}  // namespace lumetra

#endif  // TRACING_SERVICE_TEST_SERVICE_FIXTURE_H_
