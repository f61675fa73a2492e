/*
 * Tests of PagedMemory against the page states that VirtualQuery reports: guard pages around a
 * small region, lazy commit steps, an allowed failed reservation, release on move assignment,
 * aligned allocation, and the fatal overflow when a size is rounded up.
 */
#include "tracing/base/paged_memory.h"

#include <windows.h>
#include <string.h>

#include "gtest/gtest.h"

namespace lumetra {
namespace {

// Gives MEM_COMMIT, MEM_RESERVE or MEM_FREE for the page holding |address|.
DWORD StateAt(const void* address) {
  MEMORY_BASIC_INFORMATION info = {};
  VirtualQuery(address, &info, sizeof(info));
  return info.State;
}

TEST(PagedMemoryTest, OneByteGetsAWholePageBetweenGuards) {
  PagedMemory memory = PagedMemory::Allocate(1, 0);
  ASSERT_TRUE(memory.IsValid());
  EXPECT_EQ(1u, memory.size());
  auto* start = static_cast<uint8_t*>(memory.Get());
  // Commit covers whole pages, so a 1-byte region can be written across its whole page.
  memset(start, 0xAB, kPageSize);  // the whole page is usable
  EXPECT_EQ(static_cast<DWORD>(MEM_COMMIT), StateAt(start));
  EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), StateAt(start - kPageSize));
  // The rounded size is one page, so the next page is the trailing guard: reserved, not committed.
  EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), StateAt(start + kPageSize));
}

TEST(PagedMemoryTest, LazyCommitGrowsInFourMebibyteSteps) {
  const size_t mib = 1024 * 1024;
  PagedMemory memory = PagedMemory::Allocate(10 * mib, PagedMemory::kCommitLazily);
  EXPECT_EQ(4 * mib, memory.committed_size());
  auto* start = static_cast<uint8_t*>(memory.Get());
  // Only the first 4 MiB were committed, so the page at 4 MiB is still only reserved.
  EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), StateAt(start + 4 * mib));
  memory.EnsureCommitted(5 * mib);
  // 5 MiB needs 1 more MiB, rounded up to a 4 MiB step, which gives 8 MiB.
  EXPECT_EQ(8 * mib, memory.committed_size());
  memory.EnsureCommitted(10 * mib);
  // The next step is capped at the 10 MiB asked for at allocation.
  EXPECT_EQ(10 * mib, memory.committed_size());
  start[10 * mib - 1] = 1;
  // A request under what is already committed does nothing.
  memory.EnsureCommitted(3 * mib);
  EXPECT_EQ(10 * mib, memory.committed_size());
  // Small regions commit whole at once even when asked to commit lazily.
  EXPECT_EQ(100u, PagedMemory::Allocate(100, PagedMemory::kCommitLazily).committed_size());
}

TEST(PagedMemoryTest, FailedReservationCanBeAllowed) {
  // The test relies on a 2^50-byte reservation failing.
  PagedMemory memory = PagedMemory::Allocate(size_t{1} << 50, PagedMemory::kAllowFailure);
  EXPECT_FALSE(memory.IsValid());
  EXPECT_EQ(0u, memory.size());
  // Destroying an invalid region does nothing.
}

TEST(PagedMemoryTest, MoveAssignmentReleasesTheTargetFirst) {
  PagedMemory a = PagedMemory::Allocate(kPageSize, 0);
  PagedMemory b = PagedMemory::Allocate(2 * kPageSize, 0);
  void* a_start = a.Get();
  void* b_start = b.Get();
  a = std::move(b);
  EXPECT_EQ(b_start, a.Get());
  EXPECT_FALSE(b.IsValid());
  // The old region of |a| is freed, guard pages and all.
  EXPECT_EQ(static_cast<DWORD>(MEM_FREE), StateAt(a_start));
}

TEST(PagedMemoryTest, AlignedAllocationRaisesSmallAlignments) {
  for (size_t alignment : {1u, 2u, 4u, 8u, 64u, 4096u}) {
    void* block = AlignedAlloc(alignment, 24);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % (alignment < 8 ? 8 : alignment));
    AlignedFree(block);
  }
}

}  // namespace
}  // namespace lumetra

namespace lumetra {
namespace {

TEST(PagedMemoryDeathTest, SizesThatOverflowWhenRoundedAreFatal) {
  // SIZE_MAX - 100 wraps when rounded up to pages, and the check runs before kAllowFailure is
  // looked at.
  EXPECT_DEATH(PagedMemory::Allocate(SIZE_MAX - 100, PagedMemory::kAllowFailure),
               "LUMETRA_CHECK\\(rounded_up_size >= req_size\\)");
}

}  // namespace
}  // namespace lumetra
