/*
 * Tests sparse histogram recording, lookup by name, sample-map arithmetic, deltas and concurrent
 * use, with each test run through the temporary statistics recorder fixture.
 */
#include "base/metrics/sparse_histogram.h"

#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/sample_map.h"
#include "testing/temporary_statistics_recorder.h"

namespace base {
namespace {

using SparseHistogramTest = testing_support::TemporaryStatisticsRecorderTest;

constexpr int32_t kSparseHistogramUnittestFlag = HistogramBase::kUmaTargetedHistogramFlag;

TEST_F(SparseHistogramTest, NegativeValuesAreTheirOwnEntries) {
  RecordHistogramSparse("Test.Sparse.Negative", -3);
  RecordHistogramSparse("Test.Sparse.Negative", -3);
  RecordHistogramSparse("Test.Sparse.Negative", 2000000000);
  HistogramBase* h =
      SparseHistogram::FactoryGet("Test.Sparse.Negative", kSparseHistogramUnittestFlag);
  std::unique_ptr<HistogramSamples> samples = h->SnapshotSamples();
  EXPECT_EQ(2, samples->GetCount(-3));
  EXPECT_EQ(1, samples->GetCount(2000000000));
  EXPECT_EQ(0, samples->GetCount(0));
  // The sum is 2000000000 + 2 × (−3), and negative values keep entries of their own.
  EXPECT_EQ(2000000000 - 6, samples->sum());
  EXPECT_FALSE(h->MatchesArguments(0, 0, 0));
}

// The name is first taken by a bucketed histogram, so the sparse lookup has to yield the dummy.
TEST_F(SparseHistogramTest, BucketedNameGivesTheDummy) {
  Histogram::FactoryGet("Test.Sparse.Taken", 1, 100, 10, kSparseHistogramUnittestFlag);
  EXPECT_EQ(DummyHistogram::GetInstance(),
            SparseHistogram::FactoryGet("Test.Sparse.Taken", kSparseHistogramUnittestFlag));
}

// 1 − 3 leaves −2 both in the entry and in the total.
TEST_F(SparseHistogramTest, SubtractingMoreThanAValueHoldsGoesNegative) {
  SampleMap map(1);
  map.Accumulate(7, 1);
  SampleMap more(1);
  more.Accumulate(7, 3);
  EXPECT_TRUE(map.Subtract(more));
  EXPECT_EQ(-2, map.GetCount(7));
  EXPECT_EQ(-2, map.TotalCount());
}

// Value 50 lands in a bucket spanning several values, which a sample map cannot hold, so Add
// fails.
TEST_F(SparseHistogramTest, MapsRefuseBucketsWiderThanOneValue) {
  HistogramBase* bucketed =
      Histogram::FactoryGet("Test.Sparse.Wide", 1, 100, 10, kSparseHistogramUnittestFlag);
  bucketed->Add(50);
  SampleMap map(1);
  EXPECT_FALSE(map.Add(*bucketed->SnapshotSamples()));
}

TEST_F(SparseHistogramTest, DeltaAndLoggedSamples) {
  HistogramBase* h = SparseHistogram::FactoryGet("Test.Sparse.Delta", kSparseHistogramUnittestFlag);
  h->Add(1);
  h->Add(1);
  h->Add(9);
  // The delta takes all three samples; afterwards nothing is unlogged, while the full snapshot
  // still counts 3 from the logged map.
  std::unique_ptr<HistogramSamples> delta = h->SnapshotDelta();
  EXPECT_EQ(2, delta->GetCount(1));
  EXPECT_EQ(0, h->SnapshotUnlogged()->TotalCount());
  EXPECT_EQ(3, h->SnapshotSamples()->TotalCount());
  h->Add(4);
  // Only the sample of 4, recorded after the delta, remains for the final delta.
  std::unique_ptr<HistogramSamples> final_delta = h->SnapshotFinalDelta();
  EXPECT_EQ(1, final_delta->TotalCount());
}

TEST_F(SparseHistogramTest, ConcurrentRecordingLosesNothing) {
  HistogramBase* h =
      SparseHistogram::FactoryGet("Test.Sparse.Threads", kSparseHistogramUnittestFlag);
  std::vector<std::thread> threads;
  // Four threads record 250 samples each; the values i % 7 + t overlap between threads, so they
  // contend on the same entries, and the total must reach exactly 1000.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([h, t] {
      for (int i = 0; i < 250; ++i)
        h->Add(i % 7 + t);
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(1000, h->SnapshotSamples()->TotalCount());
}

}  // namespace
}  // namespace base
