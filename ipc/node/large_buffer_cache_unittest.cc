#include "ipc/node/large_buffer_cache.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace pexa {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Each test starts and ends with nothing kept; buffers other code gives back meanwhile would
// be the same process-wide cache, and these tests run alone in their process's test thread. The
// idle give-back frees nothing while they count what is kept (a slow run would see buffers go
// idle), unless they call ReleaseIdle themselves.
class LargeBufferCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { LargeBufferCache::Clear(); }
  void TearDown() override { LargeBufferCache::Clear(); }

  LargeBufferCache::ScopedIdleReleasePauseForTesting pause_;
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

TEST_F(LargeBufferCacheTest, KeepsWithinItsBoundsFreeingTheLeastRecentlyGivenFirst) {
  // Too small or too large to keep.
  LargeBufferCache::Give(LargeBufferCache::Take(LargeBufferCache::kMinKeptBytes - 1));
  LargeBufferCache::Give(LargeBufferCache::Take(LargeBufferCache::kMaxKeptBytes + 1));
  EXPECT_EQ(LargeBufferCache::KeptBytes(), 0u);
  // More buffers than it keeps, each smaller than the one before: the first two go, although
  // they are the largest.
  const size_t count = LargeBufferCache::kMaxKeptBuffers + 2;
  auto size_of = [&](size_t i) { return LargeBufferCache::kMinKeptBytes + (count - i) * 4096; };
  std::vector<LargeBuffer> taken;
  for (size_t i = 0; i < count; ++i)
    taken.push_back(LargeBufferCache::Take(size_of(i)));
  for (LargeBuffer& b : taken)
    LargeBufferCache::Give(std::move(b));
  size_t expected = 0;
  for (size_t i = 2; i < count; ++i)
    expected += size_of(i);
  EXPECT_EQ(LargeBufferCache::KeptBytes(), expected);
  // More bytes than it keeps: the large one is kept and older ones make room, never past the
  // bound.
  const size_t large = LargeBufferCache::kMaxKeptBytes - kMiB;
  LargeBufferCache::Give(LargeBufferCache::Take(large));
  const size_t kept = LargeBufferCache::KeptBytes();
  EXPECT_LE(kept, LargeBufferCache::kMaxKeptBytes);
  EXPECT_GE(kept, large);
  EXPECT_EQ(LargeBufferCache::Take(large).capacity, large);
  EXPECT_EQ(LargeBufferCache::KeptBytes(), kept - large);
}

// Messages of one size in flight, a window at a time, after a burst of larger ones filled the
// cache: every buffer of a window is kept when it comes back and serves the next window (a
// buffer taken new costs a page fault per page on its first use).
TEST_F(LargeBufferCacheTest, WindowsOfBuffersOutlastAnEarlierBurstOfLargerOnes) {
  {
    std::vector<LargeBuffer> burst;
    for (size_t i = 0; i < LargeBufferCache::kMaxKeptBytes / (8 * kMiB); ++i)
      burst.push_back(LargeBufferCache::Take(8 * kMiB));
    for (LargeBuffer& b : burst)
      LargeBufferCache::Give(std::move(b));
  }
  ASSERT_EQ(LargeBufferCache::KeptBytes(), LargeBufferCache::kMaxKeptBytes);
  constexpr size_t kWindow = 16;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const size_t kept_before = LargeBufferCache::KeptBytes();
    std::vector<LargeBuffer> window;
    for (size_t i = 0; i < kWindow; ++i)
      window.push_back(LargeBufferCache::Take(kMiB));
    if (round > 0) {
      EXPECT_EQ(LargeBufferCache::KeptBytes(), kept_before - kWindow * kMiB);
    }
    for (LargeBuffer& b : window)
      LargeBufferCache::Give(std::move(b));
    EXPECT_LE(LargeBufferCache::KeptBytes(), LargeBufferCache::kMaxKeptBytes);
  }
}

