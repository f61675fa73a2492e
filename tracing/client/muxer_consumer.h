// File: tracing/client/muxer_consumer.h
//
// ConsumerImpl: the muxer's consumer of one tracing session. It stores the session's callbacks,
// records requests made before its service connection exists and replays them on connection
// (set-up, start, statistics, service state, clone, stop, in that order), and turns the
// service's replies into callbacks posted on the muxer's task runner, each at most once.
//
// Thread-safety: everything runs on the muxer's task runner.

#ifndef TRACING_CLIENT_MUXER_CONSUMER_H_
#define TRACING_CLIENT_MUXER_CONSUMER_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tracing/client/consumer.h"
#include "tracing/client/tracing_backend.h"
#include "tracing/client/tracing_muxer_impl.h"

namespace lumetra {

class ConsumerImpl : public Consumer {
 public:
  ConsumerImpl(TracingMuxerImpl* muxer, uint64_t session_id);
  ~ConsumerImpl() override;
  ConsumerImpl(const ConsumerImpl&) = delete;
  ConsumerImpl& operator=(const ConsumerImpl&) = delete;

  void Initialize(std::unique_ptr<TracingConsumerEndpoint> endpoint);

  void OnConnect() override;
  void OnDisconnect() override;
  void OnTracingDisabled(const std::string& error) override;
  void OnTraceData(std::vector<TracePacket> packets, bool has_more) override;
  void OnDetach(bool success) override;
  void OnAttach(bool success, const TraceConfig& config) override;
  void OnTraceStats(bool success, const TraceStats& stats) override;
  void OnObservableEvents(const ObservableEvents& events) override;
  void OnSessionCloned(const SessionClonedArgs& args) override;

  void ReportError(const TracingError& error);
  void ReportStartComplete();
  void ReportStopComplete();

  // The session's callbacks (set by the session API).
  void set_error_callback(std::function<void(TracingError)> callback) {
    error_callback_ = std::move(callback);
  }
  void set_start_complete_callback(std::function<void()> callback) {
    start_complete_callback_ = std::move(callback);
  }
  void set_stop_complete_callback(std::function<void()> callback) {
    stop_complete_callback_ = std::move(callback);
  }

  uint64_t session_id() const { return session_id_; }
  TracingConsumerEndpoint* service() const { return service_.get(); }

 private:
  friend class TracingMuxerImpl;
  friend class TraceSession;

  // Posts |callback|(|args|) on the muxer's task runner; nothing when it is empty.
  template <typename Args>
  void PostCallback(std::function<void(Args)> callback, Args args);
  void PostClosure(std::function<void()> closure);

  TracingMuxerImpl* muxer_;
  const uint64_t session_id_;
  bool connected_ = false;
  bool start_pending_ = false;
  bool stop_pending_ = false;
  bool get_trace_stats_pending_ = false;
  std::optional<uint64_t> queued_clone_request_;
  bool stopped_ = false;
  std::shared_ptr<TraceConfig> trace_config_;
  int trace_fd_ = -1;
  std::function<void()> start_complete_callback_;
  std::function<void()> blocking_start_complete_callback_;
  std::function<void(TracingError)> error_callback_;
  std::function<void()> stop_complete_callback_;
  std::function<void()> blocking_stop_complete_callback_;
  std::function<void(CloneTraceCallbackArgs)> clone_trace_callback_;
  std::function<void(ReadTraceChunkArgs)> read_trace_callback_;
  std::function<void(GetTraceStatsCallbackArgs)> get_trace_stats_callback_;
  std::function<void(QueryServiceStateCallbackArgs)> query_service_state_callback_;
  std::map<std::pair<std::string, std::string>, bool> data_source_states_;
  std::unique_ptr<TracingConsumerEndpoint> service_;
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_MUXER_CONSUMER_H_
