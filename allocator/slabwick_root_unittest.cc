/*
 * Exercises bucket geometry and a root's behaviour on Windows: size-to-bucket mapping, span
 * lengths, commit and reservation accounting seen through VirtualQuery, reallocation, direct maps,
 * aligned allocation, the empty-span ring and its dirty-byte trimming, zeroing and sized frees,
 * and freelist corruption checks. Every test builds its own root through NewRoot and never
 * destroys it. Commit failures are injected by installing FailingSlotCommitApi through
 * ScopedPageAllocatorApiForTesting, and death tests install a crash-record printer so the expected
 * output is matched against the records printed before the process exits with code 3.
 */
#include "allocator/slabwick_root.h"

#include <string.h>

#include <vector>

#include "gtest/gtest.h"

#include "allocator/freelist.h"
#include "allocator/testing/crash_records.h"
#include "testing/immediate_crash_death_test.h"

namespace slabwick {
namespace {

using testing_support::InstallCrashRecordPrinter;

// A fresh root of its own per test (roots are never destroyed).
SlabwickRoot* NewRoot(SlabwickRootOptions options = {}) {
  return new SlabwickRoot(options);
}

// Returns MEM_COMMIT, MEM_RESERVE or MEM_FREE for the region holding the address, which is how the
// tests see pages committed or decommitted.
DWORD StateOf(const void* address) {
  MEMORY_BASIC_INFORMATION info = {};
  ::VirtualQuery(address, &info, sizeof(info));
  return info.State;
}

TEST(BucketTest, SlotSizes) {
  EXPECT_EQ(16u, BucketSlotSize(0));
  EXPECT_EQ(256u, BucketSlotSize(15));
  // From index 16 sizes run eight per power of two: index 16 gives v = 73 and (1 | 8) << 5 = 288;
  // index 110 gives v = 167 and (7 | 8) << 16 = 983040.
  const uint32_t expected[] = {288, 320, 352, 384, 416, 448, 480, 512, 576, 640};
  for (size_t i = 0; i < 10; ++i)
    EXPECT_EQ(expected[i], BucketSlotSize(16 + i));
  EXPECT_EQ(983040u, BucketSlotSize(110));
  for (size_t i = 1; i < kNumBuckets; ++i)
    EXPECT_LT(BucketSlotSize(i - 1), BucketSlotSize(i));
}

TEST(BucketTest, SizeToBucketIndex) {
  struct Case {
    size_t adjusted;
    uint8_t distribution;
    size_t index;
  } cases[] = {
      {1, 0, 0},    {16, 0, 0},       {17, 0, 1},       {256, 0, 15},     {256, 1, 15},
      {257, 1, 16}, {257, 0, 17},     {512, 0, 23},     {512, 1, 23},     {513, 0, 25},
      {513, 1, 24}, {983040, 0, 110}, {983040, 1, 110}, {983041, 0, 111}, {SIZE_MAX, 0, 111},
  };
  // 513 has high 9, three 0 and rest 1, index 24, which distribution 0 makes odd as 25; 983041
  // rounds past 110 and lands on 111, the direct-map bucket.
  for (const Case& c : cases) {
    EXPECT_EQ(c.index, SlabwickRoot::BucketIndexForAdjusted(c.adjusted, c.distribution))
        << c.adjusted << " " << int{c.distribution};
  }
  // Every size lands in a bucket at least as large.
  for (size_t size = 1; size <= 983040; size += 97) {
    const size_t index = SlabwickRoot::BucketIndexForAdjusted(size, 0);
    ASSERT_GE(BucketSlotSize(index), size);
  }
}

// 80-byte slots pick 15 pages: 61440 bytes hold 768 slots exactly and leave one system page of the
// last partition page, ratio 8/61440, below 16 pages' 16/65536. 983040 takes the large path,
// 983040 / 4096 = 240.
TEST(BucketTest, SpanPageCounts) {
  struct Case {
    uint32_t slot_size;
    uint32_t pages;
  } cases[] = {{16, 4}, {48, 12}, {80, 15}, {288, 9}, {40960, 10}, {983040, 240}};
  for (const Case& c : cases)
    EXPECT_EQ(c.pages, ChooseSpanPageCount(c.slot_size)) << c.slot_size;
}

// 40960 bytes fill 10 pages with one slot, above 32 KiB and at least 5 pages; 4096-byte slots get
// 4 pages and 4 slots, so no raw size is kept.
TEST(BucketTest, RawSizeIsKeptForSingleSlotSpans) {
  SlabwickBucket bucket;
  bucket.Init(40960);
  EXPECT_TRUE(bucket.keeps_raw_size);
  EXPECT_EQ(1u, bucket.slots_per_span());
  bucket.Init(983040);
  EXPECT_TRUE(bucket.keeps_raw_size);
  bucket.Init(4096);
  EXPECT_FALSE(bucket.keeps_raw_size);
}

// With no extras, size 0 becomes adjusted size 1 and index (1 - 1) / 16 = 0, a 16-byte slot.
TEST(SlabwickRootTest, ZeroBytesUseTheSmallestBucket) {
  SlabwickRoot* root = NewRoot();
  void* a = root->Allocate(0);
  void* b = root->Allocate(0);
  ASSERT_NE(nullptr, a);
  EXPECT_NE(a, b);
  EXPECT_EQ(16u, SlabwickRoot::UsableSize(a));
  EXPECT_TRUE(IsInRegularPool(reinterpret_cast<uintptr_t>(a)));
  root->Free(a);
  root->Free(b);
}

TEST(SlabwickRootTest, FirstAllocationCommitsOneMetadataPageAndTheFirstSlotsPages) {
  SlabwickRoot* root = NewRoot();
  EXPECT_EQ(0, root->committed_bytes.load());
  char* a = static_cast<char*>(root->Allocate(16));
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(int64_t{kSuperPageSize}, root->super_page_bytes.load());
  // Only the first system page of slots counts; the metadata page is committed too but is not in
  // committed_bytes.
  EXPECT_EQ(4096, root->committed_bytes.load());
  EXPECT_EQ(16, root->allocated_bytes.load());
  const uintptr_t address = reinterpret_cast<uintptr_t>(a);
  // Partition page 1 of a fresh super page.
  EXPECT_EQ(kPartitionPageSize, address % kSuperPageSize);
  EXPECT_EQ(
      static_cast<DWORD>(MEM_COMMIT),
      StateOf(reinterpret_cast<void*>((address & kSuperPageBaseMask) + root->metadata_offset())));
  EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), StateOf(a + 4096));
  // The rest of the committed page is chained in address order.
  char* b = static_cast<char*>(root->Allocate(16));
  EXPECT_EQ(a + 16, b);
  SlotSpanMetadata* span = SlotSpanOf(address, root->metadata_offset());
  EXPECT_EQ(2u, span->allocated());
  // That page provided 4096 / 16 = 256 slots, leaving 768 of the span's 1024 unprovisioned.
  EXPECT_EQ(1024u - 256u, span->unprovisioned());
  EXPECT_EQ(root, span->Root());
  root->Free(b);
  root->Free(a);
  EXPECT_EQ(0, root->allocated_bytes.load());
  // The maximum keeps the two-block peak of 32 bytes after both frees.
  EXPECT_EQ(32, root->max_allocated_bytes.load());
}

