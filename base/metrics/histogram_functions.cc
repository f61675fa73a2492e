/*
 * Implements ScopedHistogramTimer. It reads the tick clock when it is built, and its destructor
 * measures the elapsed time and records it into the histogram named at construction. The Timing
 * value picks the factory arguments, so each timing fixes its own bucket layout. The histogram is
 * found or created only at destruction.
 */
#include "base/metrics/histogram_functions.h"

#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"

namespace base {

namespace {
constexpr int32_t kTargeted = HistogramBase::kUmaTargetedHistogramFlag;
}  // namespace

ScopedHistogramTimer::ScopedHistogramTimer(std::string_view name, Timing timing)
    : start_(TimeTicks::Now()), timing_(timing), name_(name) {}

ScopedHistogramTimer::~ScopedHistogramTimer() {
  // An empty name creates no histogram at all, which the unittest checks through the recorder's
  // histogram count.
  if (name_.empty())
    return;
  const TimeDelta elapsed = TimeTicks::Now() - start_;
  switch (timing_) {
    case Timing::kMicrosecondsUpTo10Seconds:
      // Samples here are microseconds, so 10,000,000 is 10 s.
      Histogram::FactoryGet(name_, 1, 10000000, 50, kTargeted)
          ->AddTimeMicrosecondsGranularity(elapsed);
      break;
    case Timing::kMediumTimes:
      // FactoryTimeGet takes its range as TimeDelta; 1 ms to 10 s gives the 1 to 10000 millisecond
      // layout the unittest expects.
      Histogram::FactoryTimeGet(name_, TimeDelta::FromMilliseconds(1), TimeDelta::FromSeconds(10),
                                50, kTargeted)
          ->AddTime(elapsed);
      break;
    case Timing::kLongTimes:
      Histogram::FactoryTimeGet(name_, TimeDelta::FromMilliseconds(1), TimeDelta::FromSeconds(180),
                                50, kTargeted)
          ->AddTime(elapsed);
      break;
    case Timing::kLongTimes1Hour:
      Histogram::FactoryTimeGet(name_, TimeDelta::FromMilliseconds(1), TimeDelta::FromSeconds(3600),
                                50, kTargeted)
          ->AddTime(elapsed);
      break;
  }
}

}  // namespace base
