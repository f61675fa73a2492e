// Histogram recording as this library sees it. The histograms themselves belong to the
// metrics library (base/metrics), which sits above this one: it implements HistogramRecorder
// and installs it during start-up (base::InstallMetricsPlatformServices, called by the program
// entry and the test main). Until then every recording function here does nothing.
//
//   base::RecordHistogramExactLinear("Windows.ReplaceFileResult", result, 12);
//
// Thread-safety: the recorder is installed once during start-up; the recording functions
// are callable from any thread.

#ifndef BASE_HISTOGRAM_RECORDER_H_
#define BASE_HISTOGRAM_RECORDER_H_

#include <stdint.h>

#include <memory>
#include <string_view>

#include "base/time/time.h"

namespace base {

// Finds or creates the named histogram (uploaded, with the shape the function names) and adds
// one sample; none reports a failure.
class HistogramRecorder {
 public:
  virtual ~HistogramRecorder() = default;

  virtual void RecordExactLinear(std::string_view name, int32_t sample, int32_t exclusive_max) = 0;
  virtual void RecordPercentage(std::string_view name, int32_t percent) = 0;
  virtual void RecordCounts100(std::string_view name, int32_t sample) = 0;
  virtual void RecordTimes(std::string_view name, TimeDelta sample) = 0;
  virtual void RecordCustomTimes(std::string_view name, TimeDelta sample, TimeDelta minimum,
                                 TimeDelta maximum, int32_t bucket_count) = 0;
  virtual void RecordCustomMicrosecondsTimes(std::string_view name, TimeDelta sample,
                                             int32_t minimum, int32_t maximum,
                                             int32_t bucket_count) = 0;
  virtual void RecordSparse(std::string_view name, int32_t sample) = 0;
};

// Installs `recorder` (none for null) and hands back the recorder installed before. What is
// installed is never destroyed by this library, so recording during exit still reaches it.
std::unique_ptr<HistogramRecorder> SetHistogramRecorder(
    std::unique_ptr<HistogramRecorder> recorder);
// The installed recorder, or null.
HistogramRecorder* GetHistogramRecorder();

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
                                            int32_t minimum, int32_t maximum, int32_t bucket_count);
// Adds `sample` to the sparse histogram `name` (not clamped).
void RecordHistogramSparse(std::string_view name, int32_t sample);

}  // namespace base

#endif  // BASE_HISTOGRAM_RECORDER_H_
