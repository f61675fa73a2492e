/*
 * Writes captured memory ranges into a minidump and lists them in the memory list stream.
 * SnapshotMemoryWriter is the delegate its snapshot reads into: it copies the delivered bytes to
 * the file, clips them to the laid-out size, pads a short read with filler, and stamps the range's
 * start into every descriptor registered with it. MinidumpMemoryListWriter holds borrowed stack
 * writers and writers it owns. At Freeze it sorts, drops empty, merges and cuts its owned ranges
 * around the stacks, then writes the count and one descriptor per writer. Snapshots made by
 * merging or cutting live in merged_snapshots_.
 */
#include "crash/minidump/minidump_memory_writer.h"

#include <string.h>

#include <algorithm>
#include <limits>

#include "base/logging.h"

namespace snagwell {

namespace {

// The part [address, address + size) of another snapshot (which holds it): a captured range
// with a thread's stack cut out of it. Reading reads the whole and hands on the part.
class MemorySnapshotPart final : public MemorySnapshot {
 public:
  // Borrows whole, which must outlive the part. The part's range is meant to lie inside the
  // whole's, and Read checks this against what the whole actually delivers.
  MemorySnapshotPart(const MemorySnapshot* whole, uint64_t address, size_t size)
      : whole_(whole), address_(address), size_(size) {}

  uint64_t Address() const override { return address_; }
  size_t Size() const override { return size_; }

  // Wraps the caller's delegate in Cut and reads the whole, so Cut hands on only this part's slice
  // of the delivered buffer. The result is what the caller's delegate returns, or false when the
  // whole cannot be read or delivers too little.
  bool Read(Delegate* delegate) const override {
    class Cut final : public Delegate {
     public:
      Cut(const MemorySnapshotPart* part, Delegate* delegate) : part_(part), delegate_(delegate) {}
      bool MemorySnapshotDelegateRead(void* data, size_t size) override {
        // Example: whole at 0x1000, part at 0x2000 of size 0x800, and 0x3000 bytes delivered give
        // offset 0x1000. Both checks pass, and bytes 0x1000 through 0x17FF are handed on. The
        // comparisons are written so that neither side can overflow.
        const uint64_t offset = part_->address_ - part_->whole_->Address();
        if (offset > size || part_->size_ > size - offset)
          return false;  // The whole delivered less than it holds.
        return delegate_->MemorySnapshotDelegateRead(static_cast<uint8_t*>(data) + offset,
                                                     part_->size_);
      }

     private:
      const MemorySnapshotPart* part_;
      Delegate* delegate_;
    } cut(this, delegate);
    return whole_->Read(&cut);
  }

  // Merges only with another part of the same whole. When LoggingDetermineMergedRange reports
  // failure, null is returned, just as for a part of a different snapshot.
  std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(
      const MemorySnapshot* other) const override {
    const auto* other_part = dynamic_cast<const MemorySnapshotPart*>(other);
    if (!other_part || other_part->whole_ != whole_) {
      LOG(ERROR) << "parts of different snapshots";
      return nullptr;
    }
    CheckedAddressRange merged;
    if (!LoggingDetermineMergedRange(this, other, &merged))
      return nullptr;
    return std::make_unique<MemorySnapshotPart>(whole_, merged.Base(),
                                                static_cast<size_t>(merged.Size()));
  }

 private:
  const MemorySnapshot* whole_;
  uint64_t address_;
  size_t size_;
};

}  // namespace

SnapshotMemoryWriter::SnapshotMemoryWriter(const MemorySnapshot* memory) : memory_(memory) {}
SnapshotMemoryWriter::~SnapshotMemoryWriter() = default;

// May be called for several descriptors, and each one gets the same start, size and offset. The
// size and offset arrive through RegisterLocationDescriptor, and the start arrives in
// WillWriteAtOffsetImpl.
void SnapshotMemoryWriter::RegisterMemoryDescriptor(MinidumpMemoryDescriptor* descriptor) {
  registered_descriptors_.push_back(descriptor);
  RegisterLocationDescriptor(&descriptor->Memory);
}

// The writer's own descriptor, the one the memory list copies, is registered only here, after the
// base Freeze succeeds.
bool SnapshotMemoryWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  RegisterMemoryDescriptor(&memory_descriptor_);
  return true;
}

// The start is read from the snapshot at this point, so a snapshot swapped in by SetSnapshot
// before layout is the one recorded.
bool SnapshotMemoryWriter::WillWriteAtOffsetImpl(uint64_t /*offset*/) {
  for (MinidumpMemoryDescriptor* descriptor : registered_descriptors_)
    descriptor->StartOfMemoryRange = memory_->Address();
  return true;
}

