/*
 * Serves the memory-capture walk of a live Windows process. Reads and readable-range queries go to
 * the process reader. Each range the walk reports becomes a generic memory snapshot appended to a
 * borrowed list, unless it is empty, lies wholly within the thread's stack, or the shared budget
 * is spent.
 */
#include "crash/snapshot/win/capture_memory_delegate_win.h"

#include <limits>

namespace snagwell {

CaptureMemoryDelegateWin::CaptureMemoryDelegateWin(
    ProcessReaderWin* process_reader, const ProcessReaderWin::Thread& thread,
    std::vector<std::unique_ptr<MemorySnapshotGeneric>>* snapshots, uint32_t* budget)
    : stack_(process_reader->Is64Bit(), thread.stack_region_address, thread.stack_region_size),
      process_reader_(process_reader),
      snapshots_(snapshots),
      budget_(budget) {}

bool CaptureMemoryDelegateWin::Is64Bit() const {
  return process_reader_->Is64Bit();
}

bool CaptureMemoryDelegateWin::ReadMemory(uint64_t address, uint64_t size, void* buffer) const {
  // A 64-bit size beyond size_t is refused before the narrowing cast.
  if (size > std::numeric_limits<size_t>::max())
    return false;
  return process_reader_->Memory().Read(address, static_cast<size_t>(size), buffer);
}

std::vector<CheckedAddressRange> CaptureMemoryDelegateWin::GetReadableRanges(
    const CheckedAddressRange& range) const {
  return process_reader_->GetProcessInfo().GetReadableRanges(range);
}

void CaptureMemoryDelegateWin::AddNewMemorySnapshot(const CheckedAddressRange& range) {
  if (range.Size() == 0)
    return;
  // Only a range wholly inside the stack is skipped, so one that straddles the stack's edge is
  // still captured whole.
  if (range.Base() >= stack_.Base() && range.End() <= stack_.End())
    return;
  // The last range is taken whole even if it exceeds what remains. For example, with 100 bytes
  // left, a 300-byte range is captured and the budget drops to 0, which stops every later range.
  if (!budget_ || *budget_ == 0)
    return;
  auto snapshot = std::make_unique<MemorySnapshotGeneric>();
  snapshot->Initialize(&process_reader_->Memory(), range.Base(), static_cast<size_t>(range.Size()));
  snapshots_->push_back(std::move(snapshot));
  *budget_ = range.Size() >= *budget_ ? 0 : *budget_ - static_cast<uint32_t>(range.Size());
}

}  // namespace snagwell
