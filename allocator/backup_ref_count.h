// File: allocator/backup_ref_count.h
//
// Backup reference counting (BRP): every block of a root with the BRP option carries a
// 32-bit count, InSlotRefCount, that counted raw pointers maintain. A block freed by its
// owner while references remain is filled with 0xEF and kept allocated until the last
// reference goes. The count sits in the last 4 bytes of the slot, or, for a slot starting
// on a 4 KiB boundary, in a side table in partition page 0 of the slot's super page.
//
// Bits: 0 alive (the owner has not freed the block); 1-30 references (2 each); 31 a request
// to quarantine the block on its last release.
//
// Thread-safety: counts change only through atomic operations, from any thread.

#ifndef ALLOCATOR_BACKUP_REF_COUNT_H_
#define ALLOCATOR_BACKUP_REF_COUNT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "allocator/address_pool.h"

namespace slabwick {

using InSlotRefCount = std::atomic<uint32_t>;

inline constexpr uint32_t kRefCountAlive = 1;
inline constexpr uint32_t kRefCountUnit = 2;
inline constexpr uint32_t kRefCountMask = 0x7FFFFFFE;
inline constexpr uint32_t kRefCountQuarantineRequest = 0x80000000u;

// The count of the slot at `slot_start` of `slot_size` bytes.
inline InSlotRefCount* RefCountOf(uintptr_t slot_start, size_t slot_size) {
  if (slot_start & 4095)
    return reinterpret_cast<InSlotRefCount*>(slot_start + slot_size - sizeof(uint32_t));
  return reinterpret_cast<InSlotRefCount*>((slot_start & kSuperPageBaseMask) + 8192 +
                                           ((slot_start >> 12) & 511) * 8);
}

// The slot holding `address` in pool `pool` (1-3; other handles crash) and its slot size.
void SlotStartAndSize(uintptr_t address, PoolHandle pool, uintptr_t* slot_start, size_t* slot_size);

// Adds a reference to the block holding `address` (which lies in the BRP pool); crashes
// when the count would overflow.
void BrpAcquire(uintptr_t address);
// Drops a reference; frees the block when its owner freed it and this was the last one.
void BrpReleaseAndMaybeFree(uintptr_t address);
// Whether `new_address` lies outside the block holding `old_address` (one past the usable
// end is inside).
bool IsOutsideAllocation(uintptr_t old_address, uintptr_t new_address);
// Crashes when `new_address` leaves the block holding `old_address`.
void BrpCheckSameAllocation(uintptr_t old_address, uintptr_t new_address);
// Reports a receiver whose block was already freed (when detection is on).
void BrpCheckDanglingUnretained(uintptr_t address);

// The dangling-pointer detection switch and report hook (off and a no-op unless set).
bool IsDanglingPointerDetectionEnabled();
void SetDanglingPointerDetectionForTesting(bool enabled);
using DanglingPointerReportHook = void (*)(void* ref_count);
DanglingPointerReportHook SetDanglingPointerReportHook(DanglingPointerReportHook hook);
void ReportDanglingPointer(void* ref_count);

}  // namespace slabwick

#endif  // ALLOCATOR_BACKUP_REF_COUNT_H_
