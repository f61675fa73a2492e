/*
 * Exercises the page layer through its public functions, installing fake PageAllocatorApi
 * implementations where system behaviour cannot be forced. One fake fails every commit with a
 * chosen error, to count the retry's attempts and sleeps. Another serves hinted reservations
 * elsewhere, to check that aligned reservation gives back what it cannot use. The other tests run
 * on the real system calls: commit, discard and decommit state seen through VirtualQuery, large
 * aligned reservations, random hint ranges, generator seeding, the emergency reservation and the
 * crash on an access mode above eight. Each fake is declared before the scoped object that
 * installs it, so it outlives that installation.
 */
#include "allocator/page_allocator.h"

#include <vector>

#include "gtest/gtest.h"

#include "testing/immediate_crash_death_test.h"

namespace slabwick {
namespace {

// Fails every commit with a chosen error; everything else is real.
class FailingCommitApi final : public PageAllocatorApi {
 public:
  explicit FailingCommitApi(DWORD error) : error_(error) {}
  // Counts every call, reserves included. Only requests carrying MEM_COMMIT fail, so the page
  // layer sees a commit failure whose reason is error_.
  void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protection) override {
    ++calls;
    if (type & MEM_COMMIT)
      return nullptr;
    return ::VirtualAlloc(address, size, type, protection);
  }
  BOOL VirtualFree(void* address, size_t size, DWORD type) override {
    return ::VirtualFree(address, size, type);
  }
  // Reports the chosen error whatever the real last error is, so the retry decision rests only on
  // the test case.
  DWORD GetLastError() override { return error_; }
  // Records the sleep instead of performing it, so the 25-attempt case runs without waiting 25 ×
  // 50 ms = 1.25 s.
  void Sleep(DWORD milliseconds) override { sleeps.push_back(milliseconds); }

  int calls = 0;
  std::vector<DWORD> sleeps;

 private:
  const DWORD error_;
};

// The retry setting is process-wide, so the previous value is restored on scope exit to keep it
// from leaking into later tests.
class ScopedCommitRetry {
 public:
  explicit ScopedCommitRetry(bool enabled) : previous_(SetCommitRetryEnabled(enabled)) {}
  ~ScopedCommitRetry() { SetCommitRetryEnabled(previous_); }

 private:
  bool previous_;
};

TEST(PageAllocatorTest, CommitRetryOnCommitExhaustion) {
  // Reserved directly rather than through the fake, so the reservation itself cannot fail and only
  // the commit inside TryChangePageAccess does.
  void* region = ::VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(nullptr, region);
  // calls is the number of VirtualAlloc attempts expected. It is one when retry is off or the
  // error is not commit exhaustion, and 25 when the retry runs to its limit.
  // ERROR_NOT_ENOUGH_MEMORY counts as exhaustion just as ERROR_COMMITMENT_LIMIT does.
  struct Case {
    bool retry;
    DWORD error;
    int calls;
  } cases[] = {
      {false, ERROR_COMMITMENT_LIMIT, 1},
      {true, ERROR_COMMITMENT_LIMIT, 25},
      {true, ERROR_NOT_ENOUGH_MEMORY, 25},
      {true, ERROR_INVALID_PARAMETER, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.retry << " " << c.error);
    FailingCommitApi api(c.error);
    // Declared after the fake and before the retry setting, so all three unwind in reverse order
    // at the end of each iteration.
    ScopedPageAllocatorApiForTesting scoped(&api);
    ScopedCommitRetry retry(c.retry);
    EXPECT_FALSE(TryChangePageAccess(region, 4096, kPageReadWrite));
    EXPECT_EQ(c.calls, api.calls);
    // Each failed attempt of the retry sleeps 50 ms before the next one.
    EXPECT_EQ(c.calls == 25 ? std::vector<DWORD>(25, 50) : std::vector<DWORD>(), api.sleeps);
  }
  ::VirtualFree(region, 0, MEM_RELEASE);
}

TEST(PageAllocatorTest, CommitAndDecommitChangeTheState) {
  // Reserved through the page layer with no access, so VirtualQuery must first report MEM_RESERVE.
  void* region = ReservePages(1 << 20, kAllocationGranularity, kPageInaccessible, 253);
  ASSERT_NE(nullptr, region);
  MEMORY_BASIC_INFORMATION info;
  ASSERT_TRUE(::VirtualQuery(region, &info, sizeof(info)));
  EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), info.State);
  ChangePageAccess(region, 8192, kPageReadWrite);
  static_cast<char*>(region)[8191] = 7;
  ASSERT_TRUE(::VirtualQuery(region, &info, sizeof(info)));
  EXPECT_EQ(static_cast<DWORD>(MEM_COMMIT), info.State);
  // RegionSize covers only the run of pages that share one state starting at region. So 8192 shows
  // that exactly two 4 KiB pages were committed while the rest of the 1 MiB stays reserved.
  EXPECT_EQ(8192u, info.RegionSize);
  DiscardPages(region, 8192);
  static_cast<char*>(region)[0] = 1;  // Still committed and writable.
  // Decommitting the first two pages returns the run starting at region to MEM_RESERVE.
  EXPECT_TRUE(DecommitPagesZeroed(region, 8192, 253));
  ASSERT_TRUE(::VirtualQuery(region, &info, sizeof(info)));
  EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), info.State);
  // Recommits one page through the non-crashing path. The byte written before the decommit must
  // not survive.
  ASSERT_TRUE(TryChangePageAccess(region, 4096, kPageReadWrite));
  EXPECT_EQ(0, static_cast<char*>(region)[0]);  // Reads as zero after a new commit.
  // Decommits again before ReleaseReservation frees the whole 1 MiB reservation from its base.
  DecommitPages(region, 4096);
  ReleaseReservation(region);
}