bool SnapshotMemoryWriter::MemorySnapshotDelegateRead(void* data, size_t size) {
  // The range was laid out at its size: bytes past it are left out (and stop the read).
  const size_t room = memory_->Size() - std::min(bytes_written_, memory_->Size());
  const size_t kept = std::min(size, room);
  // A zero kept skips the file call. A refused write is remembered so that WriteObject fails
  // instead of padding.
  if (kept != 0 && !file_writer_->Write(data, kept)) {
    file_write_failed_ = true;
    return false;
  }
  bytes_written_ += kept;
  if (kept == size)
    return true;
  LOG(WARNING) << "memory at 0x" << std::hex << memory_->Address() << std::dec
               << " delivered more than its " << memory_->Size() << " bytes, the rest left out";
  return false;
}

// Resets the state that MemorySnapshotDelegateRead uses, then lets the snapshot push its bytes
// through it. Once every byte is in, the read's own result is ignored, so a read cut short for
// delivering too much still succeeds.
bool SnapshotMemoryWriter::WriteObject(FileWriterBase* file_writer) {
  file_writer_ = file_writer;
  file_write_failed_ = false;
  bytes_written_ = 0;
  const bool read = memory_->Read(this);
  if (file_write_failed_)
    return false;
  if (bytes_written_ == memory_->Size())
    return true;
  // The range could not be read any more (the client unmapped it after the snapshot, say),
  // or delivered less than its size. The bytes it did not deliver are stood in for by 0xFE,
  // so that every descriptor and every later offset stays true and the dump stays complete.
  const size_t missing = memory_->Size() - bytes_written_;
  if (read) {
    LOG(WARNING) << "memory at 0x" << std::hex << memory_->Address() << std::dec << " of "
                 << memory_->Size() << " bytes delivered " << bytes_written_
                 << ", the rest written as 0xFE";
  } else {
    LOG(WARNING) << "memory at 0x" << std::hex << memory_->Address() << std::dec << " of "
                 << memory_->Size() << " bytes could not be read, written as 0xFE";
  }
  // Pads from a stack buffer in 4096-byte chunks. For example, size 10000 with 3000 bytes
  // delivered leaves 7000 missing, written as 4096 then 2904. A refused filler write fails the
  // object.
  static constexpr size_t kFillerChunk = 4096;
  uint8_t filler[kFillerChunk];
  memset(filler, 0xFE, sizeof(filler));
  for (size_t left = missing; left > 0;) {
    const size_t chunk = std::min(left, kFillerChunk);
    if (!file_writer->Write(filler, chunk))
      return false;
    left -= chunk;
  }
  return true;
}

MinidumpMemoryListWriter::MinidumpMemoryListWriter() = default;
MinidumpMemoryListWriter::~MinidumpMemoryListWriter() = default;

void MinidumpMemoryListWriter::AddFromSnapshot(
    const std::vector<const MemorySnapshot*>& memory_snapshots) {
  // Each writer borrows its snapshot. Order here only decides ties after the stable sort in
  // CoalesceOwnedMemory.
  for (const MemorySnapshot* memory : memory_snapshots)
    owned_.push_back(std::make_unique<SnapshotMemoryWriter>(memory));
}

// The caller keeps ownership. The writer is listed but never made a child, so its bytes are
// written once, by its owner, and its range cuts owned ranges in CoalesceOwnedMemory.
void MinidumpMemoryListWriter::AddNonOwnedMemory(SnapshotMemoryWriter* writer) {
  non_owned_.push_back(writer);
}

