/*
 * Provides the factories that create the track-event thread state and incremental state, each
 * returned with a deleter that destroys the object as its own type.
 */
#include "tracing/client/track_event_state.h"

namespace lumetra {
namespace {

template <typename T>
void DeleteAs(void* object) {
  // The record keeps only void*, so the cast back is what lets the right destructor run.
  delete static_cast<T*>(object);
}

}  // namespace

DataSourceThreadStateFactories::Created TrackEventStateFactories::CreateIncrementalState(void*,
                                                                                         uint32_t,
                                                                                         void*) {
  // All three arguments are ignored; the new state starts with was_cleared set to 1, from its
  // member default.
  return {new TrackEventIncrementalState, &DeleteAs<TrackEventIncrementalState>};
}

DataSourceThreadStateFactories::Created TrackEventStateFactories::CreateThreadState(void*, uint32_t,
                                                                                    void*) {
  return {new TrackEventThreadState, &DeleteAs<TrackEventThreadState>};
}

}  // namespace lumetra