TEST(SlabwickRootTest, AddressesLeadBackToTheirSpan) {
  SlabwickRoot* root = NewRoot();
  // 288-byte slots: 9 system pages, a span of three partition pages.
  std::vector<char*> blocks;
  for (int i = 0; i < 100; ++i)
    blocks.push_back(static_cast<char*>(root->Allocate(288)));
  const uintptr_t first = reinterpret_cast<uintptr_t>(blocks[0]);
  SlotSpanMetadata* span = SlotSpanOf(first, root->metadata_offset());
  EXPECT_EQ(first, span->SpanStart(root->metadata_offset()));
  // 36864 / 288 = 128 slots hold all 100 blocks in one span; an address in its third partition
  // page carries distance 2, so SlotSpanOf steps back two 32-byte entries to the span's metadata.
  const uintptr_t third_page = first + 2 * kPartitionPageSize + 5000;
  const SlotSpanMetadata* entry =
      reinterpret_cast<SlotSpanMetadata*>(MetadataEntryOf(third_page, root->metadata_offset()));
  EXPECT_EQ(2, entry->page_info & kPageInfoDistanceMask);
  EXPECT_EQ(span, SlotSpanOf(third_page, root->metadata_offset()));
  for (char* block : blocks)
    root->Free(block);
}

TEST(SlabwickRootTest, ReallocWithinTheSlotStaysAndOtherwiseMoves) {
  SlabwickRoot* root = NewRoot();
  char* block = static_cast<char*>(root->Allocate(100));  // Slot 112.
  memset(block, 0x5A, 112);
  // 100 bytes map to index 6, a 112-byte slot, so 110 fits in place; 1000 needs a larger bucket
  // and moves, keeping the first 112 bytes. Reallocating to 0 returns null and frees, bringing
  // allocated_bytes back to 0.
  EXPECT_EQ(block, root->Reallocate(block, 110, false));
  char* moved = static_cast<char*>(root->Reallocate(block, 1000, false));
  ASSERT_NE(block, moved);
  for (int i = 0; i < 112; ++i)
    ASSERT_EQ(0x5A, moved[i]) << i;
  EXPECT_EQ(nullptr, root->Reallocate(moved, 0, false));
  EXPECT_EQ(0, root->allocated_bytes.load());
}

