#include "base/metrics/histogram_functions.h"

#include "base/metrics/statistics_recorder.h"

namespace base {

void RecordHistogramExactLinear(std::string_view name, int32_t sample, int32_t exclusive_max) {
  StatisticsRecorder::AddLinear(name, 1, exclusive_max,
                                static_cast<uint32_t>(exclusive_max) + 1,
                                kUmaTargetedHistogramFlag, sample);
}

void RecordHistogramSparse(std::string_view name, int32_t sample) {
  StatisticsRecorder::AddSparse(name, kUmaTargetedHistogramFlag, sample);
}

}  // namespace base
