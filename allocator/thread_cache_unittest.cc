/*
 * Tests the thread cache through one shared root registered at thread-cache index 1, running each
 * scenario on a fresh thread so that it starts without caches. The tests cover batch refills and
 * hit counts, trimming to half the limit, the uncached path for large blocks, and the link and
 * fill pattern written into freed slots. They also cover the per-thread fast table and teardown,
 * the return of slots at thread exit, and statistics. Death tests check crashes on corrupt links
 * and an altered registry marker, matching the records that the crash-record handler prints.
 */
#include "allocator/thread_cache.h"

#include <string.h>

#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "allocator/freelist.h"
#include "allocator/slabwick_root.h"
#include "allocator/statistics.h"
#include "allocator/testing/crash_records.h"
#include "testing/immediate_crash_death_test.h"

namespace slabwick {
namespace {

// Four roots per process can have thread caches: the tests share one (index 1).
SlabwickRoot* CachedRoot() {
  // Index 1 leaves index 0, the default root's, to the process. The root is made once and shared
  // by every test in a process.
  static SlabwickRoot* root = [] {
    SlabwickRootOptions options;
    options.with_thread_cache = true;
    options.thread_cache_index = 1;
    return new SlabwickRoot(options);
  }();
  return root;
}

// Runs `body` on a fresh thread (a fresh set of caches) and waits for it.
template <typename Body>
void OnNewThread(Body body) {
  std::thread thread(body);
  thread.join();
}

// Counts fills from a root whose bucket has no span yet.
void CheckFillsInBatchesAndThenHits() {
  SlabwickRoot* root = CachedRoot();
  OnNewThread([root] {
    std::vector<void*> blocks;
    blocks.push_back(root->Allocate(100));  // No span yet: the fill finds nothing.
    ThreadCache* cache = ThreadCache::Get(1);
    ASSERT_NE(nullptr, cache);
    // Worked example: 100 bytes fall in the 112-byte bucket, whose limit of 128 gives a batch of
    // 128 / 8 = 16 slots. One is handed out, leaving 15 cached, which is 15 * 112 = 1680 bytes.
    blocks.push_back(root->Allocate(100));  // The fill takes 16 slots of 112 bytes.
    const size_t index = root->BucketIndexFor(100);
    EXPECT_EQ(112u, cache->bucket(index).slot_size);
    EXPECT_EQ(15u, cache->bucket(index).count);
    EXPECT_EQ(15u * 112u, cache->cached_bytes());
    for (int i = 0; i < 15; ++i)
      blocks.push_back(root->Allocate(100));
    // Two allocations missed on an empty bucket, the first with nothing to fill from; the 15 that
    // followed all hit.
    EXPECT_EQ(17u, cache->counters().alloc_count);
    EXPECT_EQ(15u, cache->counters().alloc_hits);
    EXPECT_EQ(2u, cache->counters().alloc_misses);
    EXPECT_EQ(2u, cache->counters().alloc_miss_empty);
    EXPECT_EQ(0u, cache->bucket(index).count);
    for (void* block : blocks)
      root->Free(block);
    // 17 frees stay under the limit of 128, so none is trimmed.
    EXPECT_EQ(17u, cache->bucket(index).count);
  });
}

// The root of the process keeps the spans of every earlier test (and earlier run of this
// one), so the test runs in a child process of its own, whose root is new.
TEST(ThreadCacheTest, FillsInBatchesAndThenHits) {
  // The parent sees only the child's exit code, so the child reports its own test failures through
  // it.
  EXPECT_EXIT(
      {
        CheckFillsInBatchesAndThenHits();
        ::ExitProcess(::testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ThreadCacheTest, OverflowingBucketIsTrimmedToHalfItsLimit) {
  SlabwickRoot* root = CachedRoot();
  OnNewThread([root] {
    std::vector<void*> blocks;
    for (int i = 0; i < 200; ++i)
      blocks.push_back(root->Allocate(16));
    ThreadCache* cache = ThreadCache::Get(1);
    // Emptying the bucket first makes the counts below start from zero.
    cache->ReturnAllBuckets();
    for (int i = 0; i < 128; ++i)
      root->Free(blocks[i]);
    EXPECT_EQ(128u, cache->bucket(0).count);
    root->Free(blocks[128]);  // The 129th passes the limit of 128.
    EXPECT_EQ(64u, cache->bucket(0).count);
    for (int i = 129; i < 200; ++i)
      root->Free(blocks[i]);
    // Cached slots are still allocated as far as the root knows.
    const int64_t before = root->allocated_bytes.load();
    ThreadCache::PurgeCallingThread();
    EXPECT_EQ(0u, cache->cached_bytes());
    // Purging hands the slots to their spans, which lowers the root's allocated bytes.
    EXPECT_LT(root->allocated_bytes.load(), before);
  });
}

TEST(ThreadCacheTest, LargeBlocksAreNeverCached) {
  SlabwickRoot* root = CachedRoot();
  OnNewThread([root] {
    // 600 bytes lie above the largest cached bucket (512), so both the allocation and the free
    // miss the cache.
    void* block = root->Allocate(600);
    ThreadCache* cache = ThreadCache::Get(1);
    ASSERT_NE(nullptr, cache);
    root->Free(block);
    EXPECT_EQ(1u, cache->counters().free_count);
    EXPECT_EQ(1u, cache->counters().free_miss_too_large);
    EXPECT_EQ(0u, cache->counters().free_hits);
    EXPECT_EQ(1u, cache->counters().alloc_miss_too_large);
    // Put returns before counting the free, so this count comes from the root's uncached path.
    EXPECT_EQ(1u, cache->thread_free_count());
  });
}

TEST(ThreadCacheTest, FreedSlotsCarryTheLinkAndThePattern) {
  SlabwickRoot* root = CachedRoot();
  OnNewThread([root] {
    // Aligned to 128, the slot starts on a 64-byte boundary, so FillFreed writes four 16-byte
    // units (words 0 to 7). The link and shadow then replace words 0 and 1.
    uint64_t* block = static_cast<uint64_t*>(root->AllocateAligned(64, 128, false));
    root->Free(block);
    EXPECT_EQ(~block[0], block[1]);
    for (int i = 2; i < 8; ++i)
      EXPECT_EQ(0xBADBAD00BADBAD00ull, block[i]) << i;
    EXPECT_NE(0xBADBAD00BADBAD00ull, block[8]);  // The fill stops at 64 bytes.
  });
}

TEST(ThreadCacheTest, FastTableIsTheThreadsOwn) {
  SlabwickRoot* root = CachedRoot();
  uintptr_t* tables[2] = {};
  uintptr_t entries[2] = {};
  for (int t = 0; t < 2; ++t) {
    OnNewThread([&, t] {
      uintptr_t* table = ThreadCacheFastTable();
      tables[t] = table;
      // A new thread starts with no cache at any index.
      for (size_t k = 0; k < kMaxThreadCacheIndex; ++k)
        EXPECT_EQ(kNoThreadCache, table[k]) << k;
      root->Free(root->Allocate(32));
      // Keeps the cache's address for the checks made after the thread ends.
      entries[t] = table[1];
      EXPECT_EQ(reinterpret_cast<uintptr_t>(ThreadCache::Get(1)), table[1]);
      EXPECT_EQ(root, ThreadCache::Get(1)->root());
      EXPECT_EQ(kNoThreadCache, table[0]);
      DestroyThreadCachesOfCallingThread();
      EXPECT_EQ(kThreadCachesTornDown, table[0]);
      EXPECT_EQ(kNoThreadCache, table[1]);
    });
  }
  // Both threads' tables and caches lived apart from this thread's.
  EXPECT_NE(nullptr, tables[0]);
  EXPECT_NE(ThreadCacheFastTable(), tables[0]);
  EXPECT_NE(ThreadCacheFastTable(), tables[1]);
  EXPECT_GT(entries[0], kThreadCachesTornDown);
  EXPECT_GT(entries[1], kThreadCachesTornDown);
  // Tearing down the other threads leaves this thread's entry 0 untouched.
  EXPECT_NE(ThreadCacheFastTable()[0], kThreadCachesTornDown);
}

TEST(ThreadCacheTest, NoCacheAfterTheThreadWasTornDown) {
  SlabwickRoot* root = CachedRoot();
  OnNewThread([root] {
    root->Free(root->Allocate(32));
    ASSERT_NE(nullptr, ThreadCache::Get(1));
    DestroyThreadCachesOfCallingThread();
    EXPECT_TRUE(ThreadCache::TornDown());
    // The root still serves the block, without a cache.
    void* block = root->Allocate(32);
    EXPECT_NE(nullptr, block);
    EXPECT_EQ(nullptr, ThreadCache::Get(1));
    // Create returns null once the thread's TLS value marks it as torn down.
    EXPECT_EQ(nullptr, root->TryCreateThreadCache());
    root->Free(block);
  });
}

TEST(ThreadCacheTest, ThreadExitReturnsTheCachedSlots) {
  SlabwickRoot* root = CachedRoot();
  int64_t during = 0;
  const int64_t before = root->allocated_bytes.load();
  // The thread's exit runs the TLS callback, which returns the cached slots and lowers the
  // allocated bytes again.
  OnNewThread([&] {
    for (int i = 0; i < 50; ++i)
      root->Free(root->Allocate(48));
    during = root->allocated_bytes.load();
  });
  EXPECT_GT(during, before);                        // Slots sat in the thread's cache...
  EXPECT_EQ(before, root->allocated_bytes.load());  // ...until the thread ended.
}

TEST(ThreadCacheTest, StatisticsCountEveryThreadsCaches) {
  SlabwickRoot* root = CachedRoot();
  OnNewThread([root] {
    void* block = root->Allocate(64);
    root->Free(block);
    ThreadCacheStats mine;
    ThreadCache::DumpStats(true, &mine, 1);
    EXPECT_EQ(1u, mine.counters.free_count);
    ThreadCacheStats all;
    ThreadCache::DumpStats(false, &all, 1);
    // The all-threads sum walks every registered cache, this thread's included.
    EXPECT_GE(all.counters.free_count, mine.counters.free_count);
    EXPECT_GE(all.metadata_bytes, sizeof(ThreadCache));
  });
}

TEST(ThreadCacheDeathTest, DoubleFreeOfACachedSlotIsFoundInTheCache) {
  // a was freed first, so it sits one link behind b at the head of the cache, which the expected
  // record entrypos=0x1 matches.
  EXPECT_EXIT(
      {
        testing_support::InstallCrashRecordPrinter();
        SlabwickRoot* root = CachedRoot();
        void* a = root->Allocate(32);
        void* b = root->Allocate(32);
        root->Free(a);
        root->Free(b);
        DiagnoseDoubleFree(7, reinterpret_cast<uintptr_t>(a),
                           SlotSpanOf(reinterpret_cast<uintptr_t>(a), root->metadata_offset()));
      },
      testing::ExitedWithCode(3), "records: entrypos=0x1 refcount=0x7 .*crash=80000003");
}

TEST(ThreadCacheDeathTest, CorruptCachedLinkCrashesWithTheWords) {
  // Flipping a bit of b's shadow word makes the next Allocate crash, since it takes b from the
  // head and decodes its link. The crash records both words and the slot size of 32.
  EXPECT_EXIT(
      {
        testing_support::InstallCrashRecordPrinter();
        SlabwickRoot* root = CachedRoot();
        char* a = static_cast<char*>(root->Allocate(32));
        char* b = static_cast<char*>(root->Allocate(32));
        root->Free(a);
        root->Free(b);
        b[8] ^= 1;  // The shadow no longer matches.
        root->Allocate(32);
        root->Allocate(32);
      },
      testing::ExitedWithCode(3), "slotsize=0x20 .*first=0x\\w+ second=0x\\w+ .*crash=80000003");
}

TEST(ThreadCacheDeathTest, AlteredRegistryMarkerCrashesCacheCreation) {
  // Create checks the marker before anything else, so the thread crashes at once.
  EXPECT_IMMEDIATE_CRASH({
    SlabwickRoot* root = CachedRoot();
    *ThreadCacheRegistryMarkerForTesting() ^= 1;
    std::thread thread([root] { ThreadCache::Create(root, 1); });
    thread.join();
  });
}

}  // namespace
}  // namespace slabwick
