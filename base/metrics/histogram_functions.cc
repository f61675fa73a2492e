#include "base/metrics/histogram_functions.h"

#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"

namespace base {

namespace {
constexpr int32_t kTargeted = HistogramBase::kUmaTargetedHistogramFlag;
}  // namespace

void RecordHistogramExactLinear(std::string_view name, int32_t sample, int32_t exclusive_max) {
  LinearHistogram::FactoryGet(name, 1, exclusive_max, static_cast<size_t>(exclusive_max) + 1,
                              kTargeted)
      ->Add(sample);
}

void RecordHistogramPercentage(std::string_view name, int32_t percent) {
  LinearHistogram::FactoryGet(name, 1, 101, 102, kTargeted)->Add(percent);
}

void RecordHistogramCounts100(std::string_view name, int32_t sample) {
  Histogram::FactoryGet(name, 1, 100, 50, kTargeted)->Add(sample);
}

void RecordHistogramTimes(std::string_view name, TimeDelta sample) {
  Histogram::FactoryTimeGet(name, TimeDelta::FromMilliseconds(1), TimeDelta::FromSeconds(10), 50,
                            kTargeted)
      ->AddTime(sample);
}

void RecordHistogramCustomTimes(std::string_view name, TimeDelta sample, TimeDelta minimum,
                                TimeDelta maximum, int32_t bucket_count) {
  Histogram::FactoryTimeGet(name, minimum, maximum, static_cast<size_t>(bucket_count), kTargeted)
      ->AddTime(sample);
}

void RecordHistogramCustomMicrosecondsTimes(std::string_view name, TimeDelta sample,
                                            int32_t minimum, int32_t maximum,
                                            int32_t bucket_count) {
  Histogram::FactoryGet(name, minimum, maximum, static_cast<size_t>(bucket_count), kTargeted)
      ->AddTimeMicrosecondsGranularity(sample);
}

void RecordHistogramSparse(std::string_view name, int32_t sample) {
  SparseHistogram::FactoryGet(name, kTargeted)->Add(sample);
}

ScopedHistogramTimer::ScopedHistogramTimer(std::string_view name, Timing timing)
    : start_(TimeTicks::Now()), timing_(timing), name_(name) {}

ScopedHistogramTimer::~ScopedHistogramTimer() {
  if (name_.empty())
    return;
  const TimeDelta elapsed = TimeTicks::Now() - start_;
  switch (timing_) {
    case Timing::kMicrosecondsUpTo10Seconds:
      Histogram::FactoryGet(name_, 1, 10000000, 50, kTargeted)
          ->AddTimeMicrosecondsGranularity(elapsed);
      break;
    case Timing::kMediumTimes:
      Histogram::FactoryTimeGet(name_, TimeDelta::FromMilliseconds(1), TimeDelta::FromSeconds(10),
                                50, kTargeted)
          ->AddTime(elapsed);
      break;
    case Timing::kLongTimes:
      Histogram::FactoryTimeGet(name_, TimeDelta::FromMilliseconds(1),
                                TimeDelta::FromSeconds(180), 50, kTargeted)
          ->AddTime(elapsed);
      break;
    case Timing::kLongTimes1Hour:
      Histogram::FactoryTimeGet(name_, TimeDelta::FromMilliseconds(1),
                                TimeDelta::FromSeconds(3600), 50, kTargeted)
          ->AddTime(elapsed);
      break;
  }
}

}  // namespace base
