#include "allocator/scheduler_loop_quarantine.h"

#include <string.h>

#include <thread>

#include "gtest/gtest.h"

#include "allocator/backup_ref_count.h"
#include "allocator/slabwick_root.h"
#include "allocator/thread_cache.h"
#include "testing/immediate_crash_death_test.h"

namespace slabwick {
namespace {

struct QuarantineFixture {
  explicit QuarantineFixture(QuarantineSettings settings) {
    SlabwickRootOptions options;
    options.root_quarantine = settings;
    root = new SlabwickRoot(options);
  }
  // A fresh allocated slot of `size` bytes with its bucket.
  uintptr_t Slot(size_t size, size_t* index) {
    *index = root->BucketIndexFor(size);
    return reinterpret_cast<uintptr_t>(root->Allocate(size));
  }
  SchedulerLoopQuarantineBranch& branch() { return root->root_quarantine; }
  SlabwickRoot* root;
};

QuarantineSettings Enabled(uint64_t capacity, bool zapping = false) {
  QuarantineSettings settings;
  settings.enabled = true;
  settings.capacity_bytes = capacity;
  settings.zapping = zapping;
  return settings;
}

TEST(SchedulerLoopQuarantineTest, DisabledOrZeroCapacityFreesAtOnce) {
  QuarantineFixture off{QuarantineSettings()};
  size_t index;
  uintptr_t slot = off.Slot(64, &index);
  off.branch().Hold(slot, index, 64);
  EXPECT_EQ(0u, off.branch().entry_count());
  EXPECT_EQ(0, off.root->quarantine_totals.quarantine_miss_count.load());
  EXPECT_EQ(0, off.root->allocated_bytes.load());

  QuarantineFixture empty{Enabled(0)};
  slot = empty.Slot(64, &index);
  empty.branch().Hold(slot, index, 64);
  EXPECT_EQ(0u, empty.branch().entry_count());
  EXPECT_EQ(1, empty.root->quarantine_totals.quarantine_miss_count.load());
  EXPECT_EQ(0, empty.root->allocated_bytes.load());
}

TEST(SchedulerLoopQuarantineTest, CapacityMakesRoomByReleasingOlderEntries) {
  QuarantineFixture q{Enabled(1000)};
  size_t index;
  const uintptr_t first = q.Slot(512, &index);
  const uintptr_t second = q.Slot(512, &index);
  q.branch().Hold(first, index, 512);
  EXPECT_EQ(512, q.root->quarantine_totals.size_in_bytes.load());
  q.branch().Hold(second, index, 512);
  EXPECT_EQ(1u, q.branch().entry_count());
  EXPECT_EQ(512u, q.branch().size_in_bytes());
  EXPECT_EQ(1, q.root->quarantine_totals.count.load());
  EXPECT_EQ(2, q.root->quarantine_totals.cumulative_count.load());
  EXPECT_EQ(1024, q.root->quarantine_totals.cumulative_size_in_bytes.load());
  EXPECT_EQ(512, q.root->allocated_bytes.load());  // The held slot is still allocated.
  q.branch().ReleaseAll();
  EXPECT_EQ(0, q.root->allocated_bytes.load());
  EXPECT_EQ(0, q.root->quarantine_totals.size_in_bytes.load());
}

TEST(SchedulerLoopQuarantineTest, SlotsAboveTheLargestSizeAreNeverHeld) {
  QuarantineSettings settings = Enabled(1 << 20);
  settings.largest_slot_size = 256;
  QuarantineFixture q{settings};
  size_t index;
  const uintptr_t slot = q.Slot(1000, &index);
  q.branch().Hold(slot, index, 1024);
  EXPECT_EQ(0u, q.branch().entry_count());
  EXPECT_EQ(0, q.root->quarantine_totals.quarantine_miss_count.load());
}

TEST(SchedulerLoopQuarantineTest, ZappedUntilReleased) {
  QuarantineFixture q{Enabled(1 << 20, /*zapping=*/true)};
  size_t index;
  const uintptr_t slot = q.Slot(96, &index);
  q.branch().Hold(slot, index, 96);
  for (int i = 0; i < 96; ++i)
    ASSERT_EQ(0xCD, reinterpret_cast<const uint8_t*>(slot)[i]) << i;
  q.branch().ReleaseAll();
  EXPECT_EQ(0u, q.branch().entry_count());
}

TEST(SchedulerLoopQuarantineTest, OnlyTheOutermostTaskReleases) {
  // A thread-cache index serves one root for the life of the process: every run of this test
  // shares the root, each on a fresh thread and so with fresh caches.
  static SlabwickRoot* const root = [] {
    SlabwickRootOptions options;
    options.with_thread_cache = true;
    options.thread_cache_index = 3;
    options.thread_local_quarantine = Enabled(1 << 20);
    return new SlabwickRoot(options);
  }();
  std::thread thread([] {
    root->Free(root->Allocate(64));  // Creates the thread's cache and branch.
    ThreadCache* cache = ThreadCache::Get(3);
    ASSERT_NE(nullptr, cache);
    SchedulerLoopQuarantineBranch& branch = cache->quarantine_branch();
    ASSERT_TRUE(branch.enabled());
    branch.EnterTask();
    branch.EnterTask();
    for (int i = 0; i < 20; ++i) {
      const uintptr_t slot = reinterpret_cast<uintptr_t>(root->Allocate(1000));
      branch.Hold(slot, root->BucketIndexFor(1000), 1024);
    }
    EXPECT_EQ(20u, branch.entry_count());
    branch.LeaveTaskAndPurge();
    EXPECT_EQ(20u, branch.entry_count());
    branch.LeaveTaskAndPurge();
    EXPECT_EQ(0u, branch.entry_count());
    EXPECT_EQ(0, root->quarantine_totals.count.load());
  });
  thread.join();
  EXPECT_EQ(0, root->allocated_bytes.load());
}

// A block of a backup-ref-counted root that its owner freed while referenced reaches the
// quarantine through its last release, with the quarantine request set. Whether the branch
// holds it or frees it at once, the slot goes back to its span exactly once: the next
// allocation of its size gets it again, and the one after that does not.
TEST(SchedulerLoopQuarantineTest, LastReleaseWithTheRequestFreesTheSlotOnce) {
  QuarantineSettings too_small = Enabled(1 << 20);
  too_small.largest_slot_size = 32;
  const struct {
    const char* name;
    QuarantineSettings settings;
    size_t held;
    int64_t misses;
  } cases[] = {
      {"disabled", QuarantineSettings(), 0, 0},
      {"no capacity", Enabled(0), 0, 1},
      {"slot above the largest size", too_small, 0, 0},
      {"held", Enabled(1 << 20), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlabwickRootOptions options;
    options.brp_enabled = true;
    options.root_quarantine = c.settings;
    SlabwickRoot* root = new SlabwickRoot(options);
    void* keep = root->Allocate(60);  // Keeps the span from emptying.
    const int64_t baseline = root->allocated_bytes.load();
    void* block = root->Allocate(60);  // Slot 64.
    const uintptr_t slot = reinterpret_cast<uintptr_t>(block);
    BrpAcquire(slot);
    RefCountOf(slot, 64)->fetch_or(kRefCountQuarantineRequest);
    root->Free(block);  // Still referenced: stays allocated.
    BrpReleaseAndMaybeFree(slot);
    EXPECT_EQ(c.held, root->root_quarantine.entry_count());
    EXPECT_EQ(c.misses, root->quarantine_totals.quarantine_miss_count.load());
    root->root_quarantine.ReleaseAll();
    EXPECT_EQ(baseline, root->allocated_bytes.load());
    EXPECT_EQ(0u, RefCountOf(slot, 64)->load());
    void* again = root->Allocate(60);
    EXPECT_EQ(block, again);
    void* other = root->Allocate(60);
    EXPECT_NE(block, other);
    root->Free(other);
    root->Free(again);
    root->Free(keep);
  }
}

TEST(SchedulerLoopQuarantineDeathTest, LeavingOutsideATaskCrashes) {
  QuarantineFixture q{Enabled(1000)};
  EXPECT_IMMEDIATE_CRASH(q.branch().LeaveTaskAndPurge());
}

}  // namespace
}  // namespace slabwick
