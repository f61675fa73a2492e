/*
 * Reads a live process's memory range on demand, and merges two ranges that share one process
 * memory reader into a new snapshot. Initialize only stores its arguments. Read allocates a
 * scratch buffer, fills it from the reader and hands it to the delegate.
 */
#include "crash/snapshot/memory_snapshot_generic.h"

#include "base/logging.h"

namespace snagwell {

void MemorySnapshotGeneric::Initialize(const ProcessMemory* memory, uint64_t address, size_t size) {
  memory_ = memory;
  address_ = address;
  size_ = size;
}

bool MemorySnapshotGeneric::Read(Delegate* delegate) const {
  // An empty range reaches the delegate with null and 0 even when no reader was set.
  if (size_ == 0)
    return delegate->MemorySnapshotDelegateRead(nullptr, 0);
  if (!memory_)
    return false;
  const ProcessMemory::ScratchBuffer bytes(memory_, size_);
  if (!bytes.data()) {
    LOG(ERROR) << "cannot allocate " << size_ << " bytes";
    return false;
  }
  if (!memory_->Read(address_, size_, bytes.data()))
    return false;
  return delegate->MemorySnapshotDelegateRead(bytes.data(), size_);
}

std::unique_ptr<const MemorySnapshot> MemorySnapshotGeneric::MergeWithOtherSnapshot(
    const MemorySnapshot* other) const {
  const auto* other_generic = dynamic_cast<const MemorySnapshotGeneric*>(other);
  // A merge needs the other snapshot to be of this type and to use the same reader; otherwise the
  // result is null and an error is logged.
  if (!other_generic || other_generic->memory_ != memory_) {
    LOG(ERROR) << "different process_memory_ for snapshots";
    return nullptr;
  }
  CheckedAddressRange merged;
  if (!LoggingDetermineMergedRange(this, other, &merged))
    return nullptr;
  auto result = std::make_unique<MemorySnapshotGeneric>();
  result->Initialize(memory_, merged.Base(), merged.Size());
  return result;
}

}  // namespace snagwell