TEST(SlabwickRootTest, DirectMapReservationSizes) {
  SlabwickRoot* root = NewRoot();
  // 2 MiB minus 32 KiB leaves room for partition page 0 and the trailing guard page, so it fits
  // one super-page reservation and starts at partition page 1; one byte more takes a
  // three-super-page reservation. The larger block reports its requested size as usable, and
  // freeing both releases every reservation and empties direct_maps.
  void* fits = root->Allocate(kSuperPageSize - 32 * 1024);
  EXPECT_EQ(int64_t{kSuperPageSize}, root->direct_mapped_bytes.load());
  void* spills = root->Allocate(kSuperPageSize - 32 * 1024 + 1);
  EXPECT_EQ(int64_t{3 * kSuperPageSize}, root->direct_mapped_bytes.load());
  EXPECT_EQ(kSuperPageSize - 32 * 1024 + 1, SlabwickRoot::UsableSize(spills));
  EXPECT_EQ(kPartitionPageSize, reinterpret_cast<uintptr_t>(fits) % kSuperPageSize);
  root->Free(fits);
  root->Free(spills);
  EXPECT_EQ(0, root->direct_mapped_bytes.load());
  EXPECT_EQ(0, root->committed_bytes.load());
  EXPECT_EQ(nullptr, root->direct_maps);
}

TEST(SlabwickRootTest, DirectMapShrinksInPlaceUnlessFarBelowItsReservation) {
  SlabwickRoot* root = NewRoot();
  const size_t mib = 1 << 20;
  char* block = static_cast<char*>(root->Allocate(10 * mib));
  memset(block, 1, 10 * mib);
  EXPECT_EQ(int64_t(10 * mib), root->committed_bytes.load());
  // Shrinking 10 MiB to 9 MiB keeps the address and decommits the last MiB, which VirtualQuery
  // then reports as reserved; shrinking to 7 MiB moves to a new block with the contents kept.
  EXPECT_EQ(block, root->Reallocate(block, 9 * mib, false));
  EXPECT_EQ(int64_t(9 * mib), root->committed_bytes.load());
  EXPECT_EQ(9 * mib, SlabwickRoot::UsableSize(block));
  EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), StateOf(block + 9 * mib));
  char* moved = static_cast<char*>(root->Reallocate(block, 7 * mib, false));
  EXPECT_NE(block, moved);
  EXPECT_EQ(1, moved[7 * mib - 1]);
  root->Free(moved);
}

