// MemorySnapshotGeneric: a MemorySnapshot over a range of a live process, read through the
// process memory reader when its bytes are asked for.

#ifndef CRASH_SNAPSHOT_MEMORY_SNAPSHOT_GENERIC_H_
#define CRASH_SNAPSHOT_MEMORY_SNAPSHOT_GENERIC_H_

#include "crash/snapshot/memory_snapshot.h"
#include "crash/util/process/process_memory.h"

namespace snagwell {

class MemorySnapshotGeneric final : public MemorySnapshot {
 public:
  MemorySnapshotGeneric() = default;
  MemorySnapshotGeneric(const MemorySnapshotGeneric&) = delete;
  MemorySnapshotGeneric& operator=(const MemorySnapshotGeneric&) = delete;
  ~MemorySnapshotGeneric() override = default;

  // `memory` is borrowed and must outlive the snapshot.
  void Initialize(const ProcessMemory* memory, uint64_t address, size_t size);

  uint64_t Address() const override { return address_; }
  size_t Size() const override { return size_; }
  bool Read(Delegate* delegate) const override;
  std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(
      const MemorySnapshot* other) const override;

 private:
  const ProcessMemory* memory_ = nullptr;
  uint64_t address_ = 0;
  size_t size_ = 0;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_MEMORY_SNAPSHOT_GENERIC_H_
