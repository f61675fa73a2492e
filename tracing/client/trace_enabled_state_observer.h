// Observers of the tracing client's enabled state: components that keep state worth showing
// in a trace (e.g. the power monitor's suspend and battery tracks) register here and are told
// when a tracing session starts, so they can emit their current state. Registration and
// notification are thread-safe; observers are notified on the thread that starts tracing.

#ifndef TRACING_CLIENT_TRACE_ENABLED_STATE_OBSERVER_H_
#define TRACING_CLIENT_TRACE_ENABLED_STATE_OBSERVER_H_

namespace lumetra {

class TraceEnabledStateObserver {
 public:
  virtual ~TraceEnabledStateObserver() = default;
  // Before a session is set up.
  virtual void OnTraceLogSetup() {}
  // A session started: emit the current state.
  virtual void OnTraceLogEnabled() {}
  // A session stopped.
  virtual void OnTraceLogDisabled() {}
  // A session flushed its buffers.
  virtual void OnTraceLogFlushed() {}
};

// Adds `observer` (not owned; it must be removed before it is destroyed). Adding twice adds
// once.
void AddTraceEnabledStateObserver(TraceEnabledStateObserver* observer);
void RemoveTraceEnabledStateObserver(TraceEnabledStateObserver* observer);
// Tells every registered observer that tracing started. Called by the tracing client when a
// session starts (never in this program).
void NotifyTraceLogEnabled();

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACE_ENABLED_STATE_OBSERVER_H_
