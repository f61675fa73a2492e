/*
 * Forwards observer registration to the track-event internals, passing the program's category
 * registry when adding, and sends a start with default arguments.
 */
#include "tracing/client/trace_enabled_state_observer.h"

namespace lumetra {

void AddTraceEnabledStateObserver(TraceEnabledStateObserver* observer) {
  TrackEventInternal::Get().AddObserver(&TrackEventCategoryRegistry::Get(), observer);
}

void RemoveTraceEnabledStateObserver(TraceEnabledStateObserver* observer) {
  TrackEventInternal::Get().RemoveObserver(observer);
}

void NotifyTraceLogEnabled() {
  TrackEventInternal::Get().OnStart(DataSourceStartArgs{});
}

}  // namespace lumetra
