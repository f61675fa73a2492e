// The capture delegate of a live thread or exception snapshot: reads through the process
// reader, skips ranges inside the thread's own stack, and spends a shared byte budget.

#ifndef CRASH_SNAPSHOT_WIN_CAPTURE_MEMORY_DELEGATE_WIN_H_
#define CRASH_SNAPSHOT_WIN_CAPTURE_MEMORY_DELEGATE_WIN_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "crash/snapshot/capture_memory.h"
#include "crash/snapshot/memory_snapshot_generic.h"
#include "crash/snapshot/win/process_reader_win.h"

namespace snagwell {

class CaptureMemoryDelegateWin final : public CaptureMemory::Delegate {
 public:
  // `budget` (may be null: nothing is captured) is the bytes still allowed, lowered as
  // ranges are added; `snapshots` receives them. All borrowed.
  CaptureMemoryDelegateWin(ProcessReaderWin* process_reader, const ProcessReaderWin::Thread& thread,
                           std::vector<std::unique_ptr<MemorySnapshotGeneric>>* snapshots,
                           uint32_t* budget);

  bool Is64Bit() const override;
  bool ReadMemory(uint64_t address, uint64_t size, void* buffer) const override;
  std::vector<CheckedAddressRange> GetReadableRanges(
      const CheckedAddressRange& range) const override;
  void AddNewMemorySnapshot(const CheckedAddressRange& range) override;

 private:
  CheckedAddressRange stack_;
  ProcessReaderWin* process_reader_;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>>* snapshots_;
  uint32_t* budget_;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_WIN_CAPTURE_MEMORY_DELEGATE_WIN_H_