TEST(SlabwickRootTest, AlignedAllocations) {
  SlabwickRoot* root = NewRoot();
  void* page = root->AllocateAligned(4096, 64, false);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(page) % 4096);
  // A 64-byte request aligned to 4096 lands in a 4096-byte slot.
  EXPECT_EQ(4096u, SlabwickRoot::UsableSize(page));
  for (size_t alignment : {size_t{32}, size_t{256}, size_t{32768}, size_t{1} << 20}) {
    void* block = root->AllocateAligned(alignment, 100, false);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % alignment) << alignment;
    root->Free(block);
  }
  root->Free(page);
}

// An allocation aligned above a partition page gets a span of its own; the bucket's earlier
// span, barely used, must keep serving: the next allocations fill both spans before a third
// is provisioned.
TEST(SlabwickRootTest, HighlyAlignedSpanJoinsTheActiveListWithoutHidingOlderSpans) {
  SlabwickRoot* root = NewRoot();
  void* first = root->Allocate(64);
  SlotSpanMetadata* first_span =
      SlotSpanOf(reinterpret_cast<uintptr_t>(first), root->metadata_offset());
  void* aligned = root->AllocateAligned(32768, 64, false);
  ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(aligned) % 32768);
  SlotSpanMetadata* aligned_span =
      SlotSpanOf(reinterpret_cast<uintptr_t>(aligned), root->metadata_offset());
  ASSERT_NE(first_span, aligned_span);
  ASSERT_EQ(first_span->bucket, aligned_span->bucket);
  const uint32_t slots = first_span->bucket->slots_per_span();
  ASSERT_GT(slots, 2u);
  std::vector<void*> blocks;
  size_t outside = 0;
  // One slot of each span is already taken, so 2 * (slots - 1) allocations exactly fill both spans
  // when neither is passed over.
  for (uint32_t i = 0; i < 2 * (slots - 1); ++i) {
    blocks.push_back(root->Allocate(64));
    SlotSpanMetadata* span =
        SlotSpanOf(reinterpret_cast<uintptr_t>(blocks.back()), root->metadata_offset());
    outside += span != first_span && span != aligned_span;
  }
  EXPECT_EQ(0u, outside);
  EXPECT_EQ(slots, first_span->allocated());
  EXPECT_EQ(slots, aligned_span->allocated());
  for (void* block : blocks)
    root->Free(block);
  root->Free(aligned);
  root->Free(first);
}

TEST(SlabwickRootDeathTest, BadAlignmentsCrash) {
  SlabwickRoot* root = NewRoot();
  // Alignment 3 is not a power of two, and 0 and 2 MiB also crash; the last two crash even with
  // return_null set.
  EXPECT_IMMEDIATE_CRASH(root->AllocateAligned(3, 64, false));
  EXPECT_IMMEDIATE_CRASH(root->AllocateAligned(0, 64, true));
  EXPECT_IMMEDIATE_CRASH(root->AllocateAligned(2 << 20, 64, true));
}

// Allocates `count` single-slot spans of 40 KiB slots.
std::vector<void*> AllocateSpans(SlabwickRoot* root, int count) {
  // 40000 bytes map to index 73, slot size 10 << 12 = 40960, ten pages holding one slot each.
  std::vector<void*> blocks;
  for (int i = 0; i < count; ++i)
    blocks.push_back(root->Allocate(40000));
  return blocks;
}

TEST(SlabwickRootTest, RingOfSixteenEmptySpans) {
  SlabwickRoot* root = NewRoot();
  // Plenty of other committed memory keeps the dirty-bytes limit out of the way.
  void* ballast = root->Allocate(8 << 20);
  // Committed memory is about 8 MiB plus 17 spans, an eighth of it over 1 MiB, well above 16 *
  // 40960 = 655360 dirty bytes; the ring's active size of 16 makes the 17th freed span evict and
  // decommit the first.
  std::vector<void*> blocks = AllocateSpans(root, 17);
  for (void* block : blocks)
    root->Free(block);
  // The 17th empty span took the ring entry of the first, which was decommitted.
  EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), StateOf(blocks[0]));
  for (int i = 1; i < 17; ++i)
    EXPECT_EQ(static_cast<DWORD>(MEM_COMMIT), StateOf(blocks[i])) << i;
  EXPECT_EQ(16 * 40960, root->empty_dirty_bytes);
  // Reusing them takes committed empty spans first, then decommitted ones.
  std::vector<void*> again = AllocateSpans(root, 17);
  for (void* block : again)
    memset(block, 3, 40000);
  // The 17 allocations reuse the 16 committed empty spans and the decommitted one, so no dirty
  // empty bytes remain.
  EXPECT_EQ(0, root->empty_dirty_bytes);
  root->DecommitAllRingSpans();
  for (void* block : again)
    root->Free(block);
  root->Free(ballast);
}

