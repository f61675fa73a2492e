// Observers of the tracing client's enabled state: components that keep state worth showing
// in a trace (e.g. the power monitor's suspend and battery tracks) register here and are told
// when a track-event instance is set up, started and stopped, so they can emit their current
// state into a new session. They are track-event observers of the program's category
// registry (track_event_internal.h). Registration and notification are thread-safe;
// observers are notified on the thread that starts tracing and may emit events from there.

#ifndef TRACING_CLIENT_TRACE_ENABLED_STATE_OBSERVER_H_
#define TRACING_CLIENT_TRACE_ENABLED_STATE_OBSERVER_H_

#include "tracing/client/track_event_internal.h"

namespace lumetra {

class TraceEnabledStateObserver : public TrackEventObserver {
 public:
  // Before a session is set up.
  virtual void OnTraceLogSetup() {}
  // A session started: emit the current state.
  virtual void OnTraceLogEnabled() {}
  // A session stopped.
  virtual void OnTraceLogDisabled() {}

  // TrackEventObserver:
  void OnSetup(const DataSourceSetupArgs&) override { OnTraceLogSetup(); }
  void OnStart(const DataSourceStartArgs&) override { OnTraceLogEnabled(); }
  void OnStop(const DataSourceStopArgs&) override { OnTraceLogDisabled(); }
};

// Adds `observer` (not owned; it must be removed before it is destroyed). Adding twice adds
// once.
void AddTraceEnabledStateObserver(TraceEnabledStateObserver* observer);
void RemoveTraceEnabledStateObserver(TraceEnabledStateObserver* observer);
// Tells every registered observer that tracing started, as a track-event instance's start
// does.
void NotifyTraceLogEnabled();

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACE_ENABLED_STATE_OBSERVER_H_
