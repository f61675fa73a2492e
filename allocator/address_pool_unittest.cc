#include "allocator/address_pool.h"

#include "gtest/gtest.h"

#include "allocator/page_allocator.h"
#include "allocator/slabwick_root.h"
#include "testing/immediate_crash_death_test.h"

namespace slabwick {
namespace {

TEST(AddressPoolTest, PoolsAreReservedOnceAndTellTheirAddresses) {
  SlabwickRoot* root = InternalAllocatorRoot();  // Reserves the pools.
  ASSERT_TRUE(root->initialized());
  const PoolBases before = g_pool_bases;
  ReservePools();
  EXPECT_EQ(before.regular_base, g_pool_bases.regular_base);
  EXPECT_EQ(before.metadata_base, g_pool_bases.metadata_base);
  EXPECT_EQ(0u, g_pool_bases.regular_base % (2 * kPoolSize));
  EXPECT_EQ(g_pool_bases.regular_base + kPoolSize, g_pool_bases.brp_base);

  struct Case {
    uintptr_t address;
    PoolHandle pool;
  } cases[] = {
      {g_pool_bases.regular_base, kRegularPool},
      {g_pool_bases.regular_base + kPoolSize - 1, kRegularPool},
      {g_pool_bases.brp_base, kBrpPool},
      {g_pool_bases.brp_base + kPoolSize - 1, kBrpPool},
      {g_pool_bases.regular_base - 1, kNoPool},
      {g_pool_bases.brp_base + kPoolSize, kNoPool},
      {0, kNoPool},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.pool, PoolOf(c.address)) << std::hex << c.address;

  // The metadata pages of the super pages at one offset of both pools are distinct pages of
  // the metadata region, 4 KiB and 12 KiB above it.
  const uintptr_t x = 5 * kSuperPageSize;
  EXPECT_EQ(g_pool_bases.metadata_base + x + 4096,
            g_pool_bases.regular_base + x + g_metadata_offsets[kRegularPool]);
  EXPECT_EQ(g_pool_bases.metadata_base + x + 12288,
            g_pool_bases.brp_base + x + g_metadata_offsets[kBrpPool]);
}

TEST(AddressPoolTest, SuperPagesAreTakenFirstFitAndGivenBack) {
  // The configurable pool is unused by every root: register it over a private reservation.
  constexpr size_t kPages = 16;
  void* region = ReservePages(kPages * kSuperPageSize, kSuperPageSize, kPageInaccessible, 253);
  ASSERT_NE(nullptr, region);
  const uintptr_t base = reinterpret_cast<uintptr_t>(region);
  SuperPagePoolManager& manager = SuperPagePoolManager::Instance();
  manager.RegisterPool(kConfigurablePool, base, kPages * kSuperPageSize);
  // The manager is the process's own: on every way out the pool goes back to unregistered
  // and the reservation is released, so that a later run in this process registers afresh.
  struct Unregister {
    ~Unregister() {
      SuperPagePoolManager::Pool& pool =
          SuperPagePoolManager::Instance().PoolForTesting(kConfigurablePool);
      pool.base = 0;
      pool.total_super_pages = 0;
      ReleaseReservation(region);
    }
    void* region;
  } unregister{region};
  auto take = [&](size_t count) {
    return manager.TakeSuperPages(kConfigurablePool, 0, count * kSuperPageSize);
  };
  auto page = [&](size_t n) { return base + n * kSuperPageSize; };

  EXPECT_EQ(page(0), take(1));
  EXPECT_EQ(page(1), take(1));
  EXPECT_EQ(page(2), take(2));  // Pages 2-3.
  EXPECT_EQ(page(4), take(1));
  // Give back the two-page run between used pages: a two-page request reuses it, a
  // three-page request takes the lowest free run of three.
  manager.ReturnSuperPages(kConfigurablePool, page(2), 2 * kSuperPageSize);
  EXPECT_EQ(page(5), take(3));  // Pages 5-7.
  EXPECT_EQ(page(2), take(2));
  // A requested free address is honoured; a requested used one falls back to first fit.
  EXPECT_EQ(page(10), manager.TakeSuperPages(kConfigurablePool, page(10), kSuperPageSize));
  EXPECT_EQ(page(8), manager.TakeSuperPages(kConfigurablePool, page(10), kSuperPageSize));
  // Pages 9 and 11-15 are free (seven in all) but no run of seven: none.
  EXPECT_EQ(0u, take(7));
  EXPECT_EQ(page(11), take(5));
  EXPECT_EQ(0u, take(2));
  EXPECT_EQ(page(9), take(1));
  EXPECT_EQ(0u, take(1));
}

TEST(AddressPoolDeathTest, BadHandlesAndSecondRegistrationsCrash) {
  EXPECT_IMMEDIATE_CRASH(SuperPagePoolManager::Instance().TakeSuperPages(4, 0, kSuperPageSize));
  EXPECT_IMMEDIATE_CRASH(SuperPagePoolManager::Instance().TakeSuperPages(0, 0, kSuperPageSize));
  EXPECT_IMMEDIATE_CRASH({
    InternalAllocatorRoot();
    SuperPagePoolManager::Instance().RegisterPool(kRegularPool, kSuperPageSize * 64,
                                                  kSuperPageSize);
  });
}

}  // namespace
}  // namespace slabwick
