// MetadataRecorder: the process-wide table of metadata that samples carry (what the process
// was doing when a thread was sampled). A record is a name hash, an optional key, a value and
// an optional thread; the table has 50 slots. A `MetadataProvider` holds the table's lock from
// its creation to its destruction, so the sampler takes it before it stops a thread and
// reads the records while the thread is stopped without allocating or locking.
//
//   MetadataRecorder::Get()->Set(HashMetricName("Phase"), std::nullopt, std::nullopt, 2);
//
// Thread-safety: every function may be called from any thread.

#ifndef BASE_PROFILER_METADATA_RECORDER_H_
#define BASE_PROFILER_METADATA_RECORDER_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <optional>

#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"

namespace base {

// One metadata record; the name hash is HashMetricName of the name.
struct MetadataRecord {
  uint64_t name_hash = 0;
  std::optional<int64_t> key;
  int64_t value = 0;
  std::optional<PlatformThreadId> thread_id;

  bool operator==(const MetadataRecord& other) const {
    return name_hash == other.name_hash && key == other.key && value == other.value &&
           thread_id == other.thread_id;
  }
};

class MetadataRecorder {
 public:
  static constexpr size_t kMaxItems = 50;
  using ItemArray = std::array<MetadataRecord, kMaxItems>;

  // The process's recorder, made on first use and never destroyed.
  static MetadataRecorder* Get();

  MetadataRecorder();
  MetadataRecorder(const MetadataRecorder&) = delete;
  MetadataRecorder& operator=(const MetadataRecorder&) = delete;

  // Sets the value of (name hash, key, thread), taking a free slot for a new one; false when
  // all 50 slots are in use.
  bool Set(uint64_t name_hash, std::optional<int64_t> key,
           std::optional<PlatformThreadId> thread_id, int64_t value);
  // Frees the slot of (name hash, key, thread), if any.
  void Remove(uint64_t name_hash, std::optional<int64_t> key,
              std::optional<PlatformThreadId> thread_id);

  // Reads the records that apply to one thread (those of that thread and those of none)
  // while holding the recorder's lock for its whole life.
  class MetadataProvider {
   public:
    MetadataProvider(MetadataRecorder* recorder, PlatformThreadId thread_id);
    MetadataProvider(const MetadataProvider&) = delete;
    MetadataProvider& operator=(const MetadataProvider&) = delete;
    ~MetadataProvider();

    // Copies the records into `items` without allocating; returns how many.
    size_t GetItems(ItemArray* items) const;

   private:
    MetadataRecorder* const recorder_;
    const PlatformThreadId thread_id_;
  };

 private:
  struct Slot {
    bool active = false;
    MetadataRecord record;
  };

  Lock lock_;
  std::array<Slot, kMaxItems> slots_;
};

}  // namespace base

#endif  // BASE_PROFILER_METADATA_RECORDER_H_
