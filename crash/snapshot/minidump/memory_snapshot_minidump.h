// File: crash/snapshot/minidump/memory_snapshot_minidump.h
//
// MemorySnapshotMinidump: a memory range of a minidump read back (a memory list descriptor or
// a thread's stack), holding its start address and its bytes. One thread.

#ifndef CRASH_SNAPSHOT_MINIDUMP_MEMORY_SNAPSHOT_MINIDUMP_H_
#define CRASH_SNAPSHOT_MINIDUMP_MEMORY_SNAPSHOT_MINIDUMP_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "crash/minidump/minidump_format.h"
#include "crash/snapshot/memory_snapshot.h"
#include "crash/snapshot/minidump/minidump_string_reader.h"
#include "crash/util/file/file_reader.h"

namespace snagwell {

class MemorySnapshotMinidump final : public MemorySnapshot {
 public:
  MemorySnapshotMinidump();
  MemorySnapshotMinidump(uint64_t address, std::vector<uint8_t> bytes);
  ~MemorySnapshotMinidump() override;

  // Reads the 16-byte memory descriptor at `rva` and the bytes it locates (kept or read
  // through, as `payload` says).
  bool Initialize(FileReaderBase* file_reader, RVA rva,
                  MinidumpPayload payload = MinidumpPayload::kKept);

  uint64_t Address() const override { return address_; }
  size_t Size() const override { return bytes_.size(); }
  bool Read(Delegate* delegate) const override;
  // A snapshot over both ranges when they overlap or abut (in either order), else null.
  std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(
      const MemorySnapshot* other) const override;

 private:
  uint64_t address_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_MINIDUMP_MEMORY_SNAPSHOT_MINIDUMP_H_
