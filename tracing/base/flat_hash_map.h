// File: tracing/base/flat_hash_map.h
//
// FlatHashMap<Key, Value, Hasher>: an open-addressing hash map with one tag byte per slot,
// kept apart from the keys so that a probe touches one byte per slot until a tag matches.
// Tags: 0 free, 1 tombstone, 2..255 used (the top byte of the key's 64-bit hash, 0 and 1
// raised to 2 and 3). The i-th probe looks at (hash + 2i^2 + i) & (capacity - 1), which visits
// every slot of a power-of-two table once. Lookups stop after the longest probe any insertion
// needed. An insertion reuses the last tombstone its probe passed; tombstones are dropped by a
// same-capacity rehash once they outnumber the live entries (beyond 128 of them) or fill the
// table up to its load limit.
//
//   FlatHashMap<uint32_t, Histogram> stats(/*initial_capacity=*/0, /*load_limit_pct=*/75);
//   stats.Insert(writer_key, {}).first->Add(bytes);
//   if (Histogram* h = stats.Find(writer_key)) ...
//
// Thread-safety: none.

#ifndef TRACING_BASE_FLAT_HASH_MAP_H_
#define TRACING_BASE_FLAT_HASH_MAP_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "tracing/base/hash.h"
#include "tracing/base/logging.h"
#include "tracing/base/paged_memory.h"

namespace lumetra {

// Integer keys hash to themselves; strings with MurmurHash64A.
template <typename T>
struct FlatHashMapHash {
  uint64_t operator()(const T& key) const { return static_cast<uint64_t>(key); }
};
template <>
struct FlatHashMapHash<std::string> {
  uint64_t operator()(const std::string& key) const {
    return MurmurHash64A(key.data(), key.size());
  }
};

template <typename Key, typename Value, typename Hasher = FlatHashMapHash<Key>>
class FlatHashMap {
 public:
  static constexpr uint8_t kFree = 0;
  static constexpr uint8_t kTombstone = 1;
  static constexpr size_t kMinCapacity = 1024;

  explicit FlatHashMap(size_t initial_capacity = 0, int load_limit_pct = 75)
      : load_limit_pct_(load_limit_pct) {
    LUMETRA_CHECK(load_limit_pct_ > 0 && load_limit_pct_ <= 100);
    LUMETRA_CHECK((initial_capacity & (initial_capacity - 1)) == 0);
    Reset(initial_capacity, /*allocate=*/true);
  }
  FlatHashMap(const FlatHashMap& other) : load_limit_pct_(other.load_limit_pct_) {
    Reset(other.capacity_, true);
    for (size_t i = 0; i < other.capacity_; ++i) {
      if (other.tags_[i] >= 2)
        Insert(other.keys_[i], other.values_[i]);
    }
  }
  FlatHashMap& operator=(const FlatHashMap& other) {
    if (this != &other) {
      FlatHashMap copy(other);
      Swap(copy);
    }
    return *this;
  }
  FlatHashMap(FlatHashMap&& other) noexcept : load_limit_pct_(other.load_limit_pct_) {
    Swap(other);
  }
  FlatHashMap& operator=(FlatHashMap&& other) noexcept {
    if (this != &other) {
      FlatHashMap moved(std::move(other));
      Swap(moved);
    }
    return *this;
  }
  ~FlatHashMap() {
    Clear();
    FreeArrays(tags_, keys_, values_);
  }

  // The value stored under |key|, or null.
  Value* Find(const Key& key) {
    const int64_t slot = FindSlot(key);
    return slot < 0 ? nullptr : &values_[slot];
  }
  const Value* Find(const Key& key) const { return const_cast<FlatHashMap*>(this)->Find(key); }

  // The slot holding |key|, or -1.
  int64_t FindSlot(const Key& key) const {
    if (capacity_ == 0)
      return -1;
    const uint64_t hash = Hasher()(key);
    const uint8_t tag = TagOf(hash);
    for (size_t i = 0; i < longest_probe_; ++i) {
      const size_t slot = ProbeSlot(hash, i);
      const uint8_t t = tags_[slot];
      if (t == kFree)
        return -1;
      if (t == tag && keys_[slot] == key)
        return static_cast<int64_t>(slot);
    }
    return -1;
  }

  // Stores |value| under |key| unless the key is present. Returns the value's location and
  // whether it was inserted (a present key keeps its value).
  std::pair<Value*, bool> Insert(Key key, Value value) {
    const uint64_t hash = Hasher()(key);
    const uint8_t tag = TagOf(hash);
    for (;;) {
      size_t insertion_slot = capacity_;
      size_t probes = 0;
      for (size_t i = 0; i < capacity_; ++i) {
        const size_t slot = ProbeSlot(hash, i);
        const uint8_t t = tags_[slot];
        ++probes;
        if (t == kFree) {
          if (insertion_slot == capacity_)
            insertion_slot = slot;
          break;
        }
        if (t == kTombstone) {
          insertion_slot = slot;
          continue;
        }
        if (t == tag && keys_[slot] == key)
          return {&values_[slot], false};
      }
      if (size_ >= size_limit_) {
        MaybeGrowAndRehash(/*grow=*/true);
        continue;
      }
      if ((tombstones_ > size_ && size_ > 128) || size_ + tombstones_ > size_limit_) {
        MaybeGrowAndRehash(/*grow=*/false);
        continue;
      }
      LUMETRA_CHECK(insertion_slot < capacity_);
      if (tags_[insertion_slot] == kTombstone)
        --tombstones_;
      new (&keys_[insertion_slot]) Key(std::move(key));
      new (&values_[insertion_slot]) Value(std::move(value));
      tags_[insertion_slot] = tag;
      if (probes > longest_probe_)
        longest_probe_ = probes;
      ++size_;
      return {&values_[insertion_slot], true};
    }
  }