TEST(SlabwickRootTest, DirtyEmptySpansAreTrimmedToAnEighthOfCommittedMemory) {
  SlabwickRoot* root = NewRoot();
  // 16 MiB of other committed memory: an eighth of the total is about 2.5 MiB.
  void* ballast = root->Allocate(16 << 20);
  std::vector<void*> blocks;
  // 921600 bytes give high 19, three 6 and rest 1, index 110, whose slot is 983040 bytes.
  for (int i = 0; i < 4; ++i)
    blocks.push_back(root->Allocate(900 * 1024));  // 960 KiB slots, one per span.
  constexpr int64_t kSpan = 960 * 1024;
  root->Free(blocks[0]);
  root->Free(blocks[1]);
  EXPECT_EQ(2 * kSpan, root->empty_dirty_bytes);
  // The third crosses the eighth: the ring is trimmed to half its dirty bytes, oldest first.
  root->Free(blocks[2]);
  // Committed is 16 MiB plus four spans, 20709376 bytes, an eighth being 2588672: two empty spans
  // (1966080) fit, three (2949120) do not. Trimming to half, 1474560, decommits blocks[0] and then
  // blocks[1], leaving 983040.
  EXPECT_EQ(kSpan, root->empty_dirty_bytes);
  EXPECT_EQ(static_cast<int64_t>(16 << 20) + 2 * kSpan, root->committed_bytes.load());
  EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), StateOf(blocks[0]));
  EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), StateOf(blocks[1]));
  EXPECT_EQ(static_cast<DWORD>(MEM_COMMIT), StateOf(blocks[2]));
  root->Free(blocks[3]);
  root->Free(ballast);
}

// The ring keeps empty spans while their dirty bytes are at most an eighth of the root's
// committed memory, whatever the root's size: a lone empty span of a small root is
// decommitted at once, and eight 40 KiB spans may keep exactly one of them dirty.
TEST(SlabwickRootTest, SmallRootKeepsEmptySpansUpToAnEighthOfItsCommittedMemory) {
  constexpr int64_t kSpan = 40960;  // One 40,000-byte block per span.
  // 40960 dirty bytes exceed an eighth of the 40960 committed, so the span is decommitted as soon
  // as it empties.
  SlabwickRoot* lone = NewRoot();
  void* block = lone->Allocate(40000);
  lone->Free(block);
  EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), StateOf(block));
  EXPECT_EQ(0, lone->empty_dirty_bytes);
  EXPECT_EQ(0, lone->committed_bytes.load());

  // Eight spans commit 327680 bytes, an eighth being 40960, so one empty span fits; the second
  // free makes 81920, and trimming to half decommits only the oldest.
  SlabwickRoot* root = NewRoot();
  std::vector<void*> blocks = AllocateSpans(root, 8);
  EXPECT_EQ(8 * kSpan, root->committed_bytes.load());
  root->Free(blocks[0]);  // Exactly an eighth: kept.
  EXPECT_EQ(static_cast<DWORD>(MEM_COMMIT), StateOf(blocks[0]));
  EXPECT_EQ(kSpan, root->empty_dirty_bytes);
  root->Free(blocks[1]);  // Past the eighth: the oldest goes.
  EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), StateOf(blocks[0]));
  EXPECT_EQ(static_cast<DWORD>(MEM_COMMIT), StateOf(blocks[1]));
  EXPECT_EQ(kSpan, root->empty_dirty_bytes);
  EXPECT_EQ(7 * kSpan, root->committed_bytes.load());
  for (size_t i = 2; i < blocks.size(); ++i)
    root->Free(blocks[i]);
}

