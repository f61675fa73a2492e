/*
 * Tests BufferPool with buffers held in this process's own memory. They cover which allocator
 * lists AddBlockBuffer accepts, how AllocateBlock picks a pool and moves on to a later buffer, how
 * descriptors stay pending until their buffer is added, how waiting callbacks run once or are
 * cancelled, and which descriptors FreeBlock refuses.
 */
#include "ipc/node/buffer_pool.h"

#include <vector>

#include "gtest/gtest.h"

namespace pexa {
namespace {

// A buffer in this process's memory, mapped without a driver handle.
struct Buffer {
  // Backed by uint64_t words so the bytes are 8-byte aligned; a size that is not a multiple of 8
  // rounds down, so 1001 becomes 1000.
  explicit Buffer(size_t size) : words(size / 8) {}
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
  size_t size() const { return words.size() * 8; }
  // Handle 0 means DriverMemoryMapping::Reset never calls Close, so the empty DriverTable is never
  // used.
  DriverMemoryMapping Mapping() { return DriverMemoryMapping(DriverTable{}, 0, data(), size()); }
  // Pass init = false for allocators the pool should refuse, so that a region reaching past the
  // buffer is never written.
  BlockAllocator Allocator(size_t offset, size_t size, uint32_t block_size, bool init = true) {
    BlockAllocator a(data() + offset, size, block_size);
    if (init)
      a.InitializeRegion();
    return a;
  }
  std::vector<uint64_t> words;
};

TEST(BufferPoolTest, BadAllocatorListsAreRefusedAndChangeNothing) {
  Buffer b(4096);
  BufferPool pool;
  EXPECT_FALSE(
      pool.AddBlockBuffer(1, b.Mapping(), {b.Allocator(0, 1024, 64), b.Allocator(1024, 1024, 64)}));
  // 96 is not a power of two.
  EXPECT_FALSE(pool.AddBlockBuffer(1, b.Mapping(), {b.Allocator(0, 960, 96, false)}));
  // 2048 + 4096 reaches past the 4096-byte mapping.
  EXPECT_FALSE(pool.AddBlockBuffer(1, b.Mapping(), {b.Allocator(2048, 4096, 64, false)}));
  EXPECT_EQ(pool.GetTotalBlockCapacity(64), 0u);
  EXPECT_TRUE(pool.AddBlockBuffer(1, b.Mapping(), {b.Allocator(0, 1024, 64)}));
  // 1024 bytes hold sixteen 64-byte blocks, but only 15 count as capacity; block 0 is never handed
  // out (see the "block 0" case below).
  EXPECT_EQ(pool.GetTotalBlockCapacity(64), 15u * 64);
  Buffer other(1024);
  // A known id is refused even with a different mapping.
  EXPECT_FALSE(pool.AddBlockBuffer(1, other.Mapping(), {other.Allocator(0, 1024, 64)}));
  EXPECT_EQ(pool.GetTotalBlockCapacity(64), 15u * 64);
}

TEST(BufferPoolTest, AllocatesFromTheSmallestLargeEnoughPool) {
  Buffer b(4096);
  BufferPool pool;
  ASSERT_TRUE(pool.AddBlockBuffer(7, b.Mapping(),
                                  {b.Allocator(0, 1024, 64), b.Allocator(1024, 2048, 256)}));
  // There is no 128 pool, so the request goes to 256. Block 0 of that region is skipped, which
  // gives offset 1024 + 256.
  Fragment f = pool.AllocateBlock(128);
  ASSERT_TRUE(f.is_addressable());
  EXPECT_EQ(f.size(), 256u);
  EXPECT_EQ(f.buffer_id(), 7u);
  EXPECT_EQ(f.offset(), 1024u + 256u);
  EXPECT_EQ(f.address(), b.data() + f.offset());
  // No pool has blocks of 512 bytes or more.
  EXPECT_TRUE(pool.AllocateBlock(512).is_null());
  EXPECT_TRUE(pool.FreeBlock(f));
  // A request for 200 also rounds up to 256 and gets back the block just freed.
  EXPECT_EQ(pool.AllocateBlock(200).offset(), f.offset());
}

TEST(BufferPoolTest, ExhaustedBufferMovesOnToTheNextOne) {
  Buffer a(256), b(256);
  BufferPool pool;
  ASSERT_TRUE(pool.AddBlockBuffer(1, a.Mapping(), {a.Allocator(0, 256, 64)}));
  ASSERT_TRUE(pool.AddBlockBuffer(2, b.Mapping(), {b.Allocator(0, 256, 64)}));
  std::vector<BufferId> ids;
  for (int i = 0; i < 7; ++i)
    ids.push_back(pool.AllocateBlock(64).buffer_id());
  // Each 256-byte buffer gives three 64-byte blocks, since block 0 is skipped. The seventh request
  // gets a null fragment, whose id is kInvalidBufferId.
  EXPECT_EQ(ids, (std::vector<BufferId>{1, 1, 1, 2, 2, 2, kInvalidBufferId}));
}

TEST(BufferPoolTest, PendingFragmentsResolveOnceTheBufferArrives) {
  Buffer b(1024);
  BufferPool pool;
  FragmentDescriptor d{3, 64, 64};
  EXPECT_TRUE(pool.GetFragment(d).is_pending());
  EXPECT_TRUE(pool.GetFragment(FragmentDescriptor{}).is_null());
  int ran = 0;
  pool.WaitForBufferAsync(3, [&] { ++ran; });
  EXPECT_EQ(ran, 0);
  ASSERT_TRUE(pool.AddBlockBuffer(3, b.Mapping(), {b.Allocator(0, 1024, 64)}));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(pool.GetFragment(d).address(), b.data() + 64);
  // 1000 + 25 = 1025 is past the 1024-byte buffer.
  EXPECT_TRUE(pool.GetFragment(FragmentDescriptor{3, 1000, 25}).is_null());
  // end() adds in 64 bits, so the sum cannot wrap to a small value that would seem in range.
  EXPECT_TRUE(pool.GetFragment(FragmentDescriptor{3, 0xffffffff, 0xffffffff}).is_null());
  pool.WaitForBufferAsync(3, [&] { ++ran; });
  // Waiting on a buffer already added runs the callback at once.
  EXPECT_EQ(ran, 2);
  pool.WaitForBufferAsync(4, [&] { ++ran; });
  pool.CancelWaits();
  Buffer c(1024);
  // CancelWaits dropped the waiter for 4, so adding 4 runs nothing.
  ASSERT_TRUE(pool.AddBlockBuffer(4, c.Mapping(), {}));
  EXPECT_EQ(ran, 2);
}

// Descriptors named by a peer are checked before the free list is touched.
TEST(BufferPoolTest, FreeChecksThePeersDescriptor) {
  Buffer b(1024);
  BufferPool pool;
  ASSERT_TRUE(pool.AddBlockBuffer(5, b.Mapping(), {b.Allocator(0, 1024, 64)}));
  Fragment good = pool.AllocateBlock(64);
  ASSERT_TRUE(good.is_addressable());
  struct Case {
    const char* name;
    FragmentDescriptor d;
  } kCases[] = {{"unknown buffer", {9, good.offset(), 64}},
                {"block 0", {5, 0, 64}},
                {"inside a block", {5, good.offset() + 8, 64}},
                {"beyond the buffer", {5, 1024, 64}},
                {"wrong size", {5, good.offset(), 128}}};
  for (const Case& c : kCases) {
    EXPECT_FALSE(pool.FreeBlock(pool.GetFragment(c.d))) << c.name;
  }
  // The descriptor is right but the address is null, not where the pool maps the buffer.
  EXPECT_FALSE(pool.FreeBlock(Fragment(FragmentDescriptor{5, good.offset(), 64}, nullptr)));
  EXPECT_TRUE(pool.FreeBlock(pool.GetFragment(good.descriptor())));
  EXPECT_EQ(pool.AllocateBlock(64).offset(), good.offset());
}

}  // namespace
}  // namespace pexa
