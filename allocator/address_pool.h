// File: allocator/address_pool.h
//
// The allocator's address space: the regular and backup-reference-counting (BRP) pools, 16 GiB
// each and aligned to their size, reserved together once per process as one 32 GiB block,
// plus a separate 16 GiB metadata region holding the slot-span metadata of both pools. One
// mask and one comparison tell whether an address belongs to a pool. The super-page pool
// manager hands out and takes back runs of 2 MiB super pages inside each pool; the
// reservation index tables map a super page back to the start of its reservation.
//
// Thread-safety: ReservePools runs under the first root's lock before other threads
// allocate; each pool record has its own innermost lock; pool membership tests are plain
// reads of values fixed at reservation.

#ifndef ALLOCATOR_ADDRESS_POOL_H_
#define ALLOCATOR_ADDRESS_POOL_H_

#include <stddef.h>
#include <stdint.h>

#include "allocator/slabwick_lock.h"

namespace slabwick {

class SlabwickRoot;

inline constexpr size_t kSuperPageSize = 2 * 1024 * 1024;
inline constexpr uintptr_t kSuperPageBaseMask = ~(uintptr_t{kSuperPageSize} - 1);
inline constexpr size_t kPoolSize = size_t{16} << 30;
inline constexpr uintptr_t kPoolBaseMask = 0xFFFFFFFC00000000ull;
inline constexpr size_t kSuperPagesPerPool = kPoolSize / kSuperPageSize;  // 8,192

using PoolHandle = uint32_t;
inline constexpr PoolHandle kNoPool = 0;
inline constexpr PoolHandle kRegularPool = 1;
inline constexpr PoolHandle kBrpPool = 2;
inline constexpr PoolHandle kConfigurablePool = 3;

// Reservation index table values.
inline constexpr uint16_t kNotAllocatedSuperPage = 0xFFFF;
inline constexpr uint16_t kNormalSuperPage = 0xFFFE;

// Process-wide bases; all ones until reserved.
struct PoolBases {
  uintptr_t regular_base;
  uintptr_t brp_base;
  uintptr_t configurable_base;
  uintptr_t configurable_mask;
  uintptr_t metadata_base;
};
extern PoolBases g_pool_bases;
// Distance from a super page's start to its metadata page, by pool handle.
extern int64_t g_metadata_offsets[4];
// One reservation index table per pool (regular, BRP, configurable), 8,192 entries each,
// every entry kNotAllocatedSuperPage at start.
struct ReservationIndexTables {
  constexpr ReservationIndexTables() {
    for (auto& table : entries)
      for (auto& entry : table)
        entry = kNotAllocatedSuperPage;
  }
  uint16_t entries[3][kSuperPagesPerPool];
};
extern ReservationIndexTables g_reservation_index;
inline uint16_t* ReservationIndexTable(PoolHandle pool) {
  return g_reservation_index.entries[pool - 1];
}

inline bool IsInBrpPool(uintptr_t address) {
  return (address & kPoolBaseMask) == g_pool_bases.brp_base;
}
inline bool IsInRegularPool(uintptr_t address) {
  return (address & kPoolBaseMask) == g_pool_bases.regular_base;
}
inline bool IsInConfigurablePool(uintptr_t address) {
  return (address & g_pool_bases.configurable_mask) == g_pool_bases.configurable_base;
}
// The handle of the pool holding `address` (BRP, regular, then configurable), or kNoPool.
inline PoolHandle PoolOf(uintptr_t address) {
  if (IsInBrpPool(address))
    return kBrpPool;
  if (IsInRegularPool(address))
    return kRegularPool;
  if (IsInConfigurablePool(address))
    return kConfigurablePool;
  return kNoPool;
}
inline uintptr_t PoolBase(PoolHandle pool) {
  return pool == kBrpPool       ? g_pool_bases.brp_base
         : pool == kRegularPool ? g_pool_bases.regular_base
                                : g_pool_bases.configurable_base;
}
inline uintptr_t PoolMask(PoolHandle pool) {
  return pool == kConfigurablePool ? g_pool_bases.configurable_mask : kPoolBaseMask;
}
// Whether the pools are reserved.
inline bool PoolsReserved() {
  return g_pool_bases.regular_base != ~uintptr_t{0};
}

// Reserves both pools and the metadata region once; later calls do nothing. A failure ends
// the process through HandlePoolReservationFailure.
void ReservePools();
[[noreturn]] void HandlePoolReservationFailure();

class SuperPagePoolManager {
 public:
  static SuperPagePoolManager& Instance();

  // Adds a pool; crashes for a bad handle, a second add, or a misaligned base or length.
  void RegisterPool(PoolHandle handle, uintptr_t base, size_t length);
  // The start of a run of free super pages of `length` bytes (a multiple of 2 MiB), at
  // `requested` when that place is free, else the lowest fitting run; 0 when none fits.
  uintptr_t TakeSuperPages(PoolHandle handle, uintptr_t requested, size_t length);
  // Decommits the run and marks it free.
  void ReturnSuperPages(PoolHandle handle, uintptr_t address, size_t length);

  struct Pool {
    SlabwickLock lock;
    uint64_t bitmap[kSuperPagesPerPool / 64] = {};
    uint64_t first_free_hint = 0;
    uint64_t total_super_pages = 0;
    uintptr_t base = 0;
  };
  // The record of `handle` (tests).
  Pool& PoolForTesting(PoolHandle handle) { return GetPool(handle); }

 private:
  Pool& GetPool(PoolHandle handle);
  Pool pools_[3] = {};
};

// Gives a direct-map reservation back to its root's pool.
void ReturnDirectMapReservation(uintptr_t start, size_t length, SlabwickRoot* root);

}  // namespace slabwick

#endif  // ALLOCATOR_ADDRESS_POOL_H_
