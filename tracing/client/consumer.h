// File: tracing/client/consumer.h
//
// Consumer: what the tracing service tells a connected consumer, through the consumer's
// endpoint: connection, the end of its session (with an error text, empty for a normal stop),
// trace data, detach and attach answers, statistics, observable events and clone results.
//
// Thread-safety: called on the service's task runner.

#ifndef TRACING_CLIENT_CONSUMER_H_
#define TRACING_CLIENT_CONSUMER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "tracing/client/trace_packet.h"
#include "tracing/messages/messages.h"

namespace lumetra {

struct SessionClonedArgs {
  bool success = false;
  std::string error;
  uint64_t uuid_lsb = 0;
  uint64_t uuid_msb = 0;
};

class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual void OnConnect() = 0;
  virtual void OnDisconnect() = 0;
  virtual void OnTracingDisabled(const std::string& error) = 0;
  virtual void OnTraceData(std::vector<TracePacket> packets, bool has_more) = 0;
  virtual void OnDetach(bool success) = 0;
  virtual void OnAttach(bool success, const TraceConfig& config) = 0;
  virtual void OnTraceStats(bool success, const TraceStats& stats) = 0;
  virtual void OnObservableEvents(const ObservableEvents& events) = 0;
  virtual void OnSessionCloned(const SessionClonedArgs& args) = 0;
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_CONSUMER_H_
