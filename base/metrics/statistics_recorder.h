// StatisticsRecorder: the process-wide in-memory store of histograms, found by name.
//
// Histograms are created on first record and live until the process ends. Each keeps its
// shape (kind, minimum, maximum, bucket count, flags) and its sample counts per bucket.
// Recording and reading are thread-safe (one lock for the store).

#ifndef BASE_METRICS_STATISTICS_RECORDER_H_
#define BASE_METRICS_STATISTICS_RECORDER_H_

#include <stdint.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class HistogramKind : int32_t { kLinear, kExponential, kSparse };

// Flag of a histogram whose samples are uploaded with the metrics report.
constexpr int32_t kUmaTargetedHistogramFlag = 1;

// A copy of one histogram's shape and counts.
struct HistogramSnapshot {
  std::string name;
  HistogramKind kind = HistogramKind::kLinear;
  int32_t minimum = 0;
  int32_t maximum = 0;
  uint32_t bucket_count = 0;
  int32_t flags = 0;
  // Bucket i holds the samples v with boundaries[i] <= v < boundaries[i + 1]; the first
  // bucket takes the underflow, the last the overflow. Empty for sparse histograms.
  std::vector<int32_t> boundaries;
  // Count per bucket, keyed by the bucket's lowest sample (by the sample for sparse ones).
  std::map<int32_t, int32_t> counts;
  int32_t total_count = 0;
};

// Boundaries of a linear histogram: 0, then `bucket_count` - 1 evenly spaced values from
// `minimum` to `maximum`, then the largest int32.
std::vector<int32_t> LinearBoundaries(int32_t minimum, int32_t maximum, uint32_t bucket_count);
// Boundaries of an exponential histogram: 0, `minimum`, values spaced evenly in logarithm up
// to `maximum` (at least one apart), then the largest int32.
std::vector<int32_t> ExponentialBoundaries(int32_t minimum, int32_t maximum,
                                           uint32_t bucket_count);

class StatisticsRecorder {
 public:
  // Adds `sample` to the linear histogram `name` of range [`minimum`, `maximum`) with
  // `bucket_count` buckets (underflow and overflow included), creating it on first use. A
  // histogram already registered under the name keeps its first shape.
  static void AddLinear(std::string_view name, int32_t minimum, int32_t maximum,
                        uint32_t bucket_count, int32_t flags, int32_t sample);
  // Adds `sample` to the exponential histogram `name` of `bucket_count` buckets with
  // exponentially spaced boundaries from `minimum` to `maximum`, creating it on first use.
  static void AddExponential(std::string_view name, int32_t minimum, int32_t maximum,
                             uint32_t bucket_count, int32_t flags, int32_t sample);
  // Adds `sample` to the sparse histogram `name` (one bucket per distinct sample).
  static void AddSparse(std::string_view name, int32_t flags, int32_t sample);

  // A copy of the histogram `name`; false when none is registered.
  static bool GetSnapshot(std::string_view name, HistogramSnapshot* snapshot);
  // The names of all registered histograms, sorted.
  static std::vector<std::string> GetHistogramNames();

 private:
  struct Store;
  static Store& GetStore();
};

}  // namespace base

#endif  // BASE_METRICS_STATISTICS_RECORDER_H_
