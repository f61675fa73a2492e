// File: tracing/client/tracing.h
//
// The public tracing-session API: initialise tracing once with a task runner and a backend,
// register the track-event data source, then run sessions: set a session up with a trace
// configuration, start it, record, stop it and read the trace back as the bytes of a trace
// file (each packet behind its preamble).
//
//   TracingInitArgs args;
//   args.task_runner = std::move(runner);          // runs all tracing work; not this thread
//   args.producer_backend = backend;               // e.g. InProcessTracingBackend::Get()
//   args.consumer_backend = backend;
//   Tracing::Initialize(std::move(args));
//   Tracing::RegisterTrackEventDataSource();
//   std::unique_ptr<TraceSession> session = Tracing::NewTrace();
//   session->Setup(config);
//   session->StartBlocking();
//   ...                                            // trace sites write
//   session->StopBlocking();
//   std::vector<char> trace = session->ReadTraceBlocking();
//
// Thread-safety: every call may be made from any thread except the task runner's own; the
// blocking calls wait for the task runner. Callbacks run on the task runner.

#ifndef TRACING_CLIENT_TRACING_H_
#define TRACING_CLIENT_TRACING_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tracing/base/task_runner.h"
#include "tracing/client/tracing_backend.h"
#include "tracing/client/tracing_muxer_impl.h"
#include "tracing/messages/messages.h"

namespace lumetra {

struct TracingInitArgs {
  std::unique_ptr<TracingTaskRunner> task_runner;
  TracingProducerBackend* producer_backend = nullptr;  // not owned; outlives tracing
  TracingConsumerBackend* consumer_backend = nullptr;  // not owned; outlives tracing
  std::string producer_name = "brelto";
  uint32_t shmem_size_hint_bytes = 0;
  uint32_t shmem_page_size_hint_bytes = 0;
};

class TraceSession {
 public:
  ~TraceSession();
  TraceSession(const TraceSession&) = delete;
  TraceSession& operator=(const TraceSession&) = delete;

  void Setup(const TraceConfig& config);
  void Start();
  // Returns once every data source of the session has started (or the session ended).
  void StartBlocking();
  void Stop();
  // Returns once the service has stopped the session and its data sources.
  void StopBlocking();
  // |callback| gets true when every producer acknowledged the flush in time.
  void Flush(std::function<void(bool)> callback, uint32_t timeout_ms = 0);
  // The trace in chunks; the last chunk has has_more false.
  void ReadTrace(std::function<void(ReadTraceChunkArgs)> callback);
  std::vector<char> ReadTraceBlocking();

  void SetOnStartCallback(std::function<void()> callback);
  void SetOnStopCallback(std::function<void()> callback);
  void SetOnErrorCallback(std::function<void(TracingError)> callback);

 private:
  friend class Tracing;
  TraceSession(TracingMuxerImpl* muxer, uint64_t session_id);
  void PostToConsumer(std::function<void(ConsumerImpl*)> fn);

  TracingMuxerImpl* const muxer_;
  const uint64_t session_id_;
};

class Tracing {
 public:
  // Creates and installs the process's muxer; later calls do nothing.
  static void Initialize(TracingInitArgs args);
  static bool IsInitialized();
  // Registers the track-event data source ("track_event") with the muxer.
  static bool RegisterTrackEventDataSource();
  // A new session on the consumer backend; null before Initialize or without one.
  static std::unique_ptr<TraceSession> NewTrace();
  // The muxer after Initialize, else null.
  static TracingMuxerImpl* muxer();
  // Tears the muxer down and reinstalls the fake (tests only; no session may remain). Data
  // sources registered with it become unregistered and every category off, so that a new
  // muxer starts from the state of a fresh process.
  static void ResetForTesting();
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACING_H_
