// File: base/metrics/histogram_functions.h
//
// Histogram recording by name. Each function finds or creates the named histogram through its
// factory on every call (one name hash and one locked lookup) and adds one sample; none
// reports a failure. Hot call sites keep the factory's pointer in a static instead.
//
//   base::RecordHistogramExactLinear("Windows.ReplaceFileResult", result, 12);
//
// Thread-safety: callable from any thread.

#ifndef BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
#define BASE_METRICS_HISTOGRAM_FUNCTIONS_H_

#include <stdint.h>

#include <string>
#include <string_view>

#include "base/time/time.h"

namespace base {

// Adds `sample` to the linear histogram `name` (1 to `exclusive_max`, `exclusive_max` + 1
// buckets), so sample v lands in bucket v for 0 <= v <= `exclusive_max`.
void RecordHistogramExactLinear(std::string_view name, int32_t sample, int32_t exclusive_max);
// Adds `percent` to the linear histogram `name` (1 to 101, 102 buckets).
void RecordHistogramPercentage(std::string_view name, int32_t percent);
// Adds `sample` to the exponential histogram `name` (1 to 100, 50 buckets).
void RecordHistogramCounts100(std::string_view name, int32_t sample);
// Adds `sample` in milliseconds to the exponential histogram `name` (1 ms to 10 s, 50
// buckets).
void RecordHistogramTimes(std::string_view name, TimeDelta sample);
// Adds `sample` in milliseconds to the exponential histogram `name` of the given limits.
void RecordHistogramCustomTimes(std::string_view name, TimeDelta sample, TimeDelta minimum,
                                TimeDelta maximum, int32_t bucket_count);
// Adds `sample` in microseconds (limits in microseconds) when the tick clock is
// high-resolution; otherwise records nothing.
void RecordHistogramCustomMicrosecondsTimes(std::string_view name, TimeDelta sample,
                                            int32_t minimum, int32_t maximum,
                                            int32_t bucket_count);
// Adds `sample` to the sparse histogram `name` (not clamped).
void RecordHistogramSparse(std::string_view name, int32_t sample);

// Records the time from construction to destruction into the histogram `name` (nothing when
// the name is empty).
class ScopedHistogramTimer {
 public:
  enum class Timing {
    kMicrosecondsUpTo10Seconds = 0,  // 1 us to 10 s, microsecond granularity
    kMediumTimes = 1,                // 1 ms to 10 s
    kLongTimes = 2,                  // 1 ms to 180 s
    kLongTimes1Hour = 3,             // 1 ms to 3600 s
  };

  explicit ScopedHistogramTimer(std::string_view name, Timing timing = Timing::kMediumTimes);
  ScopedHistogramTimer(const ScopedHistogramTimer&) = delete;
  ScopedHistogramTimer& operator=(const ScopedHistogramTimer&) = delete;
  ~ScopedHistogramTimer();

 private:
  const TimeTicks start_;
  const Timing timing_;
  const std::string name_;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
