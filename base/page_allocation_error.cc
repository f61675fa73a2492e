/*
 * Holds the latest recorded page-allocation error in one process-wide atomic, accessed with
 * relaxed order, so it orders no other memory.
 */
#include "base/page_allocation_error.h"

#include <atomic>

namespace base {
namespace {

std::atomic<uint32_t> g_page_allocation_error_code{0};

}  // namespace

uint32_t GetPageAllocationErrorCode() {
  return g_page_allocation_error_code.load(std::memory_order_relaxed);
}

void RecordPageAllocationErrorCode(uint32_t error) {
  g_page_allocation_error_code.exchange(error, std::memory_order_relaxed);
}

}  // namespace base
