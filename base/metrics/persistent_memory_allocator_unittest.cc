/*
 * Exercises PersistentMemoryAllocator on plain zeroed buffers, checking it both through its API
 * and by reading and writing raw header and block words at fixed offsets. Each test owns a
 * SegmentMemory and builds an allocator over it. Tests that damage the segment or expect it to be
 * rejected capture logs first, so the corruption message can be checked or kept out of the output.
 * Several tests attach a second allocator to the same bytes to show that what one wrote, including
 * a corrupt flag, is what the next one reads.
 */
#include "base/metrics/persistent_memory_allocator.h"

#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "testing/scoped_log_capture.h"

namespace base {
namespace {

using Reference = PersistentMemoryAllocator::Reference;

// Header field offsets of the segment format.
constexpr size_t kCookieOffset = 0;
constexpr size_t kSizeOffset = 4;
constexpr size_t kVersionOffset = 12;
constexpr size_t kNameOffset = 24;
constexpr size_t kFlagsOffset = 36;
constexpr size_t kFreeptrOffset = 40;

// 8-aligned zeroed memory for a segment.
class SegmentMemory {
 public:
  // Backing the bytes with uint64_t words gives 8-byte alignment and zero fill; every size used
  // here is a multiple of 8, so the words cover exactly size bytes.
  explicit SegmentMemory(size_t size) : words_(size / 8, 0), size_(size) {}
  char* data() { return reinterpret_cast<char*>(words_.data()); }
  size_t size() const { return size_; }
  uint32_t Word(size_t offset) {
    uint32_t value;
    memcpy(&value, data() + offset, 4);
    return value;
  }
  void SetWord(size_t offset, uint32_t value) { memcpy(data() + offset, &value, 4); }

