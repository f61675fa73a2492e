/*
 * Tests BlockAllocator on ordinary memory: hand-out order and reuse, refusal of addresses that are
 * not usable blocks, layout checks, the largest block count, a corrupt head, and four threads
 * racing. Region backs the bytes with 64-bit words so the 32-bit atomic link words are aligned.
 */
#include "ipc/node/block_allocator.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace pexa {
namespace {

struct Region {
  // One word more than needed; uint64_t storage keeps the start aligned for the atomic words.
  explicit Region(size_t size) : bytes(size / 8 + 1) {}
  void* data() { return bytes.data(); }
  std::vector<uint64_t> bytes;
};

TEST(BlockAllocatorTest, HandsOutBlocksInOrderAndReusesFreedOnes) {
  Region r(256);
  BlockAllocator a(r.data(), 256, 64);
  a.InitializeRegion();
  uint8_t* base = static_cast<uint8_t*>(r.data());
  // Four 64-byte blocks leave three usable ones, handed out as 1, 2, 3 from the initialized list,
  // then none.
  EXPECT_EQ(a.Allocate(), base + 64);
  void* b2 = a.Allocate();
  EXPECT_EQ(b2, base + 128);
  EXPECT_EQ(a.Allocate(), base + 192);
  EXPECT_EQ(a.Allocate(), nullptr);
  // A freed block becomes the head, so it is the next one handed out.
  EXPECT_TRUE(a.Free(b2));
  EXPECT_EQ(a.Allocate(), b2);
  EXPECT_EQ(a.Allocate(), nullptr);
}

TEST(BlockAllocatorTest, FreeRejectsAddressesOutsideUsableBlocks) {
  Region r(256);
  BlockAllocator a(r.data(), 256, 64);
  a.InitializeRegion();
  uint8_t* base = static_cast<uint8_t*>(r.data());
  EXPECT_FALSE(a.Free(base));        // block 0 holds the head
  EXPECT_FALSE(a.Free(base + 256));  // beyond the last block
  EXPECT_FALSE(a.Free(base + 65));   // inside a block
  EXPECT_FALSE(a.Free(base - 64));
  EXPECT_EQ(a.Allocate(), base + 64);  // nothing changed
}

TEST(BlockAllocatorTest, LayoutOfAPeerSharedBufferIsChecked) {
  struct Case {
    size_t region;
    uint32_t block;
    bool valid;
  } kCases[] = {{0x7fff * 8, 8, true}, {0x8000 * 8, 8, false}, {4096, 96, false}, {4096, 0, false},
                {64, 64, false},       {128, 64, true},        {4096, 4, false}};
  for (const Case& c : kCases)
    EXPECT_EQ(BlockAllocator::IsValidLayout(c.region, c.block), c.valid)
        << c.region << "/" << c.block;
}

TEST(BlockAllocatorTest, MaximumBlockCountWorks) {
  const size_t size = 0x7fff * 8;
  Region r(size);
  BlockAllocator a(r.data(), size, 8);
  a.InitializeRegion();
  EXPECT_EQ(a.num_blocks(), 0x7fff);
  size_t n = 0;
  while (a.Allocate() != nullptr)
    ++n;
  // Block 0 holds the head, so 0x7fff blocks give 0x7ffe allocations; this walks the largest
  // relative links.
  EXPECT_EQ(n, 0x7ffeu);
}

TEST(BlockAllocatorTest, CorruptHeadFailsInsteadOfWandering) {
  Region r(256);
  BlockAllocator a(r.data(), 256, 64);
  a.InitializeRegion();
  uint32_t bad = 0x00400000;  // first free block 65: beyond the region
  std::memcpy(r.data(), &bad, 4);
  // Both calls range-check the head before following it.
  EXPECT_EQ(a.Allocate(), nullptr);
  EXPECT_FALSE(a.Free(static_cast<uint8_t*>(r.data()) + 64));
}

// Threads allocate, scribble over and free blocks at once: no block is ever held by two
// threads, and when all is returned every block can be allocated again.
TEST(BlockAllocatorTest, ConcurrentAllocateAndFreeNeverDuplicateOrLoseBlocks) {
  const size_t kBlocks = 64;
  Region r(kBlocks * 64);
  BlockAllocator a(r.data(), kBlocks * 64, 64);
  a.InitializeRegion();
  std::vector<std::atomic<int>> owners(kBlocks);
  std::atomic<bool> duplicate{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<void*> held;
      for (int i = 0; i < 20000; ++i) {
        // Each thread holds at most 8 blocks and allocates two iterations in three, so the list is
        // often empty and often contended.
        if (held.size() < 8 && (i % 3) != 2) {
          void* p = a.Allocate();
          if (p == nullptr)
            continue;
          size_t idx = (static_cast<uint8_t*>(p) - static_cast<uint8_t*>(r.data())) / 64;
          // An owner mark that is already set means another thread still holds this block.
          if (owners[idx].exchange(t + 1) != 0)
            duplicate = true;
          // Filling the block overwrites its link word, so a stale link read by a racing Allocate
          // must be caught by the head's version.
          std::memset(p, 0xA0 + t, 64);
          held.push_back(p);
        } else if (!held.empty()) {
          void* p = held.back();
          held.pop_back();
          size_t idx = (static_cast<uint8_t*>(p) - static_cast<uint8_t*>(r.data())) / 64;
          owners[idx].store(0);
          // A refused Free is counted as a fault as well.
          if (!a.Free(p))
            duplicate = true;
        }
      }
      for (void* p : held) {
        size_t idx = (static_cast<uint8_t*>(p) - static_cast<uint8_t*>(r.data())) / 64;
        owners[idx].store(0);
        a.Free(p);
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_FALSE(duplicate);
  std::set<void*> all;
  // With everything returned, 63 distinct blocks must come out: none lost and none listed twice.
  while (void* p = a.Allocate())
    EXPECT_TRUE(all.insert(p).second);
  EXPECT_EQ(all.size(), kBlocks - 1);
}

}  // namespace
}  // namespace pexa
