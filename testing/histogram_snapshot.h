// A test's view of one registered histogram: its kind, declared limits, flags, boundaries
// and counts, read through the statistics recorder and a snapshot of all samples.
//
//   testing_support::HistogramSnapshot s;
//   ASSERT_TRUE(testing_support::GetHistogramSnapshot("Setup.Install.Result", &s));
//   EXPECT_EQ(1, s.counts[0]);
//
// Header-only; thread-safe as the recorder is.

#ifndef TESTING_HISTOGRAM_SNAPSHOT_H_
#define TESTING_HISTOGRAM_SNAPSHOT_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/statistics_recorder.h"

namespace testing_support {

struct HistogramSnapshot {
  std::string name;
  base::HistogramType kind = base::DUMMY_HISTOGRAM;
  // Declared minimum and maximum (boundaries 1 and bucket_count - 1); 0 for sparse ones.
  int32_t minimum = 0;
  int32_t maximum = 0;
  size_t bucket_count = 0;
  int32_t flags = 0;
  // All boundaries, underflow and overflow included; empty for sparse histograms.
  std::vector<int32_t> boundaries;
  // Count per non-empty bucket, keyed by the bucket's lower boundary (the value for sparse).
  std::map<int32_t, int32_t> counts;
  int32_t total_count = 0;
};

// Reads the histogram registered under `name`; false when there is none.
inline bool GetHistogramSnapshot(std::string_view name, HistogramSnapshot* snapshot) {
  base::HistogramBase* histogram =
      base::StatisticsRecorder::FindHistogram(base::HashMetricName(name));
  if (!histogram)
    return false;
  *snapshot = HistogramSnapshot();
  snapshot->name.assign(histogram->histogram_name());
  snapshot->kind = histogram->GetType();
  snapshot->flags = histogram->flags();
  snapshot->bucket_count = histogram->BucketCount();
  for (size_t i = 0; snapshot->bucket_count && i <= snapshot->bucket_count; ++i)
    snapshot->boundaries.push_back(histogram->Range(i));
  if (snapshot->boundaries.size() >= 3) {
    snapshot->minimum = snapshot->boundaries[1];
    snapshot->maximum = snapshot->boundaries[snapshot->bucket_count - 1];
  }
  const std::unique_ptr<base::HistogramSamples> samples = histogram->SnapshotSamples();
  for (auto it = samples->Iterator(); !it->Done(); it->Next()) {
    int32_t min;
    int64_t max;
    int32_t count;
    it->Get(&min, &max, &count);
    snapshot->counts[min] += count;
  }
  snapshot->total_count = samples->TotalCount();
  return true;
}

}  // namespace testing_support

#endif  // TESTING_HISTOGRAM_SNAPSHOT_H_
