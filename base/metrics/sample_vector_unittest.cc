/*
 * Exercises SampleVector's move from the single-sample word to mounted counts, and its lookups,
 * iteration, arithmetic and races, all over the six-bucket ranges below. Each test starts from a
 * fresh empty vector with id 42. The tests read the internal state through counts() and
 * single_sample_word(), and not only through counts, so they also check which form the vector is
 * in. The form is null counts plus a packed word before mounting, and counts plus
 * SingleSample::kDisabled after.
 */
#include "base/metrics/sample_vector.h"

#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"
#include "testing/histogram_snapshot.h"

namespace base {
namespace {

// Ranges 0, 1, 2, 4, 8, 16, INT32_MAX: six buckets.
std::unique_ptr<BucketRanges> SmallRanges() {
  // Seven boundaries make six buckets, [bounds[i], bounds[i+1]), so the last bucket runs from 16
  // up to INT32_MAX.
  auto ranges = std::make_unique<BucketRanges>(7);
  const int32_t bounds[] = {0, 1, 2, 4, 8, 16, 2147483647};
  for (size_t i = 0; i < 7; ++i)
    ranges->set_range(i, bounds[i]);
  ranges->ResetChecksum();
  return ranges;
}

class SampleVectorTest : public testing::Test {
 protected:
  // ranges_ is declared before vector_, so member order builds it first and vector_ receives a
  // live pointer.
  std::unique_ptr<BucketRanges> ranges_ = SmallRanges();
  SampleVector vector_{42, ranges_.get()};
};

TEST_F(SampleVectorTest, OneSampleStaysInTheSingleSampleWord) {
  vector_.Accumulate(5, 1);  // bucket 3: [4, 8)
  EXPECT_EQ(nullptr, vector_.counts());
  // The word packs bucket index 3 with count 1, so one sample needs no counts array.
  EXPECT_EQ(SingleSample::Pack(3, 1), vector_.single_sample_word());
  EXPECT_EQ(1, vector_.TotalCount());
  // 7 shares bucket [4, 8) with 5, so it reports the same count; 8 opens bucket 4, which is empty.
  EXPECT_EQ(1, vector_.GetCount(7));
  EXPECT_EQ(0, vector_.GetCount(8));
  // The sum keeps the recorded value 5, not a bucket boundary.
  EXPECT_EQ(5, vector_.sum());
  EXPECT_FALSE(vector_.IsDefinitelyEmpty());
}

// One word holds only one bucket, so a sample in a second bucket forces mounting; the earlier
// sample is moved into counts[3].
TEST_F(SampleVectorTest, ASecondBucketMountsCounts) {
  vector_.Accumulate(5, 1);
  vector_.Accumulate(1, 1);
  ASSERT_NE(nullptr, vector_.counts());
  EXPECT_EQ(SingleSample::kDisabled, vector_.single_sample_word());
  EXPECT_EQ(1, vector_.counts()[3].load());
  EXPECT_EQ(1, vector_.counts()[1].load());
  EXPECT_EQ(2, vector_.TotalCount());
}

// 65535 is the largest count the word holds; one more gives 65536, which mounts counts. Value 3
// lies in bucket 2, [2, 4).
TEST_F(SampleVectorTest, SixteenBitCountOverflowMounts) {
  vector_.Accumulate(3, 65535);
  EXPECT_EQ(nullptr, vector_.counts());
  EXPECT_EQ(65535, vector_.TotalCount());
  vector_.Accumulate(3, 1);
  ASSERT_NE(nullptr, vector_.counts());
  EXPECT_EQ(65536, vector_.counts()[2].load());
  EXPECT_EQ(65536, vector_.GetCount(2));
}

// 70000 is already over 65535, so the first call mounts counts.
TEST_F(SampleVectorTest, LargeCountMountsAtOnce) {
  vector_.Accumulate(0, 70000);
  ASSERT_NE(nullptr, vector_.counts());
  EXPECT_EQ(70000, vector_.GetCount(0));
}

// Adding a source that holds one bucket into an empty vector keeps the single-sample form; the sum
// is 9 × 4 = 36.
TEST_F(SampleVectorTest, AddingOneBucketKeepsSingleSampleForm) {
  SampleVector other(42, ranges_.get());
  other.Accumulate(9, 4);
  EXPECT_TRUE(vector_.Add(other));
  EXPECT_EQ(nullptr, vector_.counts());
  EXPECT_EQ(4, vector_.GetCount(9));
  EXPECT_EQ(36, vector_.sum());
}

// 2 − 3 = −1 cannot be packed into the word, so subtracting mounts counts and stores the negative
// count.
TEST_F(SampleVectorTest, SubtractingMoreThanTheWordHoldsGoesNegative) {
  vector_.Accumulate(9, 2);
  SampleVector other(42, ranges_.get());
  other.Accumulate(9, 3);
  EXPECT_TRUE(vector_.Subtract(other));
  ASSERT_NE(nullptr, vector_.counts());
  EXPECT_EQ(-1, vector_.GetCount(9));
}

// 70000 mounts counts, then INT32_MAX is stored directly so that adding 1 wraps to INT32_MIN. The
// test expects bucket 8 of the named histogram to rise by one, counting from 0 when no snapshot
// existed before.
TEST_F(SampleVectorTest, SignChangeOnAPositiveAddIsReported) {
  vector_.Accumulate(1, 70000);
  vector_.counts()[1].store(2147483647);
  testing_support::HistogramSnapshot before;
  const bool existed =
      testing_support::GetHistogramSnapshot("Kovra.NegativeSamples.Reason", &before);
  vector_.Accumulate(1, 1);
  EXPECT_EQ(-2147483647 - 1, vector_.counts()[1].load());
  testing_support::HistogramSnapshot after;
  ASSERT_TRUE(testing_support::GetHistogramSnapshot("Kovra.NegativeSamples.Reason", &after));
  EXPECT_EQ((existed ? before.counts[8] : 0) + 1, after.counts[8]);
}

// Extract moves 1 + 2 samples with sum 1 + 9 × 2 = 19 and leaves the source at zero; the second
// half covers a source still in single-sample form.
TEST_F(SampleVectorTest, ExtractMovesEverySampleOnce) {
  vector_.Accumulate(1, 1);
  vector_.Accumulate(9, 2);
  SampleVector target(42, ranges_.get());
  EXPECT_TRUE(target.Extract(vector_));
  EXPECT_EQ(3, target.TotalCount());
  EXPECT_EQ(19, target.sum());
  EXPECT_EQ(0, vector_.TotalCount());
  EXPECT_EQ(0, vector_.sum());

  SampleVector single(42, ranges_.get());
  single.Accumulate(5, 2);
  SampleVector single_target(42, ranges_.get());
  EXPECT_TRUE(single_target.Extract(single));
  EXPECT_EQ(2, single_target.GetCount(5));
  EXPECT_EQ(0, single.TotalCount());
}

// Empty buckets are skipped. 0 lies in bucket 0, [0, 1), and 20 in bucket 5, [16, INT32_MAX); max
// is 64-bit, so the top boundary fits.
TEST_F(SampleVectorTest, IteratorsVisitNonEmptyBucketsWithTheirBounds) {
  vector_.Accumulate(0, 1);
  vector_.Accumulate(20, 3);
  std::unique_ptr<SampleCountIterator> it = vector_.Iterator();
  int32_t min;
  int64_t max;
  int32_t count;
  size_t index;
  ASSERT_FALSE(it->Done());
  it->Get(&min, &max, &count);
  EXPECT_EQ(0, min);
  EXPECT_EQ(1, max);
  EXPECT_EQ(1, count);
  it->Next();
  ASSERT_FALSE(it->Done());
  it->Get(&min, &max, &count);
  ASSERT_TRUE(it->GetBucketIndex(&index));
  EXPECT_EQ(5u, index);
  EXPECT_EQ(16, min);
  EXPECT_EQ(2147483647, max);
  EXPECT_EQ(3, count);
  it->Next();
  EXPECT_TRUE(it->Done());
}

// Value 2 lands in [1, 3), which matches no bucket of the small ranges, so Add returns false.
TEST_F(SampleVectorTest, AddingMismatchedBoundariesFails) {
  auto other_ranges = std::make_unique<BucketRanges>(4);
  const int32_t bounds[] = {0, 1, 3, 2147483647};
  for (size_t i = 0; i < 4; ++i)
    other_ranges->set_range(i, bounds[i]);
  SampleVector other(42, other_ranges.get());
  other.Accumulate(2, 1);  // [1, 3) is no bucket of the small ranges
  EXPECT_FALSE(vector_.Add(other));
}

TEST(SampleVectorBucketIndexTest, ExactLinearAndSearchedRanges) {
  BucketRanges exact(12);
  LinearHistogram::InitializeBucketRanges(1, 10, &exact);  // 0..10, MAX
  // With exact ranges each value from 0 to 10 indexes its own bucket, and 1000 falls in the last
  // bucket, [10, MAX).
  SampleVector v(1, &exact);
  for (int32_t value = 0; value <= 10; ++value)
    EXPECT_EQ(static_cast<size_t>(value), v.GetBucketIndex(value));
  EXPECT_EQ(10u, v.GetBucketIndex(1000));
  auto small = SmallRanges();
  SampleVector s(1, small.get());
  // Values between boundaries take the lower bucket: 3 is in [2, 4), 15 in [8, 16), and 2147483646
  // in the last bucket.
  const std::pair<int32_t, size_t> kCases[] = {{0, 0}, {1, 1},  {2, 2},  {3, 2},
                                               {4, 3}, {15, 4}, {16, 5}, {2147483646, 5}};
  for (const auto& [value, bucket] : kCases)
    EXPECT_EQ(bucket, s.GetBucketIndex(value)) << value;
}

// Two threads write different buckets, so one thread's samples force a mount while the other's may
// sit in the word. Twenty rounds vary the interleaving, and exact counts of 500 show that no
// sample was lost or counted twice during the move.
TEST(SampleVectorConcurrencyTest, SamplesRacingTheMountAreCountedOnce) {
  auto ranges = SmallRanges();
  for (int round = 0; round < 20; ++round) {
    SampleVector v(1, ranges.get());
    std::thread a([&v] {
      for (int i = 0; i < 500; ++i)
        v.Accumulate(1, 1);
    });
    std::thread b([&v] {
      for (int i = 0; i < 500; ++i)
        v.Accumulate(9, 1);
    });
    a.join();
    b.join();
    EXPECT_EQ(500, v.GetCount(1));
    EXPECT_EQ(500, v.GetCount(9));
    EXPECT_EQ(1000, v.redundant_count());
  }
}

}  // namespace
}  // namespace base
