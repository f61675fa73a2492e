// File: tracing/client/tracing_backend.h
//
// What the tracing muxer sees of a tracing backend. The muxer lives in the tracing client,
// below the tracing service, so it reaches a service only through these interfaces, which a
// backend installed at start-up implements (the in-process backend of tracing/service):
//
//   - `TracingProducerBackend` connects the muxer's producer and returns its
//     `TracingProducerEndpoint`, the producer's calls into the service;
//   - `TracingConsumerBackend` connects one of the muxer's consumers and returns its
//     `TracingConsumerEndpoint`, the consumer's calls into the service;
//   - `InProcessArbiter` is what the producer asks of the shared-memory arbiter that an
//     in-process endpoint owns.
//
// The service calls back through `Producer` (producer.h) and `Consumer` (consumer.h).
//
// Thread-safety: every call runs on the muxer's task runner, except CreateTraceWriter and
// GetInProcessArbiter, which writing threads call (the arbiter has its own lock).

#ifndef TRACING_CLIENT_TRACING_BACKEND_H_
#define TRACING_CLIENT_TRACING_BACKEND_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tracing/base/file_utils.h"
#include "tracing/base/task_runner.h"
#include "tracing/client/consumer.h"
#include "tracing/client/producer.h"
#include "tracing/client/trace_writer_base.h"
#include "tracing/messages/messages.h"

namespace lumetra {

// The producer's view of its in-process shared-memory arbiter.
class InProcessArbiter {
 public:
  virtual ~InProcessArbiter() = default;
  virtual void SetCommitBatchingPeriod(uint32_t period_ms) = 0;
  virtual bool EnableDirectPatchingIfAllowed() = 0;
  // True once the arbiter has no writer and no chunk in flight and has shut down.
  virtual bool TryShutdown() = 0;
  virtual void FlushPendingCommitDataRequests(std::function<void()> callback) = 0;
  virtual void BindReservationToTargetBuffer(uint16_t reservation_id, uint16_t target_buffer) = 0;
  virtual void AbortStartupTracingForReservation(uint16_t reservation_id) = 0;
  virtual std::unique_ptr<TraceWriterBase> CreateReservedTraceWriter(uint16_t reservation_id) = 0;
};

// One producer connection, as the producer calls it.
class TracingProducerEndpoint {
 public:
  virtual ~TracingProducerEndpoint() = default;
  // Not supported by the in-process service: stops the process.
  virtual void DropConnection() = 0;
  virtual void RegisterDataSource(const DataSourceDescriptor& descriptor) = 0;
  virtual void UpdateDataSource(const DataSourceDescriptor& descriptor) = 0;
  virtual void UnregisterDataSource(const std::string& name) = 0;
  virtual void RegisterTraceWriter(uint32_t writer_id, uint32_t target_buffer) = 0;
  virtual void UnregisterTraceWriter(uint32_t writer_id) = 0;
  virtual void CommitData(const CommitDataRequest& request, std::function<void()> callback) = 0;
  // Whether the connection has its shared buffer yet.
  virtual bool HasSharedMemory() const = 0;
  virtual size_t shared_buffer_page_size_kb() const = 0;
  // A writer of the calling thread into |target_buffer|, from the in-process arbiter.
  virtual std::unique_ptr<TraceWriterBase> CreateTraceWriter(uint16_t target_buffer,
                                                             uint32_t buffer_exhausted_policy) = 0;
  // Stops the process when the endpoint has no in-process arbiter (yet).
  virtual InProcessArbiter* GetInProcessArbiter() = 0;
  virtual bool IsShmemProvidedByProducer() const = 0;
  virtual void NotifyFlushComplete(uint64_t flush_request_id) = 0;
  virtual void NotifyDataSourceStarted(uint64_t instance_id) = 0;
  virtual void NotifyDataSourceStopped(uint64_t instance_id) = 0;
  virtual void ActivateTriggers(const std::vector<std::string>& names) = 0;
  virtual void PostCallback(std::function<void()> callback) = 0;
};

// One consumer connection, as the consumer calls it. Operations "with a session" do nothing
// while the connection has no tracing session.
class TracingConsumerEndpoint {
 public:
  virtual ~TracingConsumerEndpoint() = default;
  // A refused configuration reaches the consumer as OnTracingDisabled with the refusal's text.
  virtual void EnableTracing(const TraceConfig& config, ScopedFile fd) = 0;
  virtual void ChangeTraceConfig(const TraceConfig& config) = 0;  // with a session
  virtual void StartTracing() = 0;                                // with a session
  virtual void DisableTracing() = 0;                              // with a session
  // The clone outcome arrives as OnSessionCloned.
  virtual void CloneSession(uint64_t session_id) = 0;
  // With a session; without one |callback| is dropped uncalled.
  virtual void Flush(uint32_t timeout_ms, std::function<void(bool)> callback, FlushFlags flags) = 0;
  // The session's packets arrive as OnTraceData, the last call with has-more false.
  virtual void ReadBuffers() = 0;
  virtual void FreeBuffers() = 0;  // with a session
  virtual void Detach(const std::string& key) = 0;
  virtual void Attach(const std::string& key) = 0;
  virtual void GetTraceStats() = 0;
  virtual void ObserveEvents(uint32_t mask) = 0;
  // |callback| runs at once, on the calling thread.
  virtual void QueryServiceState(bool sessions_only,
                                 std::function<void(bool, const ServiceState&)> callback) = 0;
  virtual void QueryServiceCapabilities(
      std::function<void(const ServiceCapabilities&)> callback) = 0;
  virtual void SaveTraceForBugreport(std::function<void(bool, const std::string&)> callback) = 0;
};

// What a producer connects with.
struct ProducerConnectArgs {
  std::string producer_name;
  Producer* producer = nullptr;
  TracingTaskRunner* task_runner = nullptr;
  uint32_t shmem_size_hint_bytes = 0;
  uint32_t shmem_page_size_hint_bytes = 0;
  bool use_producer_provided_smb = false;
};

class TracingProducerBackend {
 public:
  virtual ~TracingProducerBackend() = default;
  // A new connection for |args.producer|, or null when the service refuses it.
  virtual std::unique_ptr<TracingProducerEndpoint> ConnectProducer(
      const ProducerConnectArgs& args) = 0;
};

class TracingConsumerBackend {
 public:
  virtual ~TracingConsumerBackend() = default;
  virtual std::unique_ptr<TracingConsumerEndpoint> ConnectConsumer(
      Consumer* consumer, TracingTaskRunner* task_runner) = 0;
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACING_BACKEND_H_
