/*
 * Reserves the allocator's address space once per process and keeps track of it. ReservePools
 * takes one block twice the pool size, aligned to that size, and registers its two halves as the
 * regular and BRP pools with the super-page pool manager. It may also reserve a metadata region,
 * and it publishes the bases that the pool membership tests read. Each pool record holds a bitmap
 * of used super pages and a first-free hint, and TakeSuperPages and ReturnSuperPages change both
 * only under that pool's lock. Failed reservations and bad handles, bases or ranges crash the
 * process at once, but a pool with no fitting free run only makes TakeSuperPages return 0.
 */
#include "allocator/address_pool.h"

#include "allocator/debug_record.h"
#include "allocator/page_allocator.h"
#include "allocator/slabwick_root.h"
#include "base/immediate_crash.h"

namespace slabwick {

// Before reservation, nothing belongs to any pool. A masked address has its low bits cleared, so
// it never equals an all-ones base. The configurable mask of 0 turns every address into 0, which
// never equals the all-ones configurable base.
PoolBases g_pool_bases = {~uintptr_t{0}, ~uintptr_t{0}, ~uintptr_t{0}, 0, ~uintptr_t{0}};
// Indexed by pool handle, so entry 0 (kNoPool) stays 0.
int64_t g_metadata_offsets[4] = {};
constinit ReservationIndexTables g_reservation_index;

namespace {

constexpr size_t kMetadataRegionSize = size_t{16} << 30;

// The metadata-region decision: the first query always answers "reserve".
bool g_metadata_region_decided = false;
// Marks the decision as taken; ReservePools reserves the metadata region when the result is 3.
int DecideMetadataRegion() {
  if (g_metadata_region_decided)
    return 3;
  g_metadata_region_decided = true;
  return 3;
}

// These two crash functions are noinline and have different asm bodies, so they cannot be merged.
// A crash on a commitment limit and a crash on exhausted address space therefore end in different
// functions.
[[noreturn]] __attribute__((noinline)) void CrashOnCommitmentLimit() {
  __asm__ volatile("" ::: "memory");
  base::ImmediateCrash();
}
[[noreturn]] __attribute__((noinline)) void CrashOnOutOfAddressSpace() {
  __asm__ volatile("nop" ::: "memory");
  base::ImmediateCrash();
}

}  // namespace

void HandlePoolReservationFailure() {
  const uint32_t error = LastReservationError();
  // Both records are written before any crash, so the error code can be read from the crash state.
  SLABWICK_DEBUG_RECORD(marker, "pools", 0x504F4F4C);
  SLABWICK_DEBUG_RECORD(error_record, "error", error);
  if (error == ERROR_COMMITMENT_LIMIT || error == ERROR_COMMITMENT_MINIMUM)
    CrashOnCommitmentLimit();
  if (error == ERROR_NOT_ENOUGH_MEMORY)
    CrashOnOutOfAddressSpace();
  base::ImmediateCrash();
}

void ReservePools() {
  if (PoolsReserved())
    return;
  // Aligning the block to its own 32 GiB size aligns both halves to 16 GiB. kPoolBaseMask then
  // clears the low 34 bits of any address inside a pool and leaves exactly that pool's base.
  const uintptr_t base = reinterpret_cast<uintptr_t>(
      ReservePages(2 * kPoolSize, 2 * kPoolSize, kPageInaccessible, kAllocatorPageTag));
  if (!base)
    HandlePoolReservationFailure();
  SuperPagePoolManager::Instance().RegisterPool(kRegularPool, base, kPoolSize);
  SuperPagePoolManager::Instance().RegisterPool(kBrpPool, base + kPoolSize, kPoolSize);
  // A region already recorded in metadata_base is kept, and then the offsets below are not
  // rewritten.
  if (g_pool_bases.metadata_base == ~uintptr_t{0} && DecideMetadataRegion() == 3) {
    const uintptr_t metadata = reinterpret_cast<uintptr_t>(ReservePages(
        kMetadataRegionSize, kAllocationGranularity, kPageInaccessible, kAllocatorPageTag));
    if (!metadata)
      HandlePoolReservationFailure();
    g_pool_bases.metadata_base = metadata;
    // Both pools map into the same region at the same offset, one page apart. For example, with x
    // = 5 super pages, regular_base + x has its metadata at metadata_base + x + 4 KiB, while
    // brp_base + x has it at metadata_base + x + 12 KiB.
    g_metadata_offsets[kRegularPool] =
        static_cast<int64_t>(metadata - base) + static_cast<int64_t>(kSystemPageSize);
    g_metadata_offsets[kBrpPool] = static_cast<int64_t>(metadata - (base + kPoolSize)) +
                                   static_cast<int64_t>(3 * kSystemPageSize);
    // For the configurable pool the metadata page sits inside the super page itself, one system
    // page past its start.
    g_metadata_offsets[kConfigurablePool] = static_cast<int64_t>(kSystemPageSize);
  }
  // brp_base must be in place before the release store below, because a reader that sees
  // regular_base set must also see brp_base.
  g_pool_bases.brp_base = base + kPoolSize;
  // Published last: a non-all-ones regular base means the pools are usable.
  __atomic_store_n(&g_pool_bases.regular_base, base, __ATOMIC_RELEASE);
}

SuperPagePoolManager& SuperPagePoolManager::Instance() {
  static constinit SuperPagePoolManager manager;
  return manager;
}

SuperPagePoolManager::Pool& SuperPagePoolManager::GetPool(PoolHandle handle) {
  // Only handles 1 to 3 are valid. kNoPool (0) and anything above 3 crash, and handle h uses
  // pools_[h - 1].
  if (handle < 1 || handle > 3)
    base::ImmediateCrash();
  return pools_[handle - 1];
}

void SuperPagePoolManager::RegisterPool(PoolHandle handle, uintptr_t base, size_t length) {
  Pool& pool = GetPool(handle);
  // A non-zero base means the pool is already registered, so a second registration crashes.
  if (pool.base)
    base::ImmediateCrash();
  if (!base || (base % kSuperPageSize) || (length % kSuperPageSize))
    base::ImmediateCrash();
  pool.base = base;
  pool.total_super_pages = length / kSuperPageSize;
  if (pool.total_super_pages > kSuperPagesPerPool)
    base::ImmediateCrash();
  // Clearing the bitmap and resetting the hint under the lock keeps them consistent with
  // concurrent Take and Return calls.
  ScopedSlabwickLock guard(pool.lock);
  for (auto& word : pool.bitmap)
    word = 0;
  pool.first_free_hint = 0;
}

namespace {

// Bit i lives in word i / 64 at bit i % 64. For example, super page 70 is word 1, bit 6.
bool TestBit(const uint64_t* bitmap, uint64_t index) {
  return (bitmap[index / 64] >> (index % 64)) & 1;
}
void SetBits(uint64_t* bitmap, uint64_t start, uint64_t count, bool value) {
  for (uint64_t i = start; i < start + count; ++i) {
    if (value)
      bitmap[i / 64] |= uint64_t{1} << (i % 64);
    else
      bitmap[i / 64] &= ~(uint64_t{1} << (i % 64));
  }
}

}  // namespace

uintptr_t SuperPagePoolManager::TakeSuperPages(PoolHandle handle, uintptr_t requested,
                                               size_t length) {
  Pool& pool = GetPool(handle);
  const uint64_t count = length / kSuperPageSize;
  ScopedSlabwickLock guard(pool.lock);
  // A requested address is used only if it lies at or above the pool base, its whole run fits
  // inside the pool, and every page of the run is free. Otherwise the search falls through to
  // first fit.
  if (requested) {
    if (requested >= pool.base) {
      const uint64_t index = (requested - pool.base) / kSuperPageSize;
      bool free = index + count <= pool.total_super_pages;
      for (uint64_t i = index; free && i < index + count; ++i)
        free = !TestBit(pool.bitmap, i);
      if (free) {
        SetBits(pool.bitmap, index, count, true);
        return requested;
      }
    }
  }
  // First-fit scan starting from the hint. When a window hits a used page, the next window starts
  // just past that page. Example: pages 0, 1 and 4 used, 2 and 3 free, hint 2, three pages wanted.
  // The window 2..4 hits page 4, so the scan moves to start 5, and 5..7 is free. Since 5 is not
  // the hint, the hint stays at 2 for later requests.
  uint64_t start = pool.first_free_hint;
  for (;;) {
    if (start + count > pool.total_super_pages)
      return 0;
    uint64_t i = start;
    while (i < start + count && !TestBit(pool.bitmap, i))
      ++i;
    if (i == start + count)
      break;
    // A used super page inside the window: move past it.
    if (i == pool.first_free_hint)
      pool.first_free_hint = i + 1;
    start = i + 1;
  }
  SetBits(pool.bitmap, start, count, true);
  // The hint moves only when the run began at the hint itself, so free pages below a run taken
  // further up are still found.
  if (start == pool.first_free_hint)
    pool.first_free_hint = start + count;
  return pool.base + start * kSuperPageSize;
}

void SuperPagePoolManager::ReturnSuperPages(PoolHandle handle, uintptr_t address, size_t length) {
  Pool& pool = GetPool(handle);
  // The pages are decommitted before the run is marked free, so a later TakeSuperPages hands them
  // out uncommitted.
  DecommitPagesZeroed(reinterpret_cast<void*>(address), length, kAllocatorPageTag);
  const uint64_t index = (address - pool.base) / kSuperPageSize;
  const uint64_t count = length / kSuperPageSize;
  if (index + count > pool.total_super_pages)
    base::ImmediateCrash();
  ScopedSlabwickLock guard(pool.lock);
  if (count)
    SetBits(pool.bitmap, index, count, false);
  // Lowering the hint lets the next search find the freed run. After page 2 is returned, for
  // example, a request for two pages gets page 2 again.
  if (index < pool.first_free_hint)
    pool.first_free_hint = index;
}

void ReturnDirectMapReservation(uintptr_t start, size_t length, SlabwickRoot* root) {
  // Metadata in the metadata region (anywhere but inside the super page itself, which is
  // where the configurable pool keeps it) is decommitted with the reservation. The region may
  // lie below the pool, so the offset can be negative.
  const int64_t offset = root->metadata_offset();
  if (offset < 0 || offset >= static_cast<int64_t>(kSuperPageSize)) {
    DecommitPagesZeroed(reinterpret_cast<void*>(start + root->metadata_offset()), kSystemPageSize,
                        kAllocatorPageTag);
  }
  uint16_t* table = ReservationIndexTable(root->pool_handle());
  const uintptr_t base = PoolBase(root->pool_handle());
  // Every 2 MiB super page of the reservation gets its table entry reset. For example, start =
  // base + 3 super pages with length 4 MiB clears entries 3 and 4.
  for (size_t offset = 0; offset < length; offset += kSuperPageSize)
    table[(start + offset - base) / kSuperPageSize] = kNotAllocatedSuperPage;
  // This is the last step because ReturnSuperPages makes the run available to other takers.
  SuperPagePoolManager::Instance().ReturnSuperPages(root->pool_handle(), start, length);
}

}  // namespace slabwick
