#include "ipc/node/large_buffer_cache.h"

#include <cstring>
#include <vector>

#include "gtest/gtest.h"

namespace pexa {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Each test starts and ends with nothing kept; buffers other code gives back meanwhile would
// be the same process-wide cache, and these tests run alone in their process's test thread.
class LargeBufferCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { LargeBufferCache::Clear(); }
  void TearDown() override { LargeBufferCache::Clear(); }
};

TEST_F(LargeBufferCacheTest, AGivenBufferServesTheNextTakeThatFitsIt) {
  LargeBuffer first = LargeBufferCache::Take(kMiB);
  ASSERT_EQ(first.capacity, kMiB);
  const uint8_t* address = first.bytes.get();
  LargeBufferCache::Give(std::move(first));
  EXPECT_EQ(LargeBufferCache::KeptBytes(), kMiB);
  // Smaller, but not four times smaller: the kept one.
  LargeBuffer again = LargeBufferCache::Take(kMiB / 2);
  EXPECT_EQ(again.bytes.get(), address);
  EXPECT_EQ(again.capacity, kMiB);
  EXPECT_EQ(LargeBufferCache::KeptBytes(), 0u);
}

TEST_F(LargeBufferCacheTest, TakesThatTheKeptBuffersDoNotSuitGetNewOnes) {
  LargeBufferCache::Give(LargeBufferCache::Take(kMiB));
  struct Case {
    const char* what;
    size_t wanted;
  } cases[] = {
      {"larger than any kept", kMiB + 1},
      {"a quarter of the kept one or less", kMiB / 4 - 1},
      {"below the size worth keeping", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LargeBuffer b = LargeBufferCache::Take(c.wanted);
    EXPECT_EQ(b.capacity, c.wanted);
    EXPECT_EQ(LargeBufferCache::KeptBytes(), kMiB);
  }
}

TEST_F(LargeBufferCacheTest, KeepsWithinItsBoundsFreeingTheSmallestFirst) {
  // Too small or too large to keep.
  LargeBufferCache::Give(LargeBufferCache::Take(LargeBufferCache::kMinKeptBytes - 1));
  LargeBufferCache::Give(LargeBufferCache::Take(LargeBufferCache::kMaxKeptBytes + 1));
  EXPECT_EQ(LargeBufferCache::KeptBytes(), 0u);
  // More buffers than it keeps: the smallest go.
  for (size_t i = 1; i <= LargeBufferCache::kMaxKeptBuffers + 2; ++i)
    LargeBufferCache::Give(LargeBufferCache::Take(i * LargeBufferCache::kMinKeptBytes));
  size_t expected = 0;
  for (size_t i = 3; i <= LargeBufferCache::kMaxKeptBuffers + 2; ++i)
    expected += i * LargeBufferCache::kMinKeptBytes;
  EXPECT_EQ(LargeBufferCache::KeptBytes(), expected);
  // More bytes than it keeps: a large one pushes smaller ones out, never past the bound.
  LargeBufferCache::Give(LargeBufferCache::Take(LargeBufferCache::kMaxKeptBytes - kMiB));
  EXPECT_LE(LargeBufferCache::KeptBytes(), LargeBufferCache::kMaxKeptBytes);
  EXPECT_GE(LargeBufferCache::KeptBytes(), LargeBufferCache::kMaxKeptBytes - kMiB);
}

// Growing from inline bytes into kept buffers and past them keeps every byte, and what resize
// adds is zero even in a reused buffer that held other bytes.
TEST_F(LargeBufferCacheTest, CachedBytesKeepTheirBytesAcrossGrowthAndZeroWhatResizeAdds) {
  {
    LargeBuffer dirty = LargeBufferCache::Take(4 * kMiB);
    std::memset(dirty.bytes.get(), 0xee, dirty.capacity);
    LargeBufferCache::Give(std::move(dirty));
  }
  CachedBytes bytes;
  std::vector<uint8_t> expected;
  for (size_t step : {size_t{100}, size_t{200}, LargeBufferCache::kMinKeptBytes, kMiB, 3 * kMiB}) {
    const size_t old_size = bytes.size();
    uint8_t* added = bytes.Extend(step);
    for (size_t i = 0; i < step; ++i)
      added[i] = static_cast<uint8_t>(old_size + i * 7);
    for (size_t i = 0; i < step; ++i)
      expected.push_back(static_cast<uint8_t>(old_size + i * 7));
    ASSERT_EQ(bytes.size(), expected.size());
    ASSERT_EQ(std::memcmp(bytes.data(), expected.data(), expected.size()), 0) << step;
  }
  // Shrunk to 300 bytes in the same buffer, then grown over bytes it held before.
  bytes.Assign(expected.data(), 300);
  ASSERT_EQ(bytes.size(), 300u);
  EXPECT_EQ(std::memcmp(bytes.data(), expected.data(), 300), 0);
  bytes.resize(300 + kMiB, 0);
  for (size_t i = 300; i < bytes.size(); ++i)
    ASSERT_EQ(bytes[i], 0) << i;
}

}  // namespace
}  // namespace pexa