  // Removes |key|; false when it was absent.
  bool Erase(const Key& key) {
    const int64_t slot = FindSlot(key);
    if (slot < 0)
      return false;
    keys_[slot].~Key();
    values_[slot].~Value();
    tags_[slot] = kTombstone;
    --size_;
    ++tombstones_;
    return true;
  }

  // Removes every entry, keeping the capacity.
  void Clear() {
    for (size_t i = 0; i < capacity_; ++i) {
      if (tags_[i] >= 2) {
        keys_[i].~Key();
        values_[i].~Value();
      }
    }
    if (tags_)
      memset(tags_, kFree, capacity_);
    size_ = tombstones_ = longest_probe_ = 0;
  }

  // Calls fn(key, value&) for every entry, in slot order.
  template <typename Fn>
  void ForEach(Fn&& fn) {
    for (size_t i = 0; i < capacity_; ++i) {
      if (tags_[i] >= 2)
        fn(static_cast<const Key&>(keys_[i]), values_[i]);
    }
  }
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (size_t i = 0; i < capacity_; ++i) {
      if (tags_[i] >= 2)
        fn(static_cast<const Key&>(keys_[i]), static_cast<const Value&>(values_[i]));
    }
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  size_t tombstones() const { return tombstones_; }
  size_t longest_probe() const { return longest_probe_; }

  // The slot of the i-th probe for |hash| (exposed for tests of the probe order).
  size_t ProbeSlot(uint64_t hash, size_t i) const {
    return static_cast<size_t>((hash + 2 * i * i + i) & (capacity_ - 1));
  }

 private:
  static uint8_t TagOf(uint64_t hash) {
    const uint8_t top = static_cast<uint8_t>(hash >> 56);
    return top < 2 ? static_cast<uint8_t>(top + 2) : top;
  }

  void Reset(size_t capacity, bool allocate) {
    capacity_ = capacity;
    size_ = tombstones_ = longest_probe_ = 0;
    const uint64_t limit = static_cast<uint64_t>(capacity) * load_limit_pct_ / 100;
    size_limit_ = limit < capacity ? static_cast<size_t>(limit) : capacity;
    if (allocate) {
      tags_ = capacity ? static_cast<uint8_t*>(AlignedAlloc(8, capacity)) : nullptr;
      keys_ = capacity ? static_cast<Key*>(AlignedAlloc(8, capacity * sizeof(Key))) : nullptr;
      values_ = capacity ? static_cast<Value*>(AlignedAlloc(8, capacity * sizeof(Value))) : nullptr;
    }
    if (tags_)
      memset(tags_, kFree, capacity_);
  }

  void MaybeGrowAndRehash(bool grow) {
    const size_t old_capacity = capacity_;
    size_t new_capacity = old_capacity;
    if (grow) {
      const bool small = old_capacity * (sizeof(Key) + sizeof(Value)) < (size_t{1} << 20);
      new_capacity = old_capacity * (small ? 8 : 2);
      if (new_capacity < kMinCapacity)
        new_capacity = kMinCapacity;
    }
    LUMETRA_CHECK(new_capacity >= old_capacity);
    uint8_t* old_tags = tags_;
    Key* old_keys = keys_;
    Value* old_values = values_;
    Reset(new_capacity, /*allocate=*/true);
    size_t moved = 0;
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old_tags[i] < 2)
        continue;
      const uint64_t hash = Hasher()(old_keys[i]);
      size_t probes = 0;
      for (size_t p = 0; p < capacity_; ++p) {
        const size_t slot = ProbeSlot(hash, p);
        ++probes;
        if (tags_[slot] == kFree) {
          new (&keys_[slot]) Key(std::move(old_keys[i]));
          new (&values_[slot]) Value(std::move(old_values[i]));
          tags_[slot] = old_tags[i];
          break;
        }
      }
      if (probes > longest_probe_)
        longest_probe_ = probes;
      old_keys[i].~Key();
      old_values[i].~Value();
      ++moved;
    }
    size_ = moved;
    FreeArrays(old_tags, old_keys, old_values);
  }

  static void FreeArrays(uint8_t* tags, Key* keys, Value* values) {
    if (tags)
      AlignedFree(tags);
    if (keys)
      AlignedFree(keys);
    if (values)
      AlignedFree(values);
  }

  void Swap(FlatHashMap& other) {
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    std::swap(tombstones_, other.tombstones_);
    std::swap(longest_probe_, other.longest_probe_);
    std::swap(size_limit_, other.size_limit_);
    std::swap(load_limit_pct_, other.load_limit_pct_);
    std::swap(tags_, other.tags_);
    std::swap(keys_, other.keys_);
    std::swap(values_, other.values_);
  }

  size_t capacity_ = 0;
  size_t size_ = 0;
  size_t tombstones_ = 0;
  size_t longest_probe_ = 0;
  size_t size_limit_ = 0;
  int load_limit_pct_ = 75;
  uint8_t* tags_ = nullptr;
  Key* keys_ = nullptr;
  Value* values_ = nullptr;
};

}  // namespace lumetra

#endif  // TRACING_BASE_FLAT_HASH_MAP_H_
