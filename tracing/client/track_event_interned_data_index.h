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

#include <map>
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

  // The next three are inline (track_event_state.h, where the state is complete): a key
  // among its index's recent keys costs no call.
  // The id of a category member: |length| bytes at |member| inside a category's name.
  static uint64_t GetEventCategory(TrackEventIncrementalState* state, const char* member,
                                   size_t length);
  static uint64_t GetEventName(TrackEventIncrementalState* state, const char* name);
  static uint64_t GetDebugAnnotationName(TrackEventIncrementalState* state, const char* name);
  // The id of |key| in the pointer index of |kind|; a new key writes the entry
  // {1 = id, 2 = |length| bytes at |bytes|, or the string at |bytes| when |length| is
  // kNulTerminated}.
  static constexpr size_t kNulTerminated = static_cast<size_t>(-1);
  static uint64_t GetByPointer(TrackEventIncrementalState* state, uint64_t kind, const void* key,
                               const char* bytes, size_t length);
  // GetByPointer for a key that is not among the recent ones: finds or creates the kind's
  // index (remembering it in the state), then finds or inserts the key.
  static uint64_t GetByPointerSlow(TrackEventIncrementalState* state, uint64_t kind,
                                   const void* key, const char* bytes, size_t length);
  static uint64_t GetSourceLocation(TrackEventIncrementalState* state,
                                    const SourceLocationKey& key);
  // Keyed by content.
  static uint64_t GetLogMessageBody(TrackEventIncrementalState* state, std::string_view body);
};

// The ordered form keyed by pointer value (kinds 1, 2, 3 and 19), with a few recently found
// keys in front of the tree: a site's name or category is found again without a walk of the
// tree. Entries are never removed, so a remembered id stays right for the index's lifetime.
class InternedPointerIndex : public InternedIndex {
 public:
  size_t size() const override { return map_.size(); }

  // The id of |key| when it is among the recent keys, else 0 (ids start at 1).
  uint64_t FindRecent(uintptr_t key) const {
    const Recent& recent = recent_[RecentSlot(key)];
    return recent.key == key ? recent.id : 0;
  }
  // The id of |key|; a new key gets the next id (*inserted tells which).
  uint64_t FindOrInsert(uintptr_t key, bool* inserted);

 private:
  struct Recent {
    uintptr_t key = 0;
    uint64_t id = 0;  // 0: empty
  };
  static constexpr size_t kRecentCount = 16;
  static size_t RecentSlot(uintptr_t key) { return (key * 0x9E3779B97F4A7C15ull) >> 60; }

  std::map<uintptr_t, uint64_t> map_;
  Recent recent_[kRecentCount];
};

// The pointer kinds the event header and annotations intern on every event; the incremental
// state remembers their indexes (the ones in its slots) so that a known key needs no slot scan.
inline constexpr uint64_t kCachedPointerKinds = 4;  // kinds 1 to 3; entry 0 unused

// One of the incremental state's 32 slots: a kind (0 = free) and its index.
struct InternedIndexSlot {
  uint64_t kind = 0;
  std::unique_ptr<InternedIndex> index;
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACK_EVENT_INTERNED_DATA_INDEX_H_
