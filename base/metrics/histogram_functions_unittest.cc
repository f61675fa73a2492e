/*
 * Tests the by-name recording functions and ScopedHistogramTimer under the
 * TemporaryStatisticsRecorderTest fixture. Each test records through the public calls, reads the
 * result back as a HistogramSnapshot whose counts are keyed by bucket minimum, and compares kind,
 * range, bucket count, flags and counts. Two tests check BucketRanges boundary tables and
 * checksums directly.
 */
#include "base/metrics/histogram_functions.h"

#include <vector>

#include "gtest/gtest.h"

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "testing/histogram_snapshot.h"
#include "testing/temporary_statistics_recorder.h"

namespace base {
namespace {

using HistogramFunctionsTest = testing_support::TemporaryStatisticsRecorderTest;
using HistogramBoundariesTest = testing_support::TemporaryStatisticsRecorderTest;
using ScopedHistogramTimerTest = testing_support::TemporaryStatisticsRecorderTest;

// With maximum 10 there are 11 buckets: underflow [0,1) takes values below 1, one bucket each for
// 1 to 9, and overflow [10, INT32_MAX) takes 10 and above.
TEST_F(HistogramFunctionsTest, ExactLinearHasUnderflowAndOverflowBuckets) {
  const char kName[] = "Test.ExactLinear";
  for (int32_t sample : {-5, 0, 1, 1, 5, 9, 10, 11, 1000})
    RecordHistogramExactLinear(kName, sample, 10);
  testing_support::HistogramSnapshot snapshot;
  ASSERT_TRUE(testing_support::GetHistogramSnapshot(kName, &snapshot));
  EXPECT_EQ(LINEAR_HISTOGRAM, snapshot.kind);
  EXPECT_EQ(1, snapshot.minimum);
  EXPECT_EQ(10, snapshot.maximum);
  EXPECT_EQ(11u, snapshot.bucket_count);
  EXPECT_EQ(HistogramBase::kUmaTargetedHistogramFlag, snapshot.flags);
  // All nine calls are counted: 2 + 2 + 1 + 1 + 3.
  EXPECT_EQ(9, snapshot.total_count);
  EXPECT_EQ(2, snapshot.counts[0]);  // -5 and 0
  EXPECT_EQ(2, snapshot.counts[1]);
  EXPECT_EQ(1, snapshot.counts[5]);
  EXPECT_EQ(1, snapshot.counts[9]);
  EXPECT_EQ(3, snapshot.counts[10]);  // 10, 11 and 1000
}

// The first call fixes the shape at maximum 12. The call with maximum 6 does not match it, so only
// the two matching calls reach this histogram.
TEST_F(HistogramFunctionsTest, FirstShapeOfANameStaysAndOtherShapesAreDiscarded) {
  RecordHistogramExactLinear("Test.Shape", 3, 12);
  RecordHistogramExactLinear("Test.Shape", 20, 6);  // another shape: the dummy takes it
  RecordHistogramExactLinear("Test.Shape", 20, 12);
  testing_support::HistogramSnapshot snapshot;
  ASSERT_TRUE(testing_support::GetHistogramSnapshot("Test.Shape", &snapshot));
  EXPECT_EQ(12, snapshot.maximum);
  EXPECT_EQ(1, snapshot.counts[3]);
  // 20 is above the maximum of 12, so it lands in the overflow bucket whose minimum is 12.
  EXPECT_EQ(1, snapshot.counts[12]);
  EXPECT_EQ(2, snapshot.total_count);
}

// Times use 1 ms to 10 s in 50 exponential buckets.
TEST_F(HistogramFunctionsTest, TimesUseExponentialMillisecondBuckets) {
  const char kName[] = "Test.Times";
  RecordHistogramTimes(kName, TimeDelta::FromMicroseconds(500));   // 0 ms: underflow
  RecordHistogramTimes(kName, TimeDelta::FromMilliseconds(9));     // bucket [8, 10)
  RecordHistogramTimes(kName, TimeDelta::FromMilliseconds(9000));  // bucket [8416, 10000)
  RecordHistogramTimes(kName, TimeDelta::FromSeconds(10));         // overflow
  // 1000 days in milliseconds exceeds int32, so TimeDeltaToClampedMilliseconds records 2147483647,
  // which falls in the overflow bucket starting at 10000.
  RecordHistogramTimes(kName, TimeDelta::FromDays(1000));          // overflow, clamped
  testing_support::HistogramSnapshot snapshot;
  ASSERT_TRUE(testing_support::GetHistogramSnapshot(kName, &snapshot));
  EXPECT_EQ(HISTOGRAM, snapshot.kind);
  EXPECT_EQ(1, snapshot.minimum);
  EXPECT_EQ(10000, snapshot.maximum);
  EXPECT_EQ(50u, snapshot.bucket_count);
  EXPECT_EQ(1, snapshot.counts[0]);
  EXPECT_EQ(1, snapshot.counts[8]);
  EXPECT_EQ(1, snapshot.counts[8416]);
  // 10 s is exactly 10000 ms, the maximum, and the maximum already belongs to the overflow bucket.
  EXPECT_EQ(2, snapshot.counts[10000]);
  EXPECT_EQ(5, snapshot.total_count);
}

std::vector<int32_t> Boundaries(const BucketRanges& ranges) {
  return ranges.data();
}

TEST_F(HistogramBoundariesTest, ExponentialSpacingAndChecksum) {
  // 51 boundaries describe 50 buckets; boundary 0 opens the underflow bucket and INT32_MAX closes
  // the overflow bucket.
  BucketRanges ranges(51);
  Histogram::InitializeBucketRanges(1, 10000, &ranges);
  const std::vector<int32_t> b = Boundaries(ranges);
  ASSERT_EQ(51u, b.size());
  // The first boundaries are consecutive integers up to 8, after which the spacing widens to steps
  // of 2.
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14}),
            std::vector<int32_t>(b.begin(), b.begin() + 12));
  EXPECT_EQ(7083, b[47]);
  EXPECT_EQ(8416, b[48]);
  EXPECT_EQ(10000, b[49]);
  EXPECT_EQ(2147483647, b[50]);
  // The checksum is pinned for this exact table, so any change to the spacing shows up here even
  // if the spot checks above still pass.
  EXPECT_EQ(0x977d69f8u, ranges.checksum());
  EXPECT_TRUE(ranges.HasValidChecksum());
}