TEST(SlabwickRootTest, FullSpansLeaveAndRejoinTheActiveList) {
  SlabwickRoot* root = NewRoot();
  // 16-byte slots: 1,024 per span.
  std::vector<void*> blocks;
  // The 1025th block needs a second span and marks the first full; freeing one of its slots
  // returns it to the active list, and the next allocation takes that freed slot before any of the
  // second span's.
  for (int i = 0; i < 1025; ++i)
    blocks.push_back(root->Allocate(16));
  SlabwickBucket* bucket = root->bucket(0);
  EXPECT_EQ(1u, bucket->full_spans());
  root->Free(blocks[3]);
  EXPECT_EQ(0u, bucket->full_spans());
  EXPECT_EQ(blocks[3], root->Allocate(16));
  for (void* block : blocks)
    root->Free(block);
}

TEST(SlabwickRootTest, FreedSlotsAreZeroedWhenAsked) {
  SlabwickRootOptions options;
  options.zero_freed_slots = true;
  SlabwickRoot* root = NewRoot(options);
  // a keeps the span non-empty, so freeing b does not decommit the page whose bytes are then read.
  char* a = static_cast<char*>(root->Allocate(64));
  char* b = static_cast<char*>(root->Allocate(64));
  memset(b, 0xFF, 64);
  root->Free(b);
  for (int i = 16; i < 64; ++i)  // The first 16 bytes hold the freelist entry.
    ASSERT_EQ(0, b[i]) << i;
  root->Free(a);
}

TEST(SlabwickRootTest, SizedFreeChecksTheBucket) {
  SlabwickRootOptions options;
  options.sized_free = true;
  SlabwickRoot* root = NewRoot(options);
  void* block = root->Allocate(100);
  // 97 and 100 both map to index 6, 112-byte slots; 1000 maps to the 1024-byte bucket, and
  // check_sized_free defaults to true, so the mismatch crashes.
  root->FreeWithSize(block, 97);  // Same bucket: fine.
  block = root->Allocate(100);
  EXPECT_IMMEDIATE_CRASH(root->FreeWithSize(block, 1000));
  root->FreeWithSize(block, 100);
}

// Fails every commit of slot pages; reservations and metadata commits are real.
class FailingSlotCommitApi final : public PageAllocatorApi {
 public:
  void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protection) override {
    // Metadata pages sit at the pool address plus the metadata offset and PoolOf gives kNoPool for
    // them, so only commits of slot pages fail.
    if (type == MEM_COMMIT && PoolOf(reinterpret_cast<uintptr_t>(address)) != kNoPool)
      return nullptr;
    return ::VirtualAlloc(address, size, type, protection);
  }
  BOOL VirtualFree(void* address, size_t size, DWORD type) override {
    return ::VirtualFree(address, size, type);
  }
  DWORD GetLastError() override { return ERROR_COMMITMENT_LIMIT; }
  // Sleep returns at once, so a caller that waits between attempts is not delayed.
  void Sleep(DWORD) override {}
};

TEST(SlabwickRootTest, FailedCommitWithReturnNullChangesNoStatistics) {
  SlabwickRoot* root = NewRoot();
  void* primer = root->Allocate(16);  // The super page and its metadata exist.
  const int64_t committed = root->committed_bytes.load();
  const int64_t allocated = root->allocated_bytes.load();
  const int64_t direct = root->direct_mapped_bytes.load();
  {
    FailingSlotCommitApi api;
    ScopedPageAllocatorApiForTesting scoped(&api);
    // The 1024-byte bucket needs a new span and the 5 MiB request a direct map, both failing to
    // commit; with kAllocReturnNull each returns null and leaves every statistic unchanged.
    EXPECT_EQ(nullptr, root->Allocate(1000, kAllocNoHooks | kAllocReturnNull));
    EXPECT_EQ(nullptr, root->Allocate(5 << 20, kAllocNoHooks | kAllocReturnNull));
  }
  EXPECT_EQ(committed, root->committed_bytes.load());
  EXPECT_EQ(allocated, root->allocated_bytes.load());
  EXPECT_EQ(direct, root->direct_mapped_bytes.load());
  // Once commits work again the same requests succeed.
  void* block = root->Allocate(1000);
  void* large = root->Allocate(5 << 20);
  root->Free(block);
  root->Free(large);
  root->Free(primer);
}

