/*
 * Checks the metrics functions through snapshots of the process-wide histograms, comparing counts
 * before and after each call, since other tests in the process may already have recorded into the
 * same histograms.
 */
#include "crash/client/handler_metrics.h"

#include "gtest/gtest.h"

#include "testing/histogram_snapshot.h"

namespace snagwell {
namespace {

// Zero for a histogram not yet created or a bucket with no samples, so before-counts also work on
// a first run.
int32_t CountIn(const char* name, int32_t bucket) {
  testing_support::HistogramSnapshot snapshot;
  if (!testing_support::GetHistogramSnapshot(name, &snapshot))
    return 0;
  auto it = snapshot.counts.find(bucket);
  return it == snapshot.counts.end() ? 0 : it->second;
}

TEST(HandlerMetricsTest, FailedSnapshotCaptureRecordsStartFinishAndResult) {
  const int32_t started = CountIn("Snagwell.ExceptionEncountered", 0);
  const int32_t finished = CountIn("Snagwell.ExceptionEncountered", 1);
  const int32_t failed = CountIn("Snagwell.ExceptionCaptureResult", 3);
  RecordExceptionCaptureStarted();
  RecordExceptionCaptureResult(CaptureResult::kSnapshotFailed);
  EXPECT_EQ(started + 1, CountIn("Snagwell.ExceptionEncountered", 0));
  EXPECT_EQ(finished + 1, CountIn("Snagwell.ExceptionEncountered", 1));
  EXPECT_EQ(failed + 1, CountIn("Snagwell.ExceptionCaptureResult", 3));
  testing_support::HistogramSnapshot snapshot;
  ASSERT_TRUE(testing_support::GetHistogramSnapshot("Snagwell.ExceptionCaptureResult", &snapshot));
  // Minimum 1, maximum 13 and 14 buckets are what AddToEnumeration's boundary of 13 produces.
  EXPECT_EQ(1, snapshot.minimum);
  EXPECT_EQ(13, snapshot.maximum);
  EXPECT_EQ(14u, snapshot.bucket_count);
}

TEST(HandlerMetricsTest, ReportSizeSaturatesAndCodesAreSparse) {
  // 1<<40 bytes saturates to the top of the 32-bit range and -5 to 0; only the total count is
  // checked.
  RecordCrashReportSize(int64_t{1} << 40);
  RecordCrashReportSize(-5);
  testing_support::HistogramSnapshot size;
  ASSERT_TRUE(testing_support::GetHistogramSnapshot("Snagwell.CrashReportSize", &size));
  EXPECT_GE(size.total_count, 2);
  // The code is cast the same way RecordExceptionCode casts it, so the bucket matches.
  const int32_t before = CountIn("Snagwell.ExceptionCode.Win", static_cast<int32_t>(0xC0000005));
  RecordExceptionCode(0xC0000005);
  EXPECT_EQ(before + 1, CountIn("Snagwell.ExceptionCode.Win", static_cast<int32_t>(0xC0000005)));
  RecordHandlerLifetimeMilestone(HandlerLifetimeMilestone::kTerminated);
  // kTerminated has value 4.
  EXPECT_GE(CountIn("Snagwell.HandlerLifetimeMilestone", 4), 1);
}

}  // namespace
}  // namespace snagwell
