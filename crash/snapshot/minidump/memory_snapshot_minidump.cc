/*
 * Holds a minidump memory range as its start address plus an in-memory copy of its bytes, which
 * Initialize reads from the file. Read passes those bytes straight to the delegate. A merge builds
 * a new snapshot whose byte vector covers both ranges, and it collects the other snapshot's bytes
 * through a delegate when they are needed.
 */
#include "crash/snapshot/minidump/memory_snapshot_minidump.h"

#include <utility>

#include "crash/snapshot/minidump/minidump_string_reader.h"

namespace snagwell {

namespace {

// Collects the bytes another memory snapshot hands out.
class MemoryBytesCollector final : public MemorySnapshot::Delegate {
 public:
  explicit MemoryBytesCollector(std::vector<uint8_t>* bytes) : bytes_(bytes) {}
  // Appends rather than replaces, so the vector must be empty before each read; null data with
  // size 0 inserts nothing.
  bool MemorySnapshotDelegateRead(void* data, size_t size) override {
    const uint8_t* begin = static_cast<const uint8_t*>(data);
    bytes_->insert(bytes_->end(), begin, begin + size);
    return true;
  }

 private:
  std::vector<uint8_t>* bytes_;
};

}  // namespace

MemorySnapshotMinidump::MemorySnapshotMinidump() = default;

MemorySnapshotMinidump::MemorySnapshotMinidump(uint64_t address, std::vector<uint8_t> bytes)
    : address_(address), bytes_(std::move(bytes)) {}

MemorySnapshotMinidump::~MemorySnapshotMinidump() = default;

bool MemorySnapshotMinidump::Initialize(FileReaderBase* file_reader, RVA rva,
                                        MinidumpPayload payload) {
  MinidumpMemoryDescriptor descriptor;
  if (!file_reader->SeekSet(rva) || !file_reader->ReadExactly(&descriptor, sizeof(descriptor)))
    return false;
  address_ = descriptor.StartOfMemoryRange;
  return file_reader->SeekSet(descriptor.Memory.Rva) &&
         ReadPayload(file_reader, descriptor.Memory.DataSize, payload, &bytes_);
}

bool MemorySnapshotMinidump::Read(Delegate* delegate) const {
  return delegate->MemorySnapshotDelegateRead(
      bytes_.empty() ? nullptr : const_cast<uint8_t*>(bytes_.data()), bytes_.size());
}

std::unique_ptr<const MemorySnapshot> MemorySnapshotMinidump::MergeWithOtherSnapshot(
    const MemorySnapshot* other) const {
  // When `other` starts lower, the roles swap: other's bytes are copied into a temporary snapshot,
  // which then merges with this one and takes the path below.
  if (other->Address() < address_) {
    // Merge from the lower range so that its bytes come first.
    std::vector<uint8_t> other_bytes;
    MemoryBytesCollector collector(&other_bytes);
    if (!other->Read(&collector))
      return nullptr;
    MemorySnapshotMinidump lower(other->Address(), std::move(other_bytes));
    return lower.MergeWithOtherSnapshot(this);
  }
  CheckedAddressRange merged;
  if (!DetermineMergedRange(this, other, &merged))
    return nullptr;
  std::vector<uint8_t> bytes = bytes_;
  // When this snapshot already spans the union, its own bytes suffice. Otherwise the copy is cut
  // at other's start and other's bytes are appended: this at 0x1000 with 0x100 bytes and other at
  // 0x1080 with 0x100 bytes gives 0x80 of this, then 0x100 of other, 0x180 in all.
  if (bytes.size() < merged.Size()) {
    std::vector<uint8_t> other_bytes;
    MemoryBytesCollector collector(&other_bytes);
    if (!other->Read(&collector))
      return nullptr;
    bytes.resize(static_cast<size_t>(other->Address() - address_));
    bytes.insert(bytes.end(), other_bytes.begin(), other_bytes.end());
  }
  return std::make_unique<MemorySnapshotMinidump>(merged.Base(), std::move(bytes));
}

}  // namespace snagwell
