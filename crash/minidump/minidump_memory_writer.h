// Captured memory in a minidump: SnapshotMemoryWriter copies one MemorySnapshot's bytes
// (late phase, 16-byte aligned; always exactly its size: bytes that can no longer be read,
// or that the snapshot did not deliver, are written as 0xFE, bytes past the size are left
// out) and fills the descriptors that point to them;
// MinidumpMemoryListWriter (stream 5) lists every captured range: the thread stacks (written
// under their threads) and the extra ranges it owns, merged where they overlap or abut, less
// the bytes of any stack (a range across a stack's edge keeps its part outside the stack).

#ifndef CRASH_MINIDUMP_MINIDUMP_MEMORY_WRITER_H_
#define CRASH_MINIDUMP_MINIDUMP_MEMORY_WRITER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "crash/minidump/minidump_writable.h"
#include "crash/snapshot/memory_snapshot.h"

namespace snagwell {

class SnapshotMemoryWriter final : public MinidumpWritable, public MemorySnapshot::Delegate {
 public:
  // `memory` is borrowed and must stay until the bytes are written.
  explicit SnapshotMemoryWriter(const MemorySnapshot* memory);
  ~SnapshotMemoryWriter() override;

  // The descriptor receives the range's start, size and file offset.
  void RegisterMemoryDescriptor(MinidumpMemoryDescriptor* descriptor);
  const MinidumpMemoryDescriptor* MinidumpMemoryDescriptorRecord() const {
    return &memory_descriptor_;
  }
  const MemorySnapshot* UnderlyingSnapshot() const { return memory_; }
  void SetSnapshot(const MemorySnapshot* memory) { memory_ = memory; }

  bool MemorySnapshotDelegateRead(void* data, size_t size) override;

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return memory_->Size(); }
  size_t Alignment() override { return 16; }
  Phase WritePhase() override { return Phase::kLate; }
  bool WillWriteAtOffsetImpl(uint64_t offset) override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  MinidumpMemoryDescriptor memory_descriptor_ = {};
  std::vector<MinidumpMemoryDescriptor*> registered_descriptors_;
  const MemorySnapshot* memory_;
  FileWriterBase* file_writer_ = nullptr;
  // While writing: the bytes the snapshot delivered, and whether the file refused some.
  size_t bytes_written_ = 0;
  bool file_write_failed_ = false;
};

class MinidumpMemoryListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpMemoryListWriter();
  ~MinidumpMemoryListWriter() override;

  // One owned writer per range, in order.
  void AddFromSnapshot(const std::vector<const MemorySnapshot*>& memory_snapshots);
  // A range listed but written by its owner (a thread's stack).
  void AddNonOwnedMemory(SnapshotMemoryWriter* writer);

  uint32_t StreamType() const override { return kMinidumpStreamTypeMemoryList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  void CoalesceOwnedMemory();

  std::vector<SnapshotMemoryWriter*> non_owned_;
  std::vector<std::unique_ptr<SnapshotMemoryWriter>> owned_;
  std::vector<std::unique_ptr<const MemorySnapshot>> merged_snapshots_;
  std::vector<SnapshotMemoryWriter*> all_;
  uint32_t count_ = 0;
};

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_MINIDUMP_MEMORY_WRITER_H_
