// Histogram recording by name into the process-wide StatisticsRecorder.
//
// Each function finds or creates the named histogram and adds one sample; none reports a
// failure. Thread-safe.
//
//   base::RecordHistogramExactLinear("Windows.ReplaceFileResult", result, 12);

#ifndef BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
#define BASE_METRICS_HISTOGRAM_FUNCTIONS_H_

#include <stdint.h>

#include <string_view>

#include "base/time/time.h"

namespace base {

// Adds `sample` to the linear histogram `name` with minimum 1, maximum `exclusive_max` and
// `exclusive_max` + 1 buckets (underflow and overflow included), flagged for upload.
void RecordHistogramExactLinear(std::string_view name, int32_t sample, int32_t exclusive_max);

// Adds `sample` in milliseconds to the exponential time histogram `name` (1 ms to 10 s, 50
// buckets), flagged for upload.
void RecordHistogramTimes(std::string_view name, TimeDelta sample);

// Adds `sample` to the sparse histogram `name`, flagged for upload.
void RecordHistogramSparse(std::string_view name, int32_t sample);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
