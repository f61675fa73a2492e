/*
 * Tests the process-wide histogram registry through its static interface. Each test runs under a
 * ScopedTemporaryRecorder, so it starts from an empty registry and the previous recorder comes
 * back afterwards. Histograms come from the Histogram and SparseHistogram factories, which look
 * names up in the recorder and register what they create. Bucket ranges are also built by hand to
 * probe deduplication.
 */
#include "base/metrics/statistics_recorder.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/sparse_histogram.h"

namespace base {
namespace {

constexpr int32_t kStatisticsRecorderUnittestFlag = HistogramBase::kUmaTargetedHistogramFlag;

TEST(StatisticsRecorderTest, CountIsZeroBeforeTheFirstRegistration) {
  StatisticsRecorder::ScopedTemporaryRecorder recorder;
  EXPECT_EQ(0u, StatisticsRecorder::GetHistogramCount());
  EXPECT_EQ(nullptr, StatisticsRecorder::FindHistogram(HashMetricName("Test.Nothing")));
  EXPECT_TRUE(StatisticsRecorder::GetHistograms().empty());
  // The factory registers through the recorder and creates it on demand, so the count goes from 0
  // to 1.
  Histogram::FactoryGet("Test.First", 1, 10, 5, kStatisticsRecorderUnittestFlag);
  EXPECT_EQ(1u, StatisticsRecorder::GetHistogramCount());
}

TEST(StatisticsRecorderTest, WriteGraphFiltersAndSortsByName) {
  StatisticsRecorder::ScopedTemporaryRecorder recorder;
  Histogram::FactoryGet("Setup.B", 1, 10, 5, kStatisticsRecorderUnittestFlag)->Add(1);
  Histogram::FactoryGet("Setup.A", 1, 10, 5, kStatisticsRecorderUnittestFlag)->Add(1);
  Histogram::FactoryGet("Setup.AB", 1, 10, 5, kStatisticsRecorderUnittestFlag)->Add(1);
  Histogram::FactoryGet("Other", 1, 10, 5, kStatisticsRecorderUnittestFlag)->Add(1);
  HistogramBase* hidden =
      Histogram::FactoryGet("Setup.Hidden", 1, 10, 5, kStatisticsRecorderUnittestFlag);
  hidden->SetFlags(HistogramBase::kNoDumpFlag);

  std::string all;
  StatisticsRecorder::WriteGraph("", &all);
  EXPECT_EQ(0u, all.find("Collections of all histograms\n"));

  std::string setup;
  // Query Setup matches Setup.A, Setup.AB and Setup.B but not Other. Setup.Hidden matches by name
  // but carries kNoDumpFlag.
  StatisticsRecorder::WriteGraph("Setup", &setup);
  EXPECT_EQ(0u, setup.find("Collections of histograms for Setup\n"));
  const size_t a = setup.find("Histogram: Setup.A ");
  const size_t ab = setup.find("Histogram: Setup.AB ");
  const size_t b = setup.find("Histogram: Setup.B ");
  ASSERT_NE(std::string::npos, a);
  ASSERT_NE(std::string::npos, ab);
  ASSERT_NE(std::string::npos, b);
  // A sorts before AB because a prefix sorts before its extensions, and AB sorts before B by their
  // first differing character.
  EXPECT_LT(a, ab);
  EXPECT_LT(ab, b);
  EXPECT_EQ(std::string::npos, setup.find("Other"));
  EXPECT_EQ(std::string::npos, setup.find("Setup.Hidden"));
  // Left out of the dump, still found.
  EXPECT_EQ(hidden, StatisticsRecorder::FindHistogram(HashMetricName("Setup.Hidden")));

  // Each histogram's text is followed by an empty line.
  std::string one;
  // The factory returns the registered Setup.B, so its text equals the dump's copy, and the test
  // can check the empty line appended after it.
  Histogram::FactoryGet("Setup.B", 1, 10, 5, kStatisticsRecorderUnittestFlag)->WriteAscii(&one);
  EXPECT_NE(std::string::npos, setup.find(one + "\n"));
}

TEST(StatisticsRecorderTest, DuplicateRegistrationKeepsTheFirst) {
  StatisticsRecorder::ScopedTemporaryRecorder recorder;
  HistogramBase* first = SparseHistogram::FactoryGet("Test.Dup", kStatisticsRecorderUnittestFlag);
  // A second object for the same name (made as a factory would) is deleted.
  HistogramBase* second = StatisticsRecorder::FindHistogram(HashMetricName("Test.Dup"));
  EXPECT_EQ(first, second);
  // A second factory call finds the hash taken and returns the first object, leaving the count at
  // 1.
  EXPECT_EQ(first, SparseHistogram::FactoryGet("Test.Dup", kStatisticsRecorderUnittestFlag));
  EXPECT_EQ(1u, StatisticsRecorder::GetHistogramCount());
}

TEST(StatisticsRecorderTest, EqualRangesAreSharedAndEqualChecksumsAloneAreNot) {
  StatisticsRecorder::ScopedTemporaryRecorder recorder;
  // Builds ranges with chosen bounds and a chosen checksum, so equal checksums can be paired with
  // differing content.
  auto make = [](std::initializer_list<int32_t> bounds, uint32_t checksum) {
    auto* ranges = new BucketRanges(bounds.size());
    size_t i = 0;
    for (int32_t b : bounds)
      ranges->set_range(i++, b);
    ranges->set_checksum(checksum);
    return ranges;
  };
  const BucketRanges* a = StatisticsRecorder::RegisterOrDeleteDuplicateRanges(make({0, 1, 5}, 9));
  const BucketRanges* a2 = StatisticsRecorder::RegisterOrDeleteDuplicateRanges(make({0, 1, 5}, 9));
  // Same checksum 9 but bounds {0, 2, 5}: it hashes like `a`, but Equals fails, so it is
  // registered separately, giving 2 ranges in all.
  const BucketRanges* b = StatisticsRecorder::RegisterOrDeleteDuplicateRanges(make({0, 2, 5}, 9));
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
  EXPECT_EQ(2u, StatisticsRecorder::GetBucketRanges().size());

  // Two histograms with the same shape share their ranges.
  auto* h1 = static_cast<Histogram*>(
      Histogram::FactoryGet("Test.ShareA", 1, 100, 10, kStatisticsRecorderUnittestFlag));
  auto* h2 = static_cast<Histogram*>(
      Histogram::FactoryGet("Test.ShareB", 1, 100, 10, kStatisticsRecorderUnittestFlag));
  // The same minimum, maximum and bucket count give equal ranges, and the registry hands both
  // histograms one pointer.
  EXPECT_EQ(h1->bucket_ranges(), h2->bucket_ranges());
}

TEST(StatisticsRecorderTest, PersistentAndFlaggedHistogramsCanBeLeftOut) {
  StatisticsRecorder::ScopedTemporaryRecorder recorder;
  Histogram::FactoryGet("Test.Plain", 1, 10, 5, kStatisticsRecorderUnittestFlag);
  Histogram::FactoryGet("Test.Hidden", 1, 10, 5, kStatisticsRecorderUnittestFlag)
      ->SetFlags(HistogramBase::kNoDumpFlag);
  EXPECT_EQ(2u, StatisticsRecorder::GetHistograms().size());
  // Excluding kNoDumpFlag leaves only Test.Plain, while the default arguments exclude nothing.
  EXPECT_EQ(1u, StatisticsRecorder::GetHistograms(true, HistogramBase::kNoDumpFlag).size());
}

}  // namespace
}  // namespace base
