#include "base/metrics/histogram_functions.h"

#include "base/metrics/statistics_recorder.h"

namespace base {

void RecordHistogramExactLinear(std::string_view name, int32_t sample, int32_t exclusive_max) {
  StatisticsRecorder::AddLinear(name, 1, exclusive_max,
                                static_cast<uint32_t>(exclusive_max) + 1,
                                kUmaTargetedHistogramFlag, sample);
}

void RecordHistogramTimes(std::string_view name, TimeDelta sample) {
  const int64_t ms = sample.InMilliseconds();
  const int32_t clamped = ms > INT32_MAX ? INT32_MAX : ms < INT32_MIN ? INT32_MIN
                                                                     : static_cast<int32_t>(ms);
  StatisticsRecorder::AddExponential(name, 1, 10000, 50, kUmaTargetedHistogramFlag, clamped);
}

void RecordHistogramSparse(std::string_view name, int32_t sample) {
  StatisticsRecorder::AddSparse(name, kUmaTargetedHistogramFlag, sample);
}

}  // namespace base
