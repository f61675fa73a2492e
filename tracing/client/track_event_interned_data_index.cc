/*
 * Keeps per-sequence indexes that give recurring values small ids, and writes each new id with its
 * value into the incremental state's interned-data message. FindOrInsertSlow finds a kind's index
 * among the state's fixed slots, or creates one whose form depends on the kind: hash maps for
 * source locations, strings and code addresses, and an ordered pointer map with a recent-key cache
 * for the rest. Within one index, a new key's id is the map size plus one, so ids run 1, 2, 3 and
 * so on. The Get functions write an entry only when the key is new; the two FindOrInsert forms
 * only report whether it is new.
 */
#include "tracing/client/track_event_interned_data_index.h"

#include <errno.h>
#include <string.h>

#include <map>
#include <string>
#include <unordered_map>

#include "tracing/base/logging.h"
#include "tracing/client/interned_index_forms.h"
#include "tracing/client/traced_module.h"
#include "tracing/client/track_event_state.h"

namespace lumetra {
namespace {

// Hashes the two name pointers, not the text they point to, so equal strings at two addresses make
// two keys; the line is sign-extended to 64 bits and folded in by a second PairHash64.
struct SourceLocationHash {
  size_t operator()(const SourceLocationKey& key) const {
    const uint64_t first = PairHash64(reinterpret_cast<uintptr_t>(key.file_name),
                                      reinterpret_cast<uintptr_t>(key.function_name));
    return static_cast<size_t>(
        PairHash64(first, static_cast<uint64_t>(static_cast<int64_t>(key.line))));
  }
};

// The hash form of an index (locations, strings, code addresses).
template <typename Map>
class InternedIndexOf : public InternedIndex {
 public:
  size_t size() const override { return map.size(); }
  Map map;
};

using LocationIndex =
    InternedIndexOf<std::unordered_map<SourceLocationKey, uint64_t, SourceLocationHash>>;
using StringIndex = InternedIndexOf<std::unordered_map<std::string, uint64_t>>;
// Code addresses hash to their own value.
struct AddressHash {
  size_t operator()(uint64_t address) const { return static_cast<size_t>(address); }
};
using AddressIndex = InternedIndexOf<std::unordered_map<uint64_t, uint64_t, AddressHash>>;

// Each caller casts the result of FindOrInsertSlow to the form chosen here, so a kind must only be
// used with the function whose cast matches its form.
std::unique_ptr<InternedIndex> NewIndexOfKind(uint64_t kind) {
  switch (kind) {
    case InternedIndex::kSourceLocations:
      return std::make_unique<LocationIndex>();
    case InternedIndex::kLogMessageBodies:
    case kInternedModuleIdentifiers:
    case kInternedModuleDebugFileNames:
      return std::make_unique<StringIndex>();
    case kInternedCodeAddresses:
      return std::make_unique<AddressIndex>();
    default:
      // Any kind not listed, including the event categories, names and annotation names, gets the
      // pointer form.
      return std::make_unique<InternedPointerIndex>();
  }
}

// Begins the entry of |kind| with its id.
ProtoMessage* BeginEntry(TrackEventIncrementalState* state, uint64_t kind, uint64_t id) {
  // The nested message's field number is the kind itself, and the id goes in field 1; callers then
  // append the value fields.
  ProtoMessage* entry = state->interned_data->BeginNestedMessage(static_cast<uint32_t>(kind));
  entry->AppendVarInt(1, id);
  return entry;
}

}  // namespace

// Each input is split into 32-bit halves, and each half is multiplied by its own constant; the sum
// wraps modulo 2^64. For example, PairHash64(1, 0) = 842304669 and PairHash64(0, 1) = 937041849.
uint64_t PairHash64(uint64_t a, uint64_t b) {
  const uint64_t lo_a = a & 0xFFFFFFFFu;
  const uint64_t hi_a = a >> 32;
  const uint64_t lo_b = b & 0xFFFFFFFFu;
  const uint64_t hi_b = b >> 32;
  return lo_a * 842304669u + hi_a * 619063811u + lo_b * 937041849u + hi_b * 3309708029u;
}

// The first loop returns the kind's existing index; the second claims the first slot whose kind is
// 0. The kind must therefore be nonzero, since 0 marks a free slot.
InternedIndex* InternedIndex::FindOrInsertSlow(TrackEventIncrementalState* state, uint64_t kind) {
  for (InternedIndexSlot& slot : state->interned_indices) {
    if (slot.kind == kind)
      return slot.index.get();
  }
  for (InternedIndexSlot& slot : state->interned_indices) {
    if (slot.kind != 0)
      continue;
    slot.kind = kind;
    slot.index = NewIndexOfKind(kind);
    return slot.index.get();
  }
  // The kinds are fixed in the program, so running out of slots is a programming limit.
  TracingFatal("lumetra\\include\\lumetra\\tracing\\track_event_interned_data_index", 253,
               "%s (errno: %d, %s)", "LUMETRA_CHECK(false)", errno, strerror(errno));
}

// The recent cache is checked first; an id of 0 marks an empty cache slot, so a key of 0 cannot
// hit an empty slot. On a hit, the tree is not touched.
uint64_t InternedPointerIndex::FindOrInsert(uintptr_t key, bool* inserted) {
  Recent& recent = recent_[RecentSlot(key)];
  if (recent.id != 0 && recent.key == key) {
    *inserted = false;
    return recent.id;
  }
  // The value is computed before the insert, so the first key gets 1 and the second gets 2; an
  // existing key keeps its id. Either way, the key takes over its recent slot and evicts whatever
  // shared it.
  auto [it, added] = map_.try_emplace(key, map_.size() + 1);
  recent = {key, it->second};
  *inserted = added;
  return it->second;
}

uint64_t InternedIndex::GetByPointerSlow(TrackEventIncrementalState* state, uint64_t kind,
                                         const void* key, const char* bytes, size_t length) {
  auto* index = static_cast<InternedPointerIndex*>(FindOrInsertSlow(state, kind));
  // Only kinds below kCachedPointerKinds are remembered; this lets GetByPointer's inline path skip
  // the slot scan next time.
  if (kind < kCachedPointerKinds)
    state->pointer_indices[kind] = index;
  bool inserted;
  const uint64_t id = index->FindOrInsert(reinterpret_cast<uintptr_t>(key), &inserted);
  // A known key writes nothing, because its entry was written when it was first inserted.
  if (!inserted)
    return id;
  // The sentinel asks for the length of the NUL-terminated string at |bytes|.
  if (length == kNulTerminated)
    length = strlen(bytes);
  // The value goes in field 2, with the length cut to 32 bits.
  BeginEntry(state, kind, id)->AppendBytes(2, bytes, static_cast<uint32_t>(length));
  return id;
}

uint64_t InternedIndex::GetSourceLocation(TrackEventIncrementalState* state,
                                          const SourceLocationKey& key) {
  auto* index = static_cast<LocationIndex*>(FindOrInsertSlow(state, kSourceLocations));
  // The id is taken before try_emplace and is used only if the key turns out to be new.
  const uint64_t next = index->map.size() + 1;
  auto [it, inserted] = index->map.try_emplace(key, next);
  if (!inserted)
    return it->second;
  ProtoMessage* entry = BeginEntry(state, kSourceLocations, next);
  // A null name or a line of 0 leaves that field out of the entry.
  if (key.file_name)
    entry->AppendString(2, key.file_name);
  if (key.function_name)
    entry->AppendString(3, key.function_name);
  if (key.line != 0)
    entry->AppendVarInt(4, key.line);
  return next;
}

uint64_t InternedIndex::GetLogMessageBody(TrackEventIncrementalState* state,
                                          std::string_view body) {
  // Log bodies go through the content-keyed string form, so two equal bodies share one id wherever
  // they are stored.
  return interned_index_forms::GetString(state, kLogMessageBodies, body);
}

namespace interned_index_forms {

uint64_t GetString(TrackEventIncrementalState* state, uint64_t kind, std::string_view text) {
  auto* index = static_cast<StringIndex*>(InternedIndex::FindOrInsertSlow(state, kind));
  const uint64_t next = index->map.size() + 1;
  // The key is copied into a std::string, so the index holds its own text; the copy is made even
  // when the key already exists.
  auto [it, inserted] = index->map.emplace(std::string(text), next);
  if (!inserted)
    return it->second;
  BeginEntry(state, kind, next)->AppendBytes(2, text.data(), static_cast<uint32_t>(text.size()));
  return next;
}

// This writes no entry; when it returns true, the caller must write the new id's entry itself.
bool FindOrInsertPointer(TrackEventIncrementalState* state, uint64_t kind, const void* key,
                         uint64_t* id) {
  auto* index = static_cast<InternedPointerIndex*>(InternedIndex::FindOrInsertSlow(state, kind));
  bool inserted;
  *id = index->FindOrInsert(reinterpret_cast<uintptr_t>(key), &inserted);
  return inserted;
}

bool FindOrInsertAddress(TrackEventIncrementalState* state, uint64_t kind, uint64_t address,
                         uint64_t* id) {
  auto* index = static_cast<AddressIndex*>(InternedIndex::FindOrInsertSlow(state, kind));
  // Same rule as the pointer form: the next id is the map size plus one, and the function returns
  // whether the address was new.
  auto [it, inserted] = index->map.try_emplace(address, index->map.size() + 1);
  *id = it->second;
  return inserted;
}

}  // namespace interned_index_forms

}  // namespace lumetra
