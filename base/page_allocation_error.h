// The Windows error code of the memory allocator's latest failed page reservation or commit.
// The allocator's page layer records the calling thread's last error after each failed
// VirtualAlloc; the allocator's out-of-address-space handler reads it to pick its crash site.
// Both operations are atomic and may run on any thread; the latest record wins.

#ifndef BASE_PAGE_ALLOCATION_ERROR_H_
#define BASE_PAGE_ALLOCATION_ERROR_H_

#include <stdint.h>

namespace base {

// The code of the latest failed page reservation or commit; 0 before any failure.
uint32_t GetPageAllocationErrorCode();

// Records `error` (the thread's GetLastError() right after a failed VirtualAlloc) as the latest
// page-allocation error. Called by the allocator's page layer only.
void RecordPageAllocationErrorCode(uint32_t error);

}  // namespace base

#endif  // BASE_PAGE_ALLOCATION_ERROR_H_