void MinidumpMemoryListWriter::CoalesceOwnedMemory() {
  // Sorting by start lets one pass merge each range only into the last merged one. The sort is
  // stable, so equal starts keep their insertion order. Zero-size ranges are dropped after
  // sorting.
  std::stable_sort(owned_.begin(), owned_.end(),
                   [](const std::unique_ptr<SnapshotMemoryWriter>& a,
                      const std::unique_ptr<SnapshotMemoryWriter>& b) {
                     return a->UnderlyingSnapshot()->Address() < b->UnderlyingSnapshot()->Address();
                   });
  owned_.erase(std::remove_if(owned_.begin(), owned_.end(),
                              [](const std::unique_ptr<SnapshotMemoryWriter>& writer) {
                                return writer->UnderlyingSnapshot()->Size() == 0;
                              }),
               owned_.end());
  if (owned_.empty())
    return;
  std::vector<std::unique_ptr<SnapshotMemoryWriter>> merged;
  merged.push_back(std::move(owned_[0]));
  for (size_t i = 1; i < owned_.size(); ++i) {
    SnapshotMemoryWriter* last = merged.back().get();
    // With a null output, DetermineMergedRange only tests whether the two ranges can merge. When
    // they can, the union replaces the last writer's snapshot and is kept alive in
    // merged_snapshots_, while owned_[i]'s writer is left behind and dropped by the clear below. A
    // null union keeps the range as its own writer.
    if (DetermineMergedRange(last->UnderlyingSnapshot(), owned_[i]->UnderlyingSnapshot(),
                             nullptr)) {
      std::unique_ptr<const MemorySnapshot> union_snapshot =
          last->UnderlyingSnapshot()->MergeWithOtherSnapshot(owned_[i]->UnderlyingSnapshot());
      if (union_snapshot) {
        last->SetSnapshot(union_snapshot.get());
        merged_snapshots_.push_back(std::move(union_snapshot));
        continue;
      }
    }
    merged.push_back(std::move(owned_[i]));
  }

  // The stacks' bytes are written under their threads: each owned range keeps only its
  // parts outside every stack (a range wholly inside one goes), so no byte is written twice
  // and none outside a stack is lost.
  std::vector<std::pair<uint64_t, uint64_t>> stacks;  // [start, end), ascending.
  for (SnapshotMemoryWriter* stack : non_owned_) {
    const MemorySnapshot* memory = stack->UnderlyingSnapshot();
    // Empty stacks, and stacks whose end would wrap past the top of the address space, take no
    // part in cutting.
    if (memory->Size() != 0 && memory->Address() + memory->Size() > memory->Address())
      stacks.emplace_back(memory->Address(), memory->Address() + memory->Size());
  }
  std::sort(stacks.begin(), stacks.end());
  owned_.clear();
  for (std::unique_ptr<SnapshotMemoryWriter>& writer : merged) {
    const MemorySnapshot* whole = writer->UnderlyingSnapshot();
    const uint64_t end = whole->Address() + whole->Size();
    if (end <= whole->Address()) {  // Reaches the top of the address space: no stack there.
      owned_.push_back(std::move(writer));
      continue;
    }
    std::vector<std::pair<uint64_t, uint64_t>> parts;
    uint64_t at = whole->Address();
    // Walks the sorted stacks, adding each gap before a stack and moving at past it. Example:
    // owned [0x1000,0x3000) with a stack [0x1800,0x2800) keeps [0x1000,0x1800), sets at to 0x2800,
    // and adds [0x2800,0x3000) after the loop. Stacks ending at or before at are skipped, and
    // overlapping stacks only push at further.
    for (const auto& [stack_start, stack_end] : stacks) {
      if (stack_start >= end)
        break;
      if (stack_end <= at)
        continue;
      if (stack_start > at)
        parts.emplace_back(at, stack_start);
      at = std::max(at, stack_end);
      if (at >= end)
        break;
    }
    if (at < end)
      parts.emplace_back(at, end);
    // A range that no stack touched keeps its writer. A range wholly inside stacks yields no
    // parts, and its writer is dropped along with merged.
    if (parts.size() == 1 && parts[0].first == whole->Address() && parts[0].second == end) {
      owned_.push_back(std::move(writer));
      continue;
    }
    for (const auto& [part_start, part_end] : parts) {
      // Each part borrows whole, which stays valid after its writer is dropped because the writer
      // only borrowed it. Parts are kept in merged_snapshots_ and get fresh owned writers.
      merged_snapshots_.push_back(std::make_unique<MemorySnapshotPart>(
          whole, part_start, static_cast<size_t>(part_end - part_start)));
      owned_.push_back(std::make_unique<SnapshotMemoryWriter>(merged_snapshots_.back().get()));
    }
  }
}

// Coalescing comes first so that all_ and the count see the final owned writers. all_ lists the
// stack writers first and then the owned ones, and that is the order in which descriptors are
// written.
bool MinidumpMemoryListWriter::Freeze() {
  CoalesceOwnedMemory();
  all_ = non_owned_;
  for (const auto& writer : owned_)
    all_.push_back(writer.get());
  if (!MinidumpStreamWriter::Freeze())
    return false;
  if (all_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "memory_region_count " << all_.size() << " out of range";
    return false;
  }
  count_ = static_cast<uint32_t>(all_.size());
  return true;
}

size_t MinidumpMemoryListWriter::SizeOfObject() {
  // A 32-bit count plus one descriptor per listed range. The bytes themselves belong to the
  // writers.
  return sizeof(uint32_t) + all_.size() * sizeof(MinidumpMemoryDescriptor);
}

// Only owned writers are children, because stack writers are laid out by their owners.
std::vector<MinidumpWritable*> MinidumpMemoryListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& writer : owned_)
    children.push_back(writer.get());
  return children;
}

bool MinidumpMemoryListWriter::WriteObject(FileWriterBase* file_writer) {
  // Each descriptor is copied from its writer's own record, which that writer's Freeze
  // registration and WillWriteAtOffsetImpl fill.
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  for (SnapshotMemoryWriter* writer : all_)
    iovecs.push_back({writer->MinidumpMemoryDescriptorRecord(), sizeof(MinidumpMemoryDescriptor)});
  return file_writer->WriteIoVec(&iovecs);
}

}  // namespace snagwell
