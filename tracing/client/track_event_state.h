// File: tracing/client/track_event_state.h
//
// The two objects a writing thread keeps per track-event instance:
// - `TrackEventThreadState`: how the thread's sequence writes (clocks, unit multiplier,
//   thread-time sampling, annotations) and values that sites keep across events;
// - `TrackEventIncrementalState`: what the sequence has already sent (interned ids, track
//   descriptors, the last timestamp); it is recreated or reused when the service clears
//   incremental state, and a new one is marked "was cleared" so that the next event first
//   re-emits the sequence's defaults.
// `TrackEventStateFactories` are the functions the track-event data source's type record uses
// to create them.
//
// Thread-safety: both objects belong to one thread and one instance.

#ifndef TRACING_CLIENT_TRACK_EVENT_STATE_H_
#define TRACING_CLIENT_TRACK_EVENT_STATE_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tracing/client/track_event_category_registry.h"
#include "tracing/client/track_event_interned_data_index.h"
#include "tracing/encoding/scattered_heap_buffer.h"

namespace lumetra {

// Clock ids of trace packets.
inline constexpr uint32_t kTraceClockId = 3;              // monotonic nanoseconds
inline constexpr uint32_t kIncrementalClockId = 64;       // deltas in multiplier units
inline constexpr uint32_t kAbsoluteSequenceClockId = 65;  // absolute, in multiplier units

// A value a site keeps on the thread across events (see EventContext::SetTlsUserData).
class TrackEventTlsUserData {
 public:
  virtual ~TrackEventTlsUserData() = default;
};

struct TrackEventThreadState {
  bool thread_time_enabled = false;
  uint64_t thread_time_min_interval = 0;  // ns of trace time; 0 = sample on every event
  bool drop_annotations = false;
  uint64_t time_unit_multiplier = 1;  // at least 1
  uint32_t default_clock = kIncrementalClockId;
  std::map<const void*, std::unique_ptr<TrackEventTlsUserData>> user_values;
};

struct TrackEventIncrementalState {
  uint8_t was_cleared = 1;
  HeapBufferedProtoMessage interned_data;  // entries interned since the last finished packet
  InternedIndexSlot interned_indices[kInternedIndexSlots];
  // The indexes of kinds 1 to 3 once they are in a slot (null before): the event path's
  // shortcut past the slot scan.
  InternedPointerIndex* pointer_indices[kCachedPointerKinds] = {};
  std::vector<uint64_t> seen_tracks;  // sorted
  std::unordered_map<std::string, bool> dynamic_categories;
  uint64_t last_timestamp = 0;
  uint64_t last_thread_time = 0;
  uint64_t last_thread_time_sample = 0;  // 0: none yet
};

// The track-event data source's per-thread factories (members of its type record).
struct TrackEventStateFactories {
  // A new incremental state, marked cleared.
  static DataSourceThreadStateFactories::Created CreateIncrementalState(void* record,
                                                                        uint32_t instance,
                                                                        void* user_arg);
  // A new thread state with the sequence defaults: the incremental clock, multiplier 1, no
  // thread-time sampling, annotations kept.
  static DataSourceThreadStateFactories::Created CreateThreadState(void* record, uint32_t instance,
                                                                   void* user_arg);
};

// The interning of names and categories: a key among its index's recent keys is found here
// without a call; anything else takes the slow path, which also fills the shortcut.
inline __attribute__((always_inline)) uint64_t InternedIndex::GetByPointer(
    TrackEventIncrementalState* state, uint64_t kind, const void* key, const char* bytes,
    size_t length) {
  const InternedPointerIndex* index =
      kind < kCachedPointerKinds ? state->pointer_indices[kind] : nullptr;
  if (index) {
    if (const uint64_t id = index->FindRecent(reinterpret_cast<uintptr_t>(key)))
      return id;
  }
  return GetByPointerSlow(state, kind, key, bytes, length);
}

inline __attribute__((always_inline)) uint64_t InternedIndex::GetEventCategory(
    TrackEventIncrementalState* state, const char* member, size_t length) {
  return GetByPointer(state, kEventCategories, member, member, length);
}

inline __attribute__((always_inline)) uint64_t InternedIndex::GetEventName(
    TrackEventIncrementalState* state, const char* name) {
  return GetByPointer(state, kEventNames, name, name, kNulTerminated);
}

inline uint64_t InternedIndex::GetDebugAnnotationName(TrackEventIncrementalState* state,
                                                      const char* name) {
  return GetByPointer(state, kDebugAnnotationNames, name, name, kNulTerminated);
}

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACK_EVENT_STATE_H_