TEST(PageAllocatorTest, LargeAlignedReservation) {
  // 32 GiB requested with an alignment equal to its size. The modulo check below confirms that the
  // start lies on a 32 GiB boundary.
  const size_t size = size_t{32} << 30;
  void* region = ReservePages(size, size, kPageInaccessible, 253);
  ASSERT_NE(nullptr, region);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(region) % size);
  ReleaseReservation(region);
}

// Serves every hinted reservation somewhere else.
class MisplacingApi final : public PageAllocatorApi {
 public:
  // Diverts only the first three hinted reserves to an address the system picks, which is usually
  // not 1 GiB-aligned. Later calls behave normally so the reservation can finish.
  void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protection) override {
    if (address && (type & MEM_RESERVE) && hinted < 3) {
      ++hinted;
      void* elsewhere = ::VirtualAlloc(nullptr, size, type, protection);
      misplaced.push_back(elsewhere);
      return elsewhere;
    }
    return ::VirtualAlloc(address, size, type, protection);
  }
  BOOL VirtualFree(void* address, size_t size, DWORD type) override {
    // Records every release so the test can check that each diverted reservation was given back.
    if (type == MEM_RELEASE)
      released.push_back(address);
    return ::VirtualFree(address, size, type);
  }
  DWORD GetLastError() override { return ::GetLastError(); }
  void Sleep(DWORD milliseconds) override { ::Sleep(milliseconds); }

  int hinted = 0;
  std::vector<void*> misplaced;
  std::vector<void*> released;
};

TEST(PageAllocatorTest, MisplacedHintedReservationsAreReleasedNotReturned) {
  MisplacingApi api;
  void* region;
  {
    ScopedPageAllocatorApiForTesting scoped(&api);
    // Requests 1 MiB at a 1 GiB alignment with no hint. The installation ends before the release
    // below, so that release uses the real calls.
    region = ReserveAlignedPages(nullptr, 1 << 20, size_t{1} << 30, 0, kPageInaccessible);
  }
  ASSERT_NE(nullptr, region);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(region) % (size_t{1} << 30));
  // hinted stops counting at three, so this shows that at least three hinted reservations were
  // tried after misplaced results.
  EXPECT_EQ(3, api.hinted);
  for (void* misplaced : api.misplaced) {
    if (reinterpret_cast<uintptr_t>(misplaced) % (size_t{1} << 30) == 0)
      continue;  // Landed aligned by chance (then it is the result).
    bool was_released = false;
    for (void* released : api.released)
      was_released |= released == misplaced;
    EXPECT_TRUE(was_released);
    EXPECT_NE(misplaced, region);
  }
  ReleaseReservation(region);
}

TEST(PageAllocatorTest, RandomHintsAreAlignedAndAboveTwoGigabytes) {
  // 2000 draws, each of which must be a multiple of 64 KiB inside [2 GiB, 2 GiB + 128 TiB).
  for (int i = 0; i < 2000; ++i) {
    const uintptr_t hint = RandomReservationHint();
    EXPECT_EQ(0u, hint % kAllocationGranularity);
    EXPECT_GE(hint, 0x80000000u);
    EXPECT_LT(hint, 0x80000000u + (uintptr_t{128} << 40));
  }
}

TEST(PageAllocatorTest, GeneratorIsSeededOnceFromTheSystem) {
  // Forces the next draw to seed. The count is compared against before because earlier tests may
  // already have seeded the generator.
  ResetAllocatorRandomForTesting();
  const int before = AllocatorRandomSeedCountForTesting();
  uint32_t values[8];
  for (auto& v : values)
    v = NextAllocatorRandom();
  EXPECT_EQ(before + 1, AllocatorRandomSeedCountForTesting());
  bool all_equal = true;
  for (auto v : values)
    all_equal &= v == values[0];
  // Eight matching 32-bit draws would mean the generator is not advancing.
  EXPECT_FALSE(all_equal);
}

TEST(PageAllocatorTest, EmergencyReservationIsReleasedOnce) {
  // No emergency reservation is held at first. A 64 MiB one is then released once, and a second
  // release finds nothing.
  EXPECT_FALSE(ReleaseAddressSpaceReservation());
  ASSERT_TRUE(ReserveAddressSpace(size_t{64} << 20));
  EXPECT_TRUE(ReleaseAddressSpaceReservation());
  EXPECT_FALSE(ReleaseAddressSpaceReservation());
}

TEST(PageAllocatorDeathTest, AccessModeAboveEightCrashes) {
  void* region = ::VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
  // 9 is the first value above the accepted range of 0 to 8, so ChangePageAccess must crash at
  // once.
  EXPECT_IMMEDIATE_CRASH(ChangePageAccess(region, 4096, 9));
  ::VirtualFree(region, 0, MEM_RELEASE);
}

}  // namespace
}  // namespace slabwick
