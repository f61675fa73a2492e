// File: base/metrics/histogram_functions.h
//
// Histogram recording by name: the recording functions of base/histogram_recorder.h, which
// this library serves once InstallMetricsPlatformServices has run (each call finds or creates
// the named histogram through its factory: one name hash and one locked lookup), and a scoped
// timer. Hot call sites keep the factory's pointer in a static instead.
//
//   base::RecordHistogramExactLinear("Windows.ReplaceFileResult", result, 12);
//
// Thread-safety: callable from any thread.

#ifndef BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
#define BASE_METRICS_HISTOGRAM_FUNCTIONS_H_

#include <stdint.h>

#include <string>
#include <string_view>

#include "base/histogram_recorder.h"
#include "base/time/time.h"

namespace base {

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
