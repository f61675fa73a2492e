/*
 * Forwards each recording call to the HistogramRecorder held in a process-wide slot.
 * SetHistogramRecorder swaps that recorder and returns the one before it. Each Record function
 * reads the slot on every call and drops the sample while the slot is empty.
 */
#include "base/histogram_recorder.h"

#include <utility>

#include "base/service_slot.h"

namespace base {
namespace {

// constinit initializes the slot at compile time, so it can be used before any dynamic initializer
// runs.
constinit ServiceSlot<HistogramRecorder> g_recorder;

}  // namespace

std::unique_ptr<HistogramRecorder> SetHistogramRecorder(
    std::unique_ptr<HistogramRecorder> recorder) {
  return g_recorder.Install(std::move(recorder));
}

HistogramRecorder* GetHistogramRecorder() {
  return g_recorder.Get();
}

void RecordHistogramExactLinear(std::string_view name, int32_t sample, int32_t exclusive_max) {
  // The recorder is looked up on every call rather than cached, so a sample recorded after
  // installation reaches the recorder installed at that moment.
  if (HistogramRecorder* recorder = GetHistogramRecorder())
    recorder->RecordExactLinear(name, sample, exclusive_max);
}

void RecordHistogramPercentage(std::string_view name, int32_t percent) {
  if (HistogramRecorder* recorder = GetHistogramRecorder())
    recorder->RecordPercentage(name, percent);
}

void RecordHistogramCounts100(std::string_view name, int32_t sample) {
  if (HistogramRecorder* recorder = GetHistogramRecorder())
    recorder->RecordCounts100(name, sample);
}

void RecordHistogramTimes(std::string_view name, TimeDelta sample) {
  if (HistogramRecorder* recorder = GetHistogramRecorder())
    recorder->RecordTimes(name, sample);
}

void RecordHistogramCustomTimes(std::string_view name, TimeDelta sample, TimeDelta minimum,
                                TimeDelta maximum, int32_t bucket_count) {
  if (HistogramRecorder* recorder = GetHistogramRecorder())
    recorder->RecordCustomTimes(name, sample, minimum, maximum, bucket_count);
}

void RecordHistogramCustomMicrosecondsTimes(std::string_view name, TimeDelta sample,
                                            int32_t minimum, int32_t maximum,
                                            int32_t bucket_count) {
  if (HistogramRecorder* recorder = GetHistogramRecorder())
    recorder->RecordCustomMicrosecondsTimes(name, sample, minimum, maximum, bucket_count);
}

void RecordHistogramSparse(std::string_view name, int32_t sample) {
  if (HistogramRecorder* recorder = GetHistogramRecorder())
    recorder->RecordSparse(name, sample);
}

}  // namespace base
