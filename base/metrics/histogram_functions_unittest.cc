#include "base/metrics/histogram_functions.h"

#include <vector>

#include "base/metrics/statistics_recorder.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(HistogramFunctionsTest, ExactLinearHasUnderflowAndOverflowBuckets) {
  const char kName[] = "Test.ExactLinear";
  for (int32_t sample : {-5, 0, 1, 1, 5, 9, 10, 11, 1000})
    RecordHistogramExactLinear(kName, sample, 10);
  HistogramSnapshot snapshot;
  ASSERT_TRUE(StatisticsRecorder::GetSnapshot(kName, &snapshot));
  EXPECT_EQ(HistogramKind::kLinear, snapshot.kind);
  EXPECT_EQ(1, snapshot.minimum);
  EXPECT_EQ(10, snapshot.maximum);
  EXPECT_EQ(11u, snapshot.bucket_count);
  EXPECT_EQ(kUmaTargetedHistogramFlag, snapshot.flags);
  EXPECT_EQ(9, snapshot.total_count);
  EXPECT_EQ(2, snapshot.counts[0]);   // -5 and 0
  EXPECT_EQ(2, snapshot.counts[1]);
  EXPECT_EQ(1, snapshot.counts[5]);
  EXPECT_EQ(1, snapshot.counts[9]);
  EXPECT_EQ(3, snapshot.counts[10]);  // 10, 11 and 1000
}

TEST(HistogramFunctionsTest, FirstShapeOfANameStays) {
  RecordHistogramExactLinear("Test.Shape", 3, 12);
  RecordHistogramExactLinear("Test.Shape", 20, 6);
  HistogramSnapshot snapshot;
  ASSERT_TRUE(StatisticsRecorder::GetSnapshot("Test.Shape", &snapshot));
  EXPECT_EQ(12, snapshot.maximum);
  EXPECT_EQ(1, snapshot.counts[12]);
}

TEST(HistogramFunctionsTest, TimesUseExponentialMillisecondBuckets) {
  const char kName[] = "Test.Times";
  RecordHistogramTimes(kName, TimeDelta::FromMicroseconds(500));  // 0 ms: underflow
  RecordHistogramTimes(kName, TimeDelta::FromMilliseconds(9));    // bucket [8, 10)
  RecordHistogramTimes(kName, TimeDelta::FromMilliseconds(9000));  // bucket [8416, 10000)
  RecordHistogramTimes(kName, TimeDelta::FromSeconds(10));        // overflow
  RecordHistogramTimes(kName, TimeDelta::FromDays(1000));         // overflow, clamped
  HistogramSnapshot snapshot;
  ASSERT_TRUE(StatisticsRecorder::GetSnapshot(kName, &snapshot));
  EXPECT_EQ(HistogramKind::kExponential, snapshot.kind);
  EXPECT_EQ(1, snapshot.minimum);
  EXPECT_EQ(10000, snapshot.maximum);
  EXPECT_EQ(50u, snapshot.bucket_count);
  EXPECT_EQ(1, snapshot.counts[0]);
  EXPECT_EQ(1, snapshot.counts[8]);
  EXPECT_EQ(1, snapshot.counts[8416]);
  EXPECT_EQ(2, snapshot.counts[10000]);
  EXPECT_EQ(5, snapshot.total_count);
}

TEST(HistogramBoundariesTest, ExponentialSpacing) {
  const std::vector<int32_t> b = ExponentialBoundaries(1, 10000, 50);
  ASSERT_EQ(51u, b.size());
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14}),
            std::vector<int32_t>(b.begin(), b.begin() + 12));
  EXPECT_EQ(7083, b[47]);
  EXPECT_EQ(8416, b[48]);
  EXPECT_EQ(10000, b[49]);
  EXPECT_EQ(2147483647, b[50]);
}

TEST(HistogramBoundariesTest, LinearSpacing) {
  EXPECT_EQ((std::vector<int32_t>{0, 1, 4, 7, 10, 2147483647}), LinearBoundaries(1, 10, 5));
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 2147483647}), LinearBoundaries(1, 2, 3));
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 4, 2147483647}), LinearBoundaries(1, 4, 5));
}

TEST(HistogramFunctionsTest, SparseKeepsEverySample) {
  for (int32_t sample : {-7, 123456, 123456, 0})
    RecordHistogramSparse("Test.Sparse", sample);
  HistogramSnapshot snapshot;
  ASSERT_TRUE(StatisticsRecorder::GetSnapshot("Test.Sparse", &snapshot));
  EXPECT_EQ(HistogramKind::kSparse, snapshot.kind);
  EXPECT_EQ(4, snapshot.total_count);
  EXPECT_EQ(1, snapshot.counts[-7]);
  EXPECT_EQ(2, snapshot.counts[123456]);
  EXPECT_EQ(1, snapshot.counts[0]);
}

TEST(HistogramFunctionsTest, UnknownNameHasNoSnapshot) {
  HistogramSnapshot snapshot;
  EXPECT_FALSE(StatisticsRecorder::GetSnapshot("Test.NeverRecorded", &snapshot));
  RecordHistogramSparse("Test.Listed", 1);
  bool listed = false;
  for (const std::string& name : StatisticsRecorder::GetHistogramNames())
    listed |= name == "Test.Listed";
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace base
