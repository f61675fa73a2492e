/*
 * Checks that the runtime hooks allocate in the regular pool with the requested alignment and keep
 * that alignment across growth. Refusals must come back as null, with the original block left
 * intact.
 */
#include "allocator/runtime_hooks.h"

#include "gtest/gtest.h"

#include "allocator/address_pool.h"
#include "allocator/allocator_shim.h"

namespace slabwick {
namespace {

bool InPool(void* block) {
  return IsInRegularPool(reinterpret_cast<uintptr_t>(block));
}

TEST(RuntimeHooksTest, AllocatesFromThePoolWithTheAlignmentAsked) {
  struct Case {
    size_t size;
    size_t alignment;
  } cases[] = {{24, 8}, {24, 16}, {100, 64}, {5000, 4096}, {1, 1}};
  // The cases cover both families: alignments 1 and 8 take the plain path, and 16 to 4096 the
  // aligned one.
  for (const Case& c : cases) {
    void* block = RuntimeAllocHook(c.size, c.alignment);
    ASSERT_NE(nullptr, block);
    EXPECT_TRUE(InPool(block));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % c.alignment);
    void* grown = RuntimeReallocHook(block, c.size, c.alignment, c.size * 3);
    ASSERT_NE(nullptr, grown);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(grown) % c.alignment);
    RuntimeDeallocHook(grown, c.size * 3, c.alignment);
  }
}

TEST(RuntimeHooksTest, RefusalsAreNull) {
  // 2 << 20 is 2 MiB, above the 1 MiB limit.
  EXPECT_EQ(nullptr, RuntimeAllocHook(64, 2 << 20));
  EXPECT_EQ(nullptr, RuntimeAllocHook(size_t{1} << 60, 8));
  EXPECT_EQ(nullptr, RuntimeAllocHook(size_t{1} << 60, 64));
  void* block = RuntimeAllocHook(64, 8);
  EXPECT_EQ(nullptr, RuntimeReallocHook(block, 64, 8, size_t{1} << 60));
  // A refused reallocation must leave the original block at its 64 bytes.
  EXPECT_EQ(64u, ShimSizeEstimate(block));                  // Left untouched.
  EXPECT_EQ(nullptr, RuntimeReallocHook(block, 64, 8, 0));  // Freed.
}

}  // namespace
}  // namespace slabwick
