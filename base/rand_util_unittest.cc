#include "base/rand_util.h"

#include <algorithm>
#include <limits>
#include <set>
#include <thread>

#include "gtest/gtest.h"

#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

TEST(RandBytesTest, FillsEveryByteAndDiffersBetweenCalls) {
  // Each position of a 256-byte buffer sees a non-zero byte within 16 draws, unless the
  // source leaves parts of the buffer untouched.
  std::vector<uint8_t> seen(256, 0);
  for (int round = 0; round < 16; ++round) {
    std::vector<uint8_t> bytes = RandBytesAsVector(256);
    ASSERT_EQ(bytes.size(), 256u);
    for (size_t i = 0; i < bytes.size(); ++i)
      seen[i] |= bytes[i];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);
  EXPECT_NE(RandBytesAsVector(32), RandBytesAsVector(32));
  EXPECT_TRUE(RandBytesAsVector(0).empty());
}

TEST(RandIntTest, StaysInRangeAtTheEdges) {
  struct Case {
    int min, max;
  } cases[] = {{5, 5},
               {-3, 3},
               {0, 1},
               {std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
               {std::numeric_limits<int>::max() - 1, std::numeric_limits<int>::max()},
               {std::numeric_limits<int>::min(), std::numeric_limits<int>::min() + 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max);
    for (int i = 0; i < 200; ++i) {
      const int v = RandInt(c.min, c.max);
      ASSERT_GE(v, c.min);
      ASSERT_LE(v, c.max);
    }
  }
  EXPECT_EQ(RandInt(7, 7), 7);
}

TEST(RandIntTest, CoversASmallRangeEvenly) {
  int counts[6] = {};
  for (int i = 0; i < 6000; ++i)
    ++counts[RandInt(0, 5)];
  for (int c : counts) {
    EXPECT_GT(c, 800);
    EXPECT_LT(c, 1200);
  }
}

TEST(RandIntTest, FullRangeReachesBothHalves) {
  bool negative = false;
  bool positive = false;
  for (int i = 0; i < 100 && !(negative && positive); ++i) {
    const int v = RandInt(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    (v < 0 ? negative : positive) = true;
  }
  EXPECT_TRUE(negative && positive);
}

TEST(RandIntTest, MinAboveMaxEndsTheProcess) {
  EXPECT_TRAP(RandInt(2, 1));
}

TEST(RandDoubleTest, StaysInTheHalfOpenUnitInterval) {
  double total = 0;
  for (int i = 0; i < 10000; ++i) {
    const double d = RandDouble();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    total += d;
  }
  EXPECT_NEAR(total / 10000, 0.5, 0.03);
}

TEST(FastRandomGeneratorTest, FollowsXorshift128Plus) {
  // Reference values of xorshift128+ (23, 17, 26) from the seed (1, 2), worked by hand from
  // the recurrence: t = s0 ^ (s0 << 23); s1' = t ^ (t >> 17) ^ s1 ^ (s1 >> 26); out = s1' + s1.
  FastRandomGenerator generator(1, 2);
  // Step 1: t = 1 ^ (1 << 23) = 0x800001; s1' = 0x800001 ^ 0x40 ^ 2 ^ 0 = 0x800043;
  // out = 0x800043 + 2.
  EXPECT_EQ(generator.Next(), 0x800045u);
  // Step 2: s0 = 2, s1 = 0x800043; t = 2 ^ (2 << 23) = 0x1000002;
  // s1' = 0x1000002 ^ 0x80 ^ 0x800043 ^ 0 = 0x18000C1; out = 0x18000C1 + 0x800043.
  EXPECT_EQ(generator.Next(), 0x2000104u);
}

TEST(FastRandomGeneratorTest, DoublesAreTheTop53BitsScaled) {
  FastRandomGenerator a(0x123456789ABCDEF0ULL, 0x0FEDCBA987654321ULL);
  FastRandomGenerator b(0x123456789ABCDEF0ULL, 0x0FEDCBA987654321ULL);
  for (int i = 0; i < 100; ++i) {
    const uint64_t bits = a.Next();
    const double d = b.NextDouble();
    EXPECT_EQ(d, static_cast<double>(bits >> 11) / 9007199254740992.0);
    EXPECT_LT(d, 1.0);
  }
}

TEST(SamplingTest, ProbabilityEdges) {
  FastRandomGenerator generator;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(ShouldSampleWithProbability(generator, 0.0));
    ASSERT_FALSE(ShouldSampleWithProbability(generator, -1.0));
    ASSERT_TRUE(ShouldSampleWithProbability(generator, 1.0));
    ASSERT_TRUE(ShouldSampleWithProbability(generator, 2.0));
  }
  int hits = 0;
  for (int i = 0; i < 10000; ++i)
    hits += ShouldSampleWithProbability(generator, 0.25);
  EXPECT_GT(hits, 2200);
  EXPECT_LT(hits, 2800);
}

TEST(SamplingTest, EachThreadHasItsOwnSeededGenerator) {
  // A thread that never seeded (state all zero) would always produce 0 and so always sample
  // at any positive probability; a seeded one samples about half the time at 0.5.
  auto count = [] {
    int hits = 0;
    for (int i = 0; i < 2000; ++i)
      hits += ShouldSampleOnThisThread(0.5);
    return hits;
  };
  int here = count();
  int there = 0;
  std::thread([&] { there = count(); }).join();
  EXPECT_GT(here, 800);
  EXPECT_LT(here, 1200);
  EXPECT_GT(there, 800);
  EXPECT_LT(there, 1200);
  EXPECT_FALSE(ShouldSampleOnThisThread(0.0));
  EXPECT_TRUE(ShouldSampleOnThisThread(1.0));
}

}  // namespace
}  // namespace base
