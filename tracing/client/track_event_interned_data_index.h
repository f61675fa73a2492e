// File: tracing/client/track_event_interned_data_index.h
//
// The interned-data index: per thread, instance and sequence, the memory of which recurring
// values (category names, event names, annotation names, source locations, log message
// bodies) already have an id. The first use of a value gives it the next id of its kind and
// writes one entry (id and value) into the incremental state's interned-data builder, which
// the event's packet carries as field 12; later uses cost one lookup. Names and locations are
// keyed by pointer (two equal strings at two addresses get two ids); log bodies by content.
//
//   uint64_t id = InternedIndex::GetEventName(state, "RunTask");  // 1 on first use
//
// Thread-safety: none; an index belongs to its thread's incremental state.

#ifndef TRACING_CLIENT_TRACK_EVENT_INTERNED_DATA_INDEX_H_
#define TRACING_CLIENT_TRACK_EVENT_INTERNED_DATA_INDEX_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string_view>

namespace lumetra {

struct TrackEventIncrementalState;

inline constexpr size_t kInternedIndexSlots = 32;

// A source location as the index keys it: the two pointers and the line.
struct SourceLocationKey {
  const char* function_name = nullptr;  // may be null (log lines)
  const char* file_name = nullptr;
  int32_t line = 0;
  bool operator==(const SourceLocationKey& other) const {
    return function_name == other.function_name && file_name == other.file_name &&
           line == other.line;
  }
};

// lo32(a) * 842304669 + hi32(a) * 619063811 + lo32(b) * 937041849 + hi32(b) * 3309708029,
// modulo 2^64: the platform's pair hash.
uint64_t PairHash64(uint64_t a, uint64_t b);

class InternedIndex {
 public:
  // The kinds: the field of the interned-data message their entries go under.
  enum Kind : uint64_t {
    kEventCategories = 1,
    kEventNames = 2,
    kDebugAnnotationNames = 3,
    kSourceLocations = 4,
    kLogMessageBodies = 20,
  };

  virtual ~InternedIndex() = default;
  // Entries in the index.
  virtual size_t size() const = 0;

  // The index of |kind| in |state|, created empty in the first free slot on the kind's first
  // use. A 33rd kind stops the process.
  static InternedIndex* FindOrInsertSlow(TrackEventIncrementalState* state, uint64_t kind);

  // The id of a category member: |length| bytes at |member| inside a category's name.
  static uint64_t GetEventCategory(TrackEventIncrementalState* state, const char* member,
                                   size_t length);
  static uint64_t GetEventName(TrackEventIncrementalState* state, const char* name);
  static uint64_t GetDebugAnnotationName(TrackEventIncrementalState* state, const char* name);
  static uint64_t GetSourceLocation(TrackEventIncrementalState* state,
                                    const SourceLocationKey& key);
  // Keyed by content.
  static uint64_t GetLogMessageBody(TrackEventIncrementalState* state, std::string_view body);
};

// One of the incremental state's 32 slots: a kind (0 = free) and its index.
struct InternedIndexSlot {
  uint64_t kind = 0;
  std::unique_ptr<InternedIndex> index;
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACK_EVENT_INTERNED_DATA_INDEX_H_