TEST(SlabwickRootTest, HugeRequestWithReturnNullGivesNullAndChangesNothing) {
  SlabwickRoot* root = NewRoot();
  // 3 GiB exceeds kMaxDirectMapped, so the request fails before anything is reserved or counted.
  EXPECT_EQ(nullptr, root->Allocate(size_t{3} << 30, kAllocNoHooks | kAllocReturnNull));
  EXPECT_EQ(0, root->committed_bytes.load());
  EXPECT_EQ(0, root->direct_mapped_bytes.load());
  EXPECT_EQ(0, root->allocated_bytes.load());
}

TEST(SlabwickRootDeathTest, HugeRequestEndsTheProcessAsOutOfMemoryWithItsSize) {
  // The record carries the requested size, 3 << 30 = 0xc0000000.
  EXPECT_EXIT(
      {
        InstallCrashRecordPrinter();
        NewRoot()->Allocate(size_t{3} << 30);
      },
      testing::ExitedWithCode(3), "size=0xc0000000 .*crash=e0000008");
}

TEST(SlabwickRootDeathTest, FailedCommitReportsTheSlotSize) {
  // The record names the slot size, 0x400 for 1024, not the 1000 bytes requested.
  EXPECT_EXIT(
      {
        InstallCrashRecordPrinter();
        SlabwickRoot* root = NewRoot();
        root->Allocate(16);
        FailingSlotCommitApi api;
        ScopedPageAllocatorApiForTesting scoped(&api);
        root->Allocate(1000);  // Slot size 1,024.
      },
      testing::ExitedWithCode(3), " size=0x400 .*crash=e0000008");
}

// Freelist integrity ----------------------------------------------------------------------

TEST(FreelistDeathTest, OverwrittenLinkCrashesWithTheValueAndSlotSize) {
  // The forged link encodes a + 64 but leaves the shadow as it was, so an allocation that follows
  // it finds the pair disagreeing and records both values with slot size 0x20.
  EXPECT_EXIT(
      {
        InstallCrashRecordPrinter();
        SlabwickRoot* root = NewRoot();
        char* a = static_cast<char*>(root->Allocate(32));
        char* b = static_cast<char*>(root->Allocate(32));
        root->Allocate(32);  // Keeps the span from emptying.
        root->Free(a);
        root->Free(b);  // b is the head and links to a.
        // A use after free writes a plausible link without fixing the shadow.
        const uint64_t forged = EncodeFreelistLink(reinterpret_cast<uintptr_t>(a) + 64);
        memcpy(b, &forged, sizeof(forged));
        fprintf(stderr, "forged=0x%llx\n", static_cast<unsigned long long>(forged));
        root->Allocate(32);
        root->Allocate(32);
      },
      testing::ExitedWithCode(3), "slotsize=0x20 .*first=0x\\w+ second=0x\\w+ .*crash=80000003");
}

TEST(FreelistDeathTest, LinkIntoPartitionPageZeroCrashesEvenWithAMatchingShadow) {
  // Link and shadow agree here, yet the target lies in partition page 0, which holds no slots, so
  // following it still crashes.
  EXPECT_EXIT(
      {
        InstallCrashRecordPrinter();
        SlabwickRoot* root = NewRoot();
        char* a = static_cast<char*>(root->Allocate(32));
        char* b = static_cast<char*>(root->Allocate(32));
        root->Allocate(32);  // Keeps the span from emptying.
        root->Free(a);
        root->Free(b);
        const uintptr_t page_zero = (reinterpret_cast<uintptr_t>(b) & kSuperPageBaseMask) + 64;
        WriteFreelistEntry(reinterpret_cast<uintptr_t>(b), page_zero);
        root->Allocate(32);
      },
      testing::ExitedWithCode(3), "slotsize=0x20 .*first=0x\\w+ second=");
}

