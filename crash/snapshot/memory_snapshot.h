// MemorySnapshot: a range of a process's memory in a snapshot, whose bytes are read only
// when asked for; and the rule by which two such ranges merge.

#ifndef CRASH_SNAPSHOT_MEMORY_SNAPSHOT_H_
#define CRASH_SNAPSHOT_MEMORY_SNAPSHOT_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "crash/util/process/checked_address_range.h"

namespace snagwell {

class MemorySnapshot {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Receives the bytes (null and 0 for an empty snapshot); its result is Read's.
    virtual bool MemorySnapshotDelegateRead(void* data, size_t size) = 0;
  };

  virtual ~MemorySnapshot() = default;

  virtual uint64_t Address() const = 0;
  virtual size_t Size() const = 0;
  // False, without calling the delegate, when the bytes cannot be read.
  virtual bool Read(Delegate* delegate) const = 0;
  // A new snapshot over the union of this one and `other`, or null when they do not merge.
  virtual std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(
      const MemorySnapshot* other) const = 0;
};

// Two ranges merge when both are non-empty, neither wraps 64 bits, and they overlap or
// abut. On success `merged` (when given) spans both. DetermineMergedRange is silent;
// LoggingDetermineMergedRange logs why two ranges do not merge.
bool DetermineMergedRange(const MemorySnapshot* a, const MemorySnapshot* b,
                          CheckedAddressRange* merged);
bool LoggingDetermineMergedRange(const MemorySnapshot* a, const MemorySnapshot* b,
                                 CheckedAddressRange* merged);

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_MEMORY_SNAPSHOT_H_
