/*
 * Consumer side of one tracing session inside the muxer. Requests made before the connection
 * exists set pending flags or store callbacks, and OnConnect replays them. The service's replies
 * come back through the On* methods. Each one-shot callback is taken out with std::exchange before
 * it is posted to the muxer's task runner, so it fires at most once, while the error callback
 * stays in place. OnDisconnect reports to every waiting caller and then has the muxer destroy this
 * object.
 */
#include "tracing/client/muxer_consumer.h"

#include <io.h>

#include "tracing/base/logging.h"

namespace lumetra {

ConsumerImpl::ConsumerImpl(TracingMuxerImpl* muxer, uint64_t session_id)
    : muxer_(muxer), session_id_(session_id) {}

// Clearing muxer_ before releasing the endpoint makes the OnDisconnect call it triggers return at
// once, without posting to or removing from a muxer that is tearing this down.
ConsumerImpl::~ConsumerImpl() {
  muxer_ = nullptr;
  service_.reset();  // calls OnDisconnect, which now does nothing
  if (trace_fd_ >= 0)
    _close(trace_fd_);
}

void ConsumerImpl::Initialize(std::unique_ptr<TracingConsumerEndpoint> endpoint) {
  service_ = std::move(endpoint);
}

// Both the callback and its arguments are moved into the task, so the caller's copy stays usable,
// as ReportError relies on.
template <typename Args>
void ConsumerImpl::PostCallback(std::function<void(Args)> callback, Args args) {
  if (!callback)
    return;
  muxer_->task_runner()->PostTask(
      [callback = std::move(callback), args = std::move(args)] { callback(args); });
}

void ConsumerImpl::PostClosure(std::function<void()> closure) {
  if (closure)
    muxer_->task_runner()->PostTask(std::move(closure));
}

void ConsumerImpl::ReportError(const TracingError& error) {
  // The error callback stays in place: every later error reaches it too.
  PostCallback(error_callback_, error);
}

void ConsumerImpl::ReportStartComplete() {
  // Both the normal and the blocking start waiter are released, and each is emptied so a second
  // report posts nothing.
  PostClosure(std::exchange(start_complete_callback_, nullptr));
  PostClosure(std::exchange(blocking_start_complete_callback_, nullptr));
}

void ConsumerImpl::ReportStopComplete() {
  PostClosure(std::exchange(stop_complete_callback_, nullptr));
  PostClosure(std::exchange(blocking_stop_complete_callback_, nullptr));
}

void ConsumerImpl::OnConnect() {
  connected_ = true;
  // Replays the queued requests in a fixed order, so set-up reaches the service before start and
  // stop comes last.
  service_->ObserveEvents(1 | 2);
  if (trace_config_)
    muxer_->SetupSession(session_id_, trace_config_, -1);
  if (start_pending_)
    muxer_->StartSession(session_id_);
  if (get_trace_stats_pending_)
    muxer_->GetSessionTraceStats(session_id_, std::exchange(get_trace_stats_callback_, nullptr));
  if (query_service_state_callback_)
    muxer_->QueryServiceState(session_id_, std::exchange(query_service_state_callback_, nullptr));
  if (queued_clone_request_) {
    // The request is cleared before CloneSession runs, so it is sent only once.
    const uint64_t clone_of = *queued_clone_request_;
    queued_clone_request_.reset();
    service_->CloneSession(clone_of);
  }
  if (stop_pending_)
    muxer_->StopSession(session_id_);
}

void ConsumerImpl::OnDisconnect() {
  if (!muxer_)
    return;
  ReportError(TracingError(TracingError::kDisconnected, "Peer disconnected"));
  ReportStartComplete();
  ReportStopComplete();
  connected_ = false;
  // Must stay the last step: this object no longer exists after the call, so nothing may touch a
  // member afterwards.
  muxer_->RemoveConsumer(this);  // destroys this consumer
}

void ConsumerImpl::OnTracingDisabled(const std::string& error) {
  stopped_ = true;
  // An empty error string means a normal stop, and only the start and stop waiters are released.
  if (!error.empty())
    ReportError(TracingError(TracingError::kTracingFailed, error));
  ReportStartComplete();
  ReportStopComplete();
}

void ConsumerImpl::OnTraceData(std::vector<TracePacket> packets, bool has_more) {
  if (!read_trace_callback_)
    return;
  size_t capacity = 0;
  // The 16 bytes per packet are headroom for its preamble, so the buffer is usually filled without
  // reallocating.
  for (const TracePacket& packet : packets)
    capacity += packet.size() + 16;
  // Shared so the posted task can own the bytes after this call returns.
  auto buffer = std::make_shared<std::vector<char>>();
  buffer->reserve(capacity);
  for (TracePacket& packet : packets) {
    const auto [preamble, preamble_size] = packet.BuildPreamble();
    buffer->insert(buffer->end(), preamble, preamble + preamble_size);
    for (const TracePacket::Slice& slice : packet.slices()) {
      const char* start = static_cast<const char*>(slice.start);
      buffer->insert(buffer->end(), start, start + slice.size);
    }
  }
  // A copy is posted, not the member, because the member is cleared below after the last chunk.
  std::function<void(ReadTraceChunkArgs)> callback = read_trace_callback_;
  muxer_->task_runner()->PostTask([callback, buffer, has_more] {
    ReadTraceChunkArgs args;
    args.data = buffer->empty() ? nullptr : buffer->data();
    args.size = buffer->size();
    args.has_more = has_more;
    callback(args);
  });
  // After the last chunk, later data for this session is ignored until a new read sets the
  // callback.
  if (!has_more)
    read_trace_callback_ = nullptr;
}

void ConsumerImpl::OnDetach(bool) {}
void ConsumerImpl::OnAttach(bool, const TraceConfig&) {}

void ConsumerImpl::OnTraceStats(bool success, const TraceStats& stats) {
  if (!get_trace_stats_callback_)
    return;
  GetTraceStatsCallbackArgs args;
  args.success = success;
  args.trace_stats_data = stats.SerializeAsArray();
  PostCallback(std::exchange(get_trace_stats_callback_, nullptr), std::move(args));
}

void ConsumerImpl::OnObservableEvents(const ObservableEvents& events) {
  for (const DataSourceStateChange& change : events.instance_state_changes())
    data_source_states_[{change.producer_name(), change.data_source_name()}] = change.state() == 2;
  // Returns unless this update says something about start progress and someone is still waiting
  // for start.
  if ((events.instance_state_changes().empty() && !events.all_data_sources_started()) ||
      (!start_complete_callback_ && !blocking_start_complete_callback_)) {
    return;
  }
  // One source not yet started holds the report back: with sources A started and B not, nothing
  // fires until B reaches state 2.
  for (const auto& [key, started] : data_source_states_) {
    if (!started)
      return;
  }
  ReportStartComplete();
}

void ConsumerImpl::OnSessionCloned(const SessionClonedArgs& args) {
  if (!clone_trace_callback_)
    return;
  CloneTraceCallbackArgs out;
  out.success = args.success;
  out.error = args.error;
  out.uuid_msb = args.uuid_msb;
  out.uuid_lsb = args.uuid_lsb;
  PostCallback(std::exchange(clone_trace_callback_, nullptr), std::move(out));
}

}  // namespace lumetra