TEST_F(HistogramBoundariesTest, LinearSpacingAndChecksum) {
  struct Case {
    int32_t minimum, maximum;
    size_t buckets;
    std::vector<int32_t> expected;
  };
  // 1 to 10 over 5 buckets gives steps of 3 (1, 4, 7, 10); 1 to 2 over 3 buckets is the boolean
  // layout; 1 to 4 over 5 buckets gives one integer per bucket.
  const Case kCases[] = {
      {1, 10, 5, {0, 1, 4, 7, 10, 2147483647}},
      {1, 2, 3, {0, 1, 2, 2147483647}},
      {1, 4, 5, {0, 1, 2, 3, 4, 2147483647}},
  };
  for (const Case& c : kCases) {
    BucketRanges ranges(c.buckets + 1);
    LinearHistogram::InitializeBucketRanges(c.minimum, c.maximum, &ranges);
    EXPECT_EQ(c.expected, Boundaries(ranges));
  }
  // Four boundaries make the three buckets of the boolean layout from the second case: 0, 1, 2 and
  // INT32_MAX.
  BucketRanges boolean_ranges(4);
  LinearHistogram::InitializeBucketRanges(1, 2, &boolean_ranges);
  EXPECT_EQ(0x3eb2a456u, boolean_ranges.checksum());
}

// Sparse histograms keep one count per exact value, negatives and large values included, with no
// range or bucket layout.
TEST_F(HistogramFunctionsTest, SparseKeepsEverySample) {
  for (int32_t sample : {-7, 123456, 123456, 0})
    RecordHistogramSparse("Test.Sparse", sample);
  testing_support::HistogramSnapshot snapshot;
  ASSERT_TRUE(testing_support::GetHistogramSnapshot("Test.Sparse", &snapshot));
  EXPECT_EQ(SPARSE_HISTOGRAM, snapshot.kind);
  EXPECT_EQ(4, snapshot.total_count);
  EXPECT_EQ(1, snapshot.counts[-7]);
  EXPECT_EQ(2, snapshot.counts[123456]);
  EXPECT_EQ(1, snapshot.counts[0]);
}