// A window of 16 buffers of 8 MiB (16 parcels of 8 MiB held by their receiver) comes back
// whole and serves the next window whole: none of its buffers is taken new.
TEST_F(LargeBufferCacheTest, AWindowOfSixteenEightMiBBuffersIsKeptWhole) {
  constexpr size_t kWindow = 16;
  std::vector<const uint8_t*> given;
  {
    std::vector<LargeBuffer> window;
    for (size_t i = 0; i < kWindow; ++i)
      window.push_back(LargeBufferCache::Take(8 * kMiB));
    for (LargeBuffer& b : window) {
      given.push_back(b.bytes.get());
      LargeBufferCache::Give(std::move(b));
    }
  }
  ASSERT_EQ(LargeBufferCache::KeptBytes(), kWindow * 8 * kMiB);
  std::vector<LargeBuffer> next;
  for (size_t i = 0; i < kWindow; ++i) {
    next.push_back(LargeBufferCache::Take(8 * kMiB));
    EXPECT_NE(std::find(given.begin(), given.end(), next.back().bytes.get()), given.end()) << i;
  }
  EXPECT_EQ(LargeBufferCache::KeptBytes(), 0u);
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

// Reserving keeps the bytes there and lets them grow to what was reserved in place: a message
// joined from pieces is copied once, into the buffer it is delivered from.
TEST_F(LargeBufferCacheTest, ReservedCapacityTakesLaterBytesInPlace) {
  for (size_t reserved : {size_t{1000}, 3 * kMiB / 2}) {
    SCOPED_TRACE(reserved);
    CachedBytes bytes;
    std::memset(bytes.Extend(100), 0x31, 100);
    bytes.ReserveCapacity(reserved);
    EXPECT_GE(bytes.capacity(), reserved);
    const uint8_t* address = bytes.data();
    std::memset(bytes.Extend(reserved - 100), 0x32, reserved - 100);
    EXPECT_EQ(bytes.data(), address);
    ASSERT_EQ(bytes.size(), reserved);
    EXPECT_EQ(bytes[0], 0x31);
    EXPECT_EQ(bytes[99], 0x31);
    EXPECT_EQ(bytes[100], 0x32);
    // Reserving less than held changes nothing.
    bytes.ReserveCapacity(10);
    EXPECT_EQ(bytes.data(), address);
    EXPECT_EQ(bytes.size(), reserved);
  }
}

// What goes unused for the idle time is freed by a ReleaseIdle call, in the order given, and a
// buffer taken and given again counts from its new giving; the call tells when the next one
// comes due. The times are the caller's: nothing here waits.
TEST_F(LargeBufferCacheTest, BuffersUnusedForTheIdleTimeAreFreedByReleaseIdle) {
  using Clock = LargeBufferCache::Clock;
  const Clock::duration idle = LargeBufferCache::kIdleRelease;
  // Each buffer is given strictly after the time before it is read.
  auto after = [](Clock::time_point t) {
    while (Clock::now() <= t) {
    }
  };
  const Clock::time_point before_first = Clock::now();
  after(before_first);
  LargeBufferCache::Give(LargeBufferCache::Take(kMiB));
  const Clock::time_point between = Clock::now();
  after(between);
  LargeBufferCache::Give(LargeBufferCache::Take(2 * kMiB));
  const Clock::time_point after_second = Clock::now();
  ASSERT_EQ(LargeBufferCache::KeptBytes(), 3 * kMiB);

  // Not idle long enough: nothing goes, and the first is the next due.
  Clock::time_point next = LargeBufferCache::ReleaseIdle(before_first + idle);
  EXPECT_EQ(LargeBufferCache::KeptBytes(), 3 * kMiB);
  EXPECT_GT(next, before_first + idle);
  EXPECT_LE(next, between + idle);
  // The first is due, the second not yet.
  next = LargeBufferCache::ReleaseIdle(between + idle);
  EXPECT_EQ(LargeBufferCache::KeptBytes(), 2 * kMiB);
  EXPECT_GT(next, between + idle);
  EXPECT_LE(next, after_second + idle);

  // Taken and given again, the second counts from then.
  LargeBuffer second = LargeBufferCache::Take(2 * kMiB);
  ASSERT_EQ(second.capacity, 2 * kMiB);
  after(after_second);
  const Clock::time_point regiven = Clock::now();
  LargeBufferCache::Give(std::move(second));
  EXPECT_EQ(LargeBufferCache::KeptBytes(), 2 * kMiB);
  LargeBufferCache::ReleaseIdle(after_second + idle);
  EXPECT_EQ(LargeBufferCache::KeptBytes(), 2 * kMiB);
  next = LargeBufferCache::ReleaseIdle(regiven + idle + idle);
  EXPECT_EQ(LargeBufferCache::KeptBytes(), 0u);
  EXPECT_EQ(next, Clock::time_point::max());
}

// Everything kept is freed when the last node or transport (a user) goes, not before.
TEST_F(LargeBufferCacheTest, EverythingKeptIsFreedWhenTheLastUserGoes) {
  // Users of earlier tests (transport ends whose reader threads are still ending) go first: a
  // safety net, not a measure.
  for (int i = 0; i < 1000 && LargeBufferCache::UsersForTesting() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(LargeBufferCache::UsersForTesting(), 0u);
  auto first = std::make_unique<LargeBufferCache::User>();
  auto second = std::make_unique<LargeBufferCache::User>();
  LargeBufferCache::Give(LargeBufferCache::Take(8 * kMiB));
  LargeBufferCache::Give(LargeBufferCache::Take(kMiB));
  first.reset();
  EXPECT_EQ(LargeBufferCache::KeptBytes(), 9 * kMiB);
  second.reset();
  EXPECT_EQ(LargeBufferCache::KeptBytes(), 0u);
  // Without users the cache still keeps what comes back (a parcel the application held), for
  // the idle give-back.
  LargeBufferCache::Give(LargeBufferCache::Take(kMiB));
  EXPECT_EQ(LargeBufferCache::KeptBytes(), kMiB);
}

}  // namespace
}  // namespace pexa