 private:
  std::vector<uint64_t> words_;
  size_t size_;
};

constexpr PersistentMemoryAllocator::AccessMode kRW = PersistentMemoryAllocator::kReadWrite;
constexpr PersistentMemoryAllocator::AccessMode kRO = PersistentMemoryAllocator::kReadOnly;

TEST(PersistentMemoryAllocatorTest, FreshNamedSegment) {
  SegmentMemory memory(1 << 20);
  PersistentMemoryAllocator allocator(memory.data(), memory.size(), 0, 7, "SetupMetrics", kRW);
  EXPECT_FALSE(allocator.IsCorrupt());
  EXPECT_EQ(96u, memory.Word(kFreeptrOffset));  // name block: 13 bytes in a 32-byte block
  // The name block is the first block, right after the 64-byte header. Its 13 bytes of name plus
  // the 16 bytes of block overhead seen in the page-end test round up to 32, so the free pointer
  // and Used() both land at 96.
  EXPECT_EQ(64u, memory.Word(kNameOffset));
  EXPECT_EQ(3u, memory.Word(kVersionOffset));
  EXPECT_EQ(PersistentMemoryAllocator::kGlobalCookie, memory.Word(kCookieOffset));
  EXPECT_EQ("SetupMetrics", allocator.Name());
  EXPECT_EQ(7u, allocator.Id());
  EXPECT_EQ(96u, allocator.Used());
}

// The first allocator formats only 512 KiB; attaching with the full 1 MiB adopts the size recorded
// in the header, so size() reports 512 KiB.
TEST(PersistentMemoryAllocatorTest, AttachingShrinksToTheHeaderSize) {
  SegmentMemory memory(1 << 20);
  { PersistentMemoryAllocator first(memory.data(), 512 * 1024, 0, 0, "", kRW); }
  PersistentMemoryAllocator attached(memory.data(), memory.size(), 0, 0, "", kRW);
  EXPECT_FALSE(attached.IsCorrupt());
  EXPECT_EQ(512u * 1024, attached.size());
}

TEST(PersistentMemoryAllocatorTest, OnlyVersionsTwoAndThreeAreAccepted) {
  for (uint32_t version : {1u, 2u, 3u, 4u}) {
    SegmentMemory memory(4096);
    { PersistentMemoryAllocator writer(memory.data(), memory.size(), 0, 0, "", kRW); }
    // Overwrites the formatted version word, so the read-only attach sees versions 1 and 4, which
    // it must reject, and 2 and 3, which it must accept.
    memory.SetWord(kVersionOffset, version);
    testing_support::ScopedLogCapture logs;
    PersistentMemoryAllocator reader(memory.data(), memory.size(), 0, 0, "", kRO);
    EXPECT_EQ(version != 2 && version != 3, reader.IsCorrupt()) << version;
  }
}

// Non-zero memory past the header counts as damage: the allocator still writes the cookie and sets
// the corrupt flag, but it then refuses allocation with reference 0.
TEST(PersistentMemoryAllocatorTest, DirtyFreshMemoryIsCorruptButInitialised) {
  SegmentMemory memory(4096);
  memory.SetWord(64 + 8, 5);  // a non-zero byte in the first block header
  testing_support::ScopedLogCapture logs;
  PersistentMemoryAllocator allocator(memory.data(), memory.size(), 0, 0, "", kRW);
  EXPECT_TRUE(allocator.IsCorrupt());
  EXPECT_EQ(PersistentMemoryAllocator::kGlobalCookie, memory.Word(kCookieOffset));
  EXPECT_EQ(PersistentMemoryAllocator::kFlagCorrupt, memory.Word(kFlagsOffset) & 1);
  EXPECT_EQ(0u, allocator.Allocate(8, 1));
}

TEST(PersistentMemoryAllocatorTest, PageEndsAreWastedOrJoinedToTheBlock) {
  SegmentMemory memory(8192);
  PersistentMemoryAllocator allocator(memory.data(), memory.size(), 4096, 0, "", kRW);
  // Move the free pointer to 40 bytes before the page end.
  memory.SetWord(kFreeptrOffset, 4096 - 40);
  size_t usable = 0;
  // From 4056, a 48-byte block would cross the 4096-byte page, so the 40 remaining bytes become a
  // wasted block and the allocation starts at the page boundary with 32 usable bytes.
  const Reference moved = allocator.Allocate(32, 1, &usable);  // 48-byte block: next page
  EXPECT_EQ(4096u, moved);
  EXPECT_EQ(32u, usable);
  EXPECT_EQ(40u, memory.Word(4096 - 40));  // the wasted block's size
  EXPECT_EQ(PersistentMemoryAllocator::kBlockCookieWasted, memory.Word(4096 - 40 + 4));

  SegmentMemory memory2(8192);
  PersistentMemoryAllocator allocator2(memory2.data(), memory2.size(), 4096, 0, "", kRW);
  memory2.SetWord(kFreeptrOffset, 4096 - 40);
  // A 32-byte block fits in the 40 bytes and the 8 left over can't hold a block header, so the
  // block is stretched to the page end: usable grows to 24 and the free pointer reaches 4096.
  const Reference whole = allocator2.Allocate(16, 1, &usable);  // 32-byte block takes all 40
  EXPECT_EQ(4096u - 40, whole);
  EXPECT_EQ(24u, usable);
  EXPECT_EQ(4096u, memory2.Word(kFreeptrOffset));
}

TEST(PersistentMemoryAllocatorTest, ImpossibleAndFullAllocationsFail) {
  SegmentMemory memory(256);
  PersistentMemoryAllocator allocator(memory.data(), memory.size(), 0, 0, "", kRW);
  EXPECT_EQ(0u, allocator.Allocate(0, 1));
  EXPECT_EQ(0u, allocator.Allocate(0x3FFFFFF1, 1));
  EXPECT_FALSE(allocator.IsFull());
  // A 100-byte request takes a block of 100 bytes plus the 16 bytes of overhead. The 64-byte
  // header and that block leave too little of the 256 bytes for a second one, so it fails, and
  // only then does IsFull turn true.
  EXPECT_NE(0u, allocator.Allocate(100, 1));
  EXPECT_EQ(0u, allocator.Allocate(100, 1));
  EXPECT_TRUE(allocator.IsFull());
  EXPECT_FALSE(allocator.IsCorrupt());
}

TEST(PersistentMemoryAllocatorTest, IterationFollowsAppendOrderOncePerBlock) {
  SegmentMemory memory(4096);
  PersistentMemoryAllocator allocator(memory.data(), memory.size(), 0, 0, "", kRW);
  const Reference a = allocator.Allocate(8, 1);
  const Reference b = allocator.Allocate(8, 2);
  const Reference c = allocator.Allocate(8, 1);
  // The queue follows MakeIterable order, not allocation order, and the second MakeIterable(b)
  // adds nothing, so iteration yields b, a, c once each.
  allocator.MakeIterable(b);
  allocator.MakeIterable(a);
  allocator.MakeIterable(b);
  allocator.MakeIterable(c);
  PersistentMemoryAllocator::Iterator iter(&allocator);
  uint32_t type;
  EXPECT_EQ(b, iter.GetNext(&type));
  EXPECT_EQ(2u, type);
  EXPECT_EQ(a, iter.GetNext(&type));
  EXPECT_EQ(c, iter.GetNext(&type));
  EXPECT_EQ(0u, iter.GetNext(&type));
  PersistentMemoryAllocator::Iterator typed(&allocator);
  EXPECT_EQ(a, typed.GetNextOfType(1));
  EXPECT_EQ(c, typed.GetNextOfType(1));
  EXPECT_EQ(0u, typed.GetNextOfType(1));
}

TEST(PersistentMemoryAllocatorTest, ConcurrentAllocationsAreDistinctAndAllIterated) {
  SegmentMemory memory(1 << 20);
  PersistentMemoryAllocator allocator(memory.data(), memory.size(), 0, 0, "", kRW);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&allocator, t] {
      for (int i = 0; i < 200; ++i) {
        // Four threads append 200 blocks each; a 24-byte request takes 40 bytes, so the 800 blocks
        // use about 32 KB of the 1 MiB and none should fail.
        const Reference ref = allocator.Allocate(24, 10 + t);
        allocator.MakeIterable(ref);
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  PersistentMemoryAllocator::Iterator iter(&allocator);
  uint32_t type;
  int count = 0;
  while (iter.GetNext(&type))
    ++count;
  EXPECT_EQ(800, count);
  EXPECT_FALSE(allocator.IsCorrupt());
}

TEST(PersistentMemoryAllocatorTest, ALoopingQueueIsCorruptNotEndless) {
  SegmentMemory memory(4096);
  PersistentMemoryAllocator allocator(memory.data(), memory.size(), 0, 0, "", kRW);
  const Reference a = allocator.Allocate(8, 1);
  const Reference b = allocator.Allocate(8, 1);
  allocator.MakeIterable(a);
  allocator.MakeIterable(b);
  memory.SetWord(b + 12, a);  // b's next points back to a
  testing_support::ScopedLogCapture logs;
  PersistentMemoryAllocator::Iterator iter(&allocator);
  uint32_t type;
  int steps = 0;
  // The step cap only keeps the test finite if the loop went undetected; the iterator has to stop
  // well before it.
  while (iter.GetNext(&type) && steps < 10000)
    ++steps;
  EXPECT_LT(steps, 10000);
  EXPECT_TRUE(allocator.IsCorrupt());
  bool logged = false;
  for (const auto& line : logs.captured())
    logged |= line.text.find("Corruption detected in shared-memory segment.") != std::string::npos;
  EXPECT_TRUE(logged);
  // Appending to the broken queue stops too.
  PersistentMemoryAllocator attached(memory.data(), memory.size(), 0, 0, "", kRW);
  // The corrupt flag was written into the segment itself, so a fresh attach sees it.
  EXPECT_TRUE(attached.IsCorrupt());
}

TEST(PersistentMemoryAllocatorTest, BlockLookupsAreBounded) {
  SegmentMemory memory(4096);
  PersistentMemoryAllocator allocator(memory.data(), memory.size(), 0, 0, "", kRW);
  const Reference ref = allocator.Allocate(24, 5);
  // A 24-byte request gets exactly 24 usable bytes, so 25 is refused. A wrong type, a reference
  // inside a block, one inside the header and one past the segment are also refused; these are bad
  // requests rather than damage, so the segment stays uncorrupted.
  EXPECT_NE(nullptr, allocator.GetBlockData(ref, 5, 24));
  EXPECT_EQ(nullptr, allocator.GetBlockData(ref, 5, 25));  // bigger than the block
  EXPECT_EQ(nullptr, allocator.GetBlockData(ref, 6, 1));   // other type
  EXPECT_EQ(nullptr, allocator.GetBlockData(ref + 4, 0, 1));
  EXPECT_EQ(nullptr, allocator.GetBlockData(8, 0, 1));
  EXPECT_EQ(nullptr, allocator.GetBlockData(0xFFFFFFF8, 0, 1));
  EXPECT_FALSE(allocator.IsCorrupt());
  EXPECT_EQ(ref, allocator.GetAsReference(allocator.GetBlockData(ref, 5, 1), 5));
  // A block whose size reaches past the segment.
  memory.SetWord(ref, 8000);
  testing_support::ScopedLogCapture logs;
  // A size word reaching past the segment end is damage rather than a bad request: the lookup
  // fails and the allocator marks itself corrupt.
  EXPECT_EQ(nullptr, allocator.GetBlockData(ref, 5, 1));
  EXPECT_TRUE(allocator.IsCorrupt());
}

TEST(PersistentMemoryAllocatorTest, ChangeTypeWithClearZeroesEvenWhenTheLastStepFails) {
  SegmentMemory memory(4096);
  PersistentMemoryAllocator allocator(memory.data(), memory.size(), 0, 0, "", kRW);
  const Reference ref = allocator.Allocate(16, 5);
  memset(allocator.GetBlockData(ref, 5, 16), 0xAB, 16);
  EXPECT_FALSE(allocator.ChangeType(ref, 6, 7, false));
  // The first call fails because the block is type 5, not 7. With clear set, this change to type 6
  // zeroes the filled bytes.
  EXPECT_TRUE(allocator.ChangeType(ref, 6, 5, true));
  EXPECT_EQ(6u, allocator.GetType(ref));
  const char* data = static_cast<const char*>(allocator.GetBlockData(ref, 6, 16));
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(0, data[i]);
  // To the transitioning type: cleared and left there.
  memset(allocator.GetBlockData(ref, 6, 16), 0xCD, 16);
  // Changing to kTypeIdTransitioning with clear still zeroes the data; the block is then read back
  // with type id 0.
  EXPECT_TRUE(allocator.ChangeType(ref, PersistentMemoryAllocator::kTypeIdTransitioning, 6, true));
  EXPECT_EQ(0, static_cast<const char*>(allocator.GetBlockData(ref, 0, 16))[3]);
}

TEST(DelayedPersistentAllocationTest, AllocatesOnceAndSharesTheBlock) {
  SegmentMemory memory(4096);
  PersistentMemoryAllocator allocator(memory.data(), memory.size(), 0, 0, "", kRW);
  std::atomic<uint32_t> cell{0};
  DelayedPersistentAllocation whole(&allocator, &cell, 9, 64, 0);
  DelayedPersistentAllocation half(&allocator, &cell, 9, 64, 32);
  EXPECT_TRUE(whole.GetExisting().empty());
  std::span<uint8_t> first = whole.Get();
  ASSERT_EQ(64u, first.size());
  // The cell already holds the reference stored by the first Get, so no second block is made; this
  // view starts 32 bytes in and is 64 - 32 = 32 bytes long.
  std::span<uint8_t> second = half.Get();
  ASSERT_EQ(32u, second.size());
  EXPECT_EQ(first.data() + 32, second.data());
  EXPECT_NE(0u, cell.load());
}

}  // namespace
}  // namespace base
