/*
 * Implements the out-of-memory exits. Each one leaves its sizes on the stack as debug records and
 * ends through base::TerminateBecauseOutOfMemory. The callback is a single process-wide atomic
 * that SetOutOfMemoryCallback swaps and RunOutOfMemoryCallback reads.
 */
#include "allocator/out_of_memory.h"

#include <atomic>

#include "allocator/debug_record.h"
#include "allocator/slabwick_root.h"
#include "base/process/memory.h"

namespace slabwick {

namespace {

std::atomic<OutOfMemoryCallback> g_out_of_memory_callback{nullptr};

}  // namespace

void SlabwickRoot::ReportOutOfMemory(size_t size) {
  // Address space in use is the sum of super-page and direct-mapped bytes. Relaxed loads are
  // enough because the values only end up in the crash dump.
  SLABWICK_DEBUG_RECORD(va_record, "va_size",
                        super_page_bytes.load(std::memory_order_relaxed) +
                            direct_mapped_bytes.load(std::memory_order_relaxed));
  SLABWICK_DEBUG_RECORD(alloc_record, "alloc", allocated_bytes.load(std::memory_order_relaxed));
  SLABWICK_DEBUG_RECORD(commit_record, "commit", committed_bytes.load(std::memory_order_relaxed));
  SLABWICK_DEBUG_RECORD(size_record, "size", size);
  base::TerminateBecauseOutOfMemory(size);
}

void ReportSuperPageOrReservationFailure(SlabwickRoot* root, size_t size) {
  // The differing asm bodies keep this function and ReportCommitFailure distinct, so the crash
  // address shows which failure happened.
  __asm__ volatile("" ::: "memory");
  root->ReportOutOfMemory(size);
}

void ReportCommitFailure(SlabwickRoot* root, size_t size) {
  __asm__ volatile("nop" ::: "memory");
  root->ReportOutOfMemory(size);
}

void ReportDirectMapSizeOverflow(size_t size) {
  SLABWICK_DEBUG_RECORD(size_record, "size", size);
  base::TerminateBecauseOutOfMemory(size);
}

OutOfMemoryCallback SetOutOfMemoryCallback(OutOfMemoryCallback callback) {
  return g_out_of_memory_callback.exchange(callback);
}

void RunOutOfMemoryCallback(size_t size) {
  if (OutOfMemoryCallback callback = g_out_of_memory_callback.load(std::memory_order_relaxed))
    callback(size);
}

}  // namespace slabwick