// A name that was never recorded gives false; once something is recorded, the name is listed by
// StatisticsRecorder::GetHistograms.
TEST_F(HistogramFunctionsTest, UnknownNameHasNoSnapshot) {
  testing_support::HistogramSnapshot snapshot;
  EXPECT_FALSE(testing_support::GetHistogramSnapshot("Test.NeverRecorded", &snapshot));
  RecordHistogramSparse("Test.Listed", 1);
  bool listed = false;
  for (HistogramBase* histogram : StatisticsRecorder::GetHistograms())
    listed |= histogram->histogram_name() == "Test.Listed";
  EXPECT_TRUE(listed);
}

TEST_F(HistogramFunctionsTest, EachFunctionBuildsItsShape) {
  RecordHistogramPercentage("Test.Fn.Percent", 50);
  RecordHistogramCounts100("Test.Fn.Counts100", 7);
  RecordHistogramCustomTimes("Test.Fn.CustomTimes", TimeDelta::FromSeconds(2),
                             TimeDelta::FromMilliseconds(1), TimeDelta::FromMinutes(3), 40);
  RecordHistogramCustomMicrosecondsTimes("Test.Fn.Micro", TimeDelta::FromMicroseconds(300), 1,
                                         1000000, 30);
  struct Case {
    const char* name;
    HistogramType kind;
    int32_t minimum, maximum;
    size_t buckets;
    int32_t total;
  };
  // Percent uses maximum 101 with 102 buckets, so 100 still has its own bucket below overflow.
  // CustomTimes turns 3 minutes into 180000 ms. The microsecond case counts its sample only on
  // high-resolution clocks.
  const Case kCases[] = {
      {"Test.Fn.Percent", LINEAR_HISTOGRAM, 1, 101, 102, 1},
      {"Test.Fn.Counts100", HISTOGRAM, 1, 100, 50, 1},
      {"Test.Fn.CustomTimes", HISTOGRAM, 1, 180000, 40, 1},
      {"Test.Fn.Micro", HISTOGRAM, 1, 1000000, 30, IsHighResolutionTicks() ? 1 : 0},
  };
  for (const Case& c : kCases) {
    testing_support::HistogramSnapshot snapshot;
    ASSERT_TRUE(testing_support::GetHistogramSnapshot(c.name, &snapshot)) << c.name;
    EXPECT_EQ(c.kind, snapshot.kind) << c.name;
    EXPECT_EQ(c.minimum, snapshot.minimum) << c.name;
    EXPECT_EQ(c.maximum, snapshot.maximum) << c.name;
    EXPECT_EQ(c.buckets, snapshot.bucket_count) << c.name;
    EXPECT_EQ(c.total, snapshot.total_count) << c.name;
  }
}

TEST_F(ScopedHistogramTimerTest, RecordsOnceAtScopeEndUnlessUnnamed) {
  struct Case {
    const char* name;
    ScopedHistogramTimer::Timing timing;
    int32_t maximum;
  };
  const Case kCases[] = {
      {"Test.Timer.Micro", ScopedHistogramTimer::Timing::kMicrosecondsUpTo10Seconds, 10000000},
      {"Test.Timer.Medium", ScopedHistogramTimer::Timing::kMediumTimes, 10000},
      {"Test.Timer.Long", ScopedHistogramTimer::Timing::kLongTimes, 180000},
      {"Test.Timer.Hour", ScopedHistogramTimer::Timing::kLongTimes1Hour, 3600000},
  };
  // The inner block ends each timer before the snapshot is taken, because the destructor is what
  // records.
  for (const Case& c : kCases) {
    { ScopedHistogramTimer timer(c.name, c.timing); }
    testing_support::HistogramSnapshot snapshot;
    ASSERT_TRUE(testing_support::GetHistogramSnapshot(c.name, &snapshot)) << c.name;
    EXPECT_EQ(c.maximum, snapshot.maximum) << c.name;
    // The microsecond timer records only where IsHighResolutionTicks is true, so its expected
    // total depends on the machine.
    const bool counted = c.timing != ScopedHistogramTimer::Timing::kMicrosecondsUpTo10Seconds ||
                         IsHighResolutionTicks();
    EXPECT_EQ(counted ? 1 : 0, snapshot.total_count) << c.name;
  }
  // An unnamed timer must not even create a histogram, so the test compares the registered count
  // instead of reading a snapshot.
  const size_t before = StatisticsRecorder::GetHistogramCount();
  { ScopedHistogramTimer unnamed(""); }
  EXPECT_EQ(before, StatisticsRecorder::GetHistogramCount());
}

}  // namespace
}  // namespace base
