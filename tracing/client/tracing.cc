/*
 * Keeps one process-wide muxer and turns each public call into a task posted on the muxer's task
 * runner. The blocking calls pair a posted task with a SessionWaiter: the task, or a consumer
 * callback it installs, runs the waiter's signal, and the calling thread sleeps until then. A
 * TraceSession holds only the muxer and its consumer id, and each operation looks the consumer up
 * by that id on the runner. An operation on a session whose consumer is gone does nothing.
 */
#include "tracing/client/tracing.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "tracing/base/logging.h"
#include "tracing/client/muxer_consumer.h"
#include "tracing/client/muxer_producer.h"
#include "tracing/client/track_event_data_source.h"

namespace lumetra {
namespace {

// Guards g_muxer. Initialize holds it through the whole setup wait, so a concurrent Initialize
// blocks until setup is done, then sees g_muxer set and returns.
std::mutex g_tracing_lock;
TracingMuxerImpl* g_muxer = nullptr;

// Runs |fn| on |runner| and waits for it to signal |done|.
class SessionWaiter {
 public:
  std::function<void()> Signal() {
    return [this] {
      // done_ is set under the lock before notifying. A Wait that begins after the signal has run
      // therefore sees done_ and returns at once instead of missing the notification.
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
      cv_.notify_all();
    };
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    cv_.wait(hold, [this] { return done_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace

void Tracing::Initialize(TracingInitArgs args) {
  std::lock_guard<std::mutex> hold(g_tracing_lock);
  // A repeat call, or one without a task runner, leaves the backends untouched, and the args are
  // simply destroyed.
  if (g_muxer || !args.task_runner)
    return;
  auto* muxer = new TracingMuxerImpl(DefaultTracingPlatform::Get(), std::move(args.task_runner));
  g_muxer = muxer;
  InstallTracingMuxer(muxer);
  SessionWaiter waiter;
  TracingProducerBackend* producer_backend = args.producer_backend;
  TracingConsumerBackend* consumer_backend = args.consumer_backend;
  // Copies of the fields are taken so the posted task never refers to args, whose task runner has
  // already been moved into the muxer.
  const std::string name = args.producer_name;
  const uint32_t size_hint = args.shmem_size_hint_bytes;
  const uint32_t page_hint = args.shmem_page_size_hint_bytes;
  muxer->task_runner()->PostTask([=, signal = waiter.Signal()] {
    muxer->AddProducerBackend(producer_backend, 0, name, size_hint, page_hint);
    muxer->AddConsumerBackend(consumer_backend, 0);
    signal();
  });
  // Initialize returns only after both backends have been added on the runner.
  waiter.Wait();
}

bool Tracing::IsInitialized() {
  std::lock_guard<std::mutex> hold(g_tracing_lock);
  return g_muxer != nullptr;
}

TracingMuxerImpl* Tracing::muxer() {
  std::lock_guard<std::mutex> hold(g_tracing_lock);
  return g_muxer;
}

bool Tracing::RegisterTrackEventDataSource() {
  TracingMuxerImpl* muxer = Tracing::muxer();
  if (!muxer)
    return false;
  DataSourceDescriptor descriptor;
  descriptor.set_name("track_event");
  // Returns the muxer's result; each instance of the source gets a fresh TrackEventDataSource from
  // the factory.
  return muxer->RegisterDataSource(
      descriptor, [] { return std::make_unique<TrackEventDataSource>(); }, DataSourceParams(),
      false, &TrackEventDataSource::GetStaticState()->static_state);
}

std::unique_ptr<TraceSession> Tracing::NewTrace() {
  TracingMuxerImpl* muxer = Tracing::muxer();
  if (!muxer)
    return nullptr;
  uint64_t session_id = 0;
  SessionWaiter waiter;
  // session_id is captured by reference. That works only because Wait keeps this frame alive until
  // the task has written it. A zero id means no consumer was created, and the caller gets null.
  muxer->task_runner()->PostTask([muxer, &session_id, signal = waiter.Signal()] {
    session_id = muxer->CreateConsumer();
    signal();
  });
  waiter.Wait();
  if (!session_id)
    return nullptr;
  return std::unique_ptr<TraceSession>(new TraceSession(muxer, session_id));
}

void Tracing::ResetForTesting() {
  TracingMuxerImpl* muxer;
  {
    std::lock_guard<std::mutex> hold(g_tracing_lock);
    // g_muxer is cleared under the lock first, so muxer() and NewTrace return null during
    // teardown. The lock is released before waiting on the runner.
    muxer = std::exchange(g_muxer, nullptr);
  }
  if (!muxer)
    return;
  InstallTracingMuxer(nullptr);
  // The backends' endpoints go on the task runner, which the muxer destroys last.
  SessionWaiter waiter;
  muxer->task_runner()->PostTask([muxer, signal = waiter.Signal()] {
    muxer->producer_backends().clear();
    muxer->UnregisterDataSourcesForTesting();
    signal();
  });
  waiter.Wait();
  delete muxer;
  // No instance is left to want a category.
  const TrackEventCategoryRegistry& registry = TrackEventCategoryRegistry::Get();
  // Each category's state is stored as 0, one index at a time.
  for (size_t i = 0; i < registry.category_count(); ++i)
    registry.GetCategoryState(i).store(0, std::memory_order_relaxed);
}

TraceSession::TraceSession(TracingMuxerImpl* muxer, uint64_t session_id)
    : muxer_(muxer), session_id_(session_id) {}

TraceSession::~TraceSession() {
  TracingMuxerImpl* muxer = muxer_;
  const uint64_t id = session_id_;
  SessionWaiter waiter;
  // DestroySession runs and is waited for, so the muxer is done with the id before this object
  // goes away.
  muxer->task_runner()->PostTask([muxer, id, signal = waiter.Signal()] {
    muxer->DestroySession(id);
    signal();
  });
  waiter.Wait();
}

void TraceSession::PostToConsumer(std::function<void(ConsumerImpl*)> fn) {
  TracingMuxerImpl* muxer = muxer_;
  const uint64_t id = session_id_;
  muxer->task_runner()->PostTask([muxer, id, fn = std::move(fn)] {
    if (ConsumerImpl* consumer = muxer->FindConsumer(id))
      fn(consumer);
  });
}

void TraceSession::Setup(const TraceConfig& config) {
  // The config is copied into a shared_ptr, so the posted task owns it whatever becomes of the
  // caller's config.
  auto shared = std::make_shared<TraceConfig>(config);
  TracingMuxerImpl* muxer = muxer_;
  const uint64_t id = session_id_;
  muxer->task_runner()->PostTask([muxer, id, shared] { muxer->SetupSession(id, shared, -1); });
}

void TraceSession::Start() {
  TracingMuxerImpl* muxer = muxer_;
  const uint64_t id = session_id_;
  muxer->task_runner()->PostTask([muxer, id] { muxer->StartSession(id); });
}

void TraceSession::StartBlocking() {
  SessionWaiter waiter;
  std::function<void()> signal = waiter.Signal();
  // The blocking-start callback is posted before Start, so in posting order it is in place before
  // the session is started.
  PostToConsumer(
      [signal](ConsumerImpl* consumer) { consumer->blocking_start_complete_callback_ = signal; });
  Start();
  // A session whose consumer is gone answers at once.
  TracingMuxerImpl* muxer = muxer_;
  const uint64_t id = session_id_;
  muxer->task_runner()->PostTask([muxer, id, signal] {
    // If the consumer is already gone, no start callback can ever fire. Signalling here keeps Wait
    // from hanging.
    if (!muxer->FindConsumer(id))
      signal();
  });
  waiter.Wait();
}

void TraceSession::Stop() {
  TracingMuxerImpl* muxer = muxer_;
  const uint64_t id = session_id_;
  muxer->task_runner()->PostTask([muxer, id] { muxer->StopSession(id); });
}

void TraceSession::StopBlocking() {
  SessionWaiter waiter;
  std::function<void()> signal = waiter.Signal();
  PostToConsumer(
      [signal](ConsumerImpl* consumer) { consumer->blocking_stop_complete_callback_ = signal; });
  Stop();
  TracingMuxerImpl* muxer = muxer_;
  const uint64_t id = session_id_;
  muxer->task_runner()->PostTask([muxer, id, signal] {
    if (!muxer->FindConsumer(id))
      signal();
  });
  waiter.Wait();
}

void TraceSession::Flush(std::function<void(bool)> callback, uint32_t timeout_ms) {
  TracingMuxerImpl* muxer = muxer_;
  const uint64_t id = session_id_;
  muxer->task_runner()->PostTask([muxer, id, timeout_ms, callback = std::move(callback)] {
    // The muxer's FlushSession decides what a timeout_ms of 0 means.
    muxer->FlushSession(id, timeout_ms, callback);
  });
}

void TraceSession::ReadTrace(std::function<void(ReadTraceChunkArgs)> callback) {
  TracingMuxerImpl* muxer = muxer_;
  const uint64_t id = session_id_;
  muxer->task_runner()->PostTask(
      [muxer, id, callback = std::move(callback)] { muxer->ReadSession(id, callback); });
}

std::vector<char> TraceSession::ReadTraceBlocking() {
  std::vector<char> trace;
  SessionWaiter waiter;
  std::function<void()> signal = waiter.Signal();
  // Chunks are appended in arrival order, and a chunk with null data adds nothing. The first chunk
  // with has_more false ends the wait.
  ReadTrace([&trace, signal](ReadTraceChunkArgs args) {
    if (args.data)
      trace.insert(trace.end(), args.data, args.data + args.size);
    if (!args.has_more)
      signal();
  });
  waiter.Wait();
  return trace;
}

void TraceSession::SetOnStartCallback(std::function<void()> callback) {
  // The callback is set later on the runner and is dropped if the consumer no longer exists.
  PostToConsumer(
      [callback](ConsumerImpl* consumer) { consumer->start_complete_callback_ = callback; });
}

void TraceSession::SetOnStopCallback(std::function<void()> callback) {
  PostToConsumer(
      [callback](ConsumerImpl* consumer) { consumer->stop_complete_callback_ = callback; });
}

void TraceSession::SetOnErrorCallback(std::function<void(TracingError)> callback) {
  PostToConsumer([callback](ConsumerImpl* consumer) { consumer->set_error_callback(callback); });
}

}  // namespace lumetra