TEST(FreelistDeathTest, BitsOutsideThePoolOffsetCrash) {
  // Filling the link with 0x41 bytes sets bits outside a pool offset, which the next allocation
  // rejects.
  EXPECT_EXIT(
      {
        InstallCrashRecordPrinter();
        SlabwickRoot* root = NewRoot();
        char* a = static_cast<char*>(root->Allocate(48));
        char* b = static_cast<char*>(root->Allocate(48));
        root->Allocate(48);  // Keeps the span from emptying.
        root->Free(a);
        root->Free(b);
        memset(b, 0x41, 8);
        root->Allocate(48);
      },
      testing::ExitedWithCode(3), "records: slotsize=0x30 .*crash=80000003");
}

TEST(FreelistDeathTest, FreeingTheHeadAgainCrashesAtOnce) {
  // Freeing a again while it is the freelist head is caught by the free itself.
  EXPECT_EXIT(
      {
        InstallCrashRecordPrinter();
        SlabwickRoot* root = NewRoot();
        void* a = root->Allocate(32);
        root->Allocate(32);
        root->Free(a);
        root->Free(a);
      },
      testing::ExitedWithCode(3), "crash=80000003");
}

TEST(FreelistDeathTest, DoubleFreeDiagnosisFindsThePosition) {
  // After freeing blocks 0, 1 and 2 the list runs 2, 1, 0, so block 0 is found at position 2; the
  // record also carries the given 0x1234 and the slot size.
  EXPECT_EXIT(
      {
        InstallCrashRecordPrinter();
        SlabwickRoot* root = NewRoot();
        void* blocks[4];
        for (auto& block : blocks)
          block = root->Allocate(32);
        root->Free(blocks[0]);
        root->Free(blocks[1]);
        root->Free(blocks[2]);  // List: 2, 1, 0, then the unused rest of the page.
        DiagnoseDoubleFree(
            0x1234, reinterpret_cast<uintptr_t>(blocks[0]),
            SlotSpanOf(reinterpret_cast<uintptr_t>(blocks[0]), root->metadata_offset()));
      },
      testing::ExitedWithCode(3),
      "records: entrypos=0x2 refcount=0x1234 slotsize=0x20 .*crash=80000003");
}

TEST(FreelistDeathTest, FreeOutsideThePoolsCrashes) {
  // A static array lies outside every pool, so Free crashes.
  EXPECT_EXIT(
      {
        InstallCrashRecordPrinter();
        static char not_ours[64];
        NewRoot()->Free(not_ours);
      },
      testing::ExitedWithCode(3), "crash=80000003");
}

TEST(FreelistTest, EndOfListIsZeroAndAllOnes) {
  SlabwickRoot* root = NewRoot();
  char* a = static_cast<char*>(root->Allocate(16));
  void* keep = root->Allocate(16);  // Keeps the span from emptying and being decommitted.
  root->Free(a);
  // a is the head of a list whose last entry is the end marker.
  const FreelistEntry* entry = reinterpret_cast<const FreelistEntry*>(a);
  // Each entry's shadow is the complement of its encoded link; the last entry, found by decoding
  // until 0, holds 0 and all ones.
  EXPECT_EQ(~entry->encoded_next, entry->shadow);
  char* last = a;
  uintptr_t next = reinterpret_cast<uintptr_t>(a);
  while ((next = DecodeCentralLink(next, 16)) != 0)
    last = reinterpret_cast<char*>(next);
  EXPECT_EQ(0u, reinterpret_cast<const FreelistEntry*>(last)->encoded_next);
  EXPECT_EQ(~uint64_t{0}, reinterpret_cast<const FreelistEntry*>(last)->shadow);
  root->Free(keep);
}

}  // namespace
}  // namespace slabwick
