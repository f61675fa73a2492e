/*
 * Wires the lower library's hooks to the metrics and tracing code. Each adapter class here holds
 * no state and forwards its one call to a metrics function. InstallMetricsPlatformServices hands a
 * fresh instance of each adapter, plus a module lookup built by a factory, to the matching setter.
 */
#include "base/metrics/platform_services.h"

#include <memory>

#include "base/feature_list.h"
#include "base/histogram_recorder.h"
#include "base/metrics/field_trial_params.h"
#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/thread_name_capture.h"
#include "base/shared_memory/shared_memory_mapping.h"
#include "base/threading/thread_name_registry.h"
#include "base/trace_event/shared_memory_tracker.h"
#include "base/trace_event/traced_module_lookup.h"
#include "tracing/client/traced_module.h"

namespace base {
namespace {

// Every histogram made through the recorder carries this flag.
constexpr int32_t kServicesTargeted = HistogramBase::kUmaTargetedHistogramFlag;

// Each call finds or creates the named histogram through its factory.
class FactoryHistogramRecorder final : public HistogramRecorder {
 public:
  // Asks for one more bucket than exclusive_max, e.g. 11 buckets for 10. Casting to size_t before
  // adding 1 keeps exclusive_max = INT32_MAX from overflowing int.
  void RecordExactLinear(std::string_view name, int32_t sample, int32_t exclusive_max) override {
    LinearHistogram::FactoryGet(name, 1, exclusive_max, static_cast<size_t>(exclusive_max) + 1,
                                kServicesTargeted)
        ->Add(sample);
  }
  void RecordPercentage(std::string_view name, int32_t percent) override {
    // Uses the same arguments RecordExactLinear passes for exclusive_max 101, so percentages share
    // that layout.
    LinearHistogram::FactoryGet(name, 1, 101, 102, kServicesTargeted)->Add(percent);
  }
  void RecordCounts100(std::string_view name, int32_t sample) override {
    // Counts from 1 to 100 in 50 buckets.
    Histogram::FactoryGet(name, 1, 100, 50, kServicesTargeted)->Add(sample);
  }
  void RecordTimes(std::string_view name, TimeDelta sample) override {
    // Durations from 1 ms to 10 s in 50 buckets.
    Histogram::FactoryTimeGet(name, TimeDelta::FromMilliseconds(1), TimeDelta::FromSeconds(10), 50,
                              kServicesTargeted)
        ->AddTime(sample);
  }
  void RecordCustomTimes(std::string_view name, TimeDelta sample, TimeDelta minimum,
                         TimeDelta maximum, int32_t bucket_count) override {
    Histogram::FactoryTimeGet(name, minimum, maximum, static_cast<size_t>(bucket_count),
                              kServicesTargeted)
        ->AddTime(sample);
  }
  void RecordCustomMicrosecondsTimes(std::string_view name, TimeDelta sample, int32_t minimum,
                                     int32_t maximum, int32_t bucket_count) override {
    // The range is given in microseconds as plain ints, and the sample is added at microsecond
    // granularity.
    Histogram::FactoryGet(name, minimum, maximum, static_cast<size_t>(bucket_count),
                          kServicesTargeted)
        ->AddTimeMicrosecondsGranularity(sample);
  }
  void RecordSparse(std::string_view name, int32_t sample) override {
    SparseHistogram::FactoryGet(name, kServicesTargeted)->Add(sample);
  }
};

class FieldTrialParamReader final : public FeatureParamIntReader {
 public:
  int ReadInt(const Feature& feature, const char* name, int default_value) override {
    return GetFieldTrialParamByFeatureAsInt(feature, name, default_value);
  }
};

class AllocationContextNameCapture final : public ThreadNameRegistry::NameCaptureHook {
 public:
  void OnThreadNamed(const char* name) override { SetThreadNameForAllocationContext(name); }
};

class TrackerUnmapObserver final : public SharedMemoryUnmapObserver {
 public:
  void OnWillUnmap(const SharedMemoryMapping& mapping) override {
    // Runs before a mapping goes away, so the tracker's total stops counting it.
    SharedMemoryTracker::GetInstance()->DecrementMemoryUsage(mapping);
  }
};

}  // namespace

// Calling this again replaces each service with a new instance of the same adapter.
void InstallMetricsPlatformServices() {
  // Each setter destroys what was installed before.
  SetHistogramRecorder(std::make_unique<FactoryHistogramRecorder>());
  SetFeatureParamIntReader(std::make_unique<FieldTrialParamReader>());
  ThreadNameRegistry::SetNameCaptureHook(std::make_unique<AllocationContextNameCapture>());
  lumetra::SetTracedModuleLookup(trace_event::CreateModuleCacheLookup());
  SetSharedMemoryUnmapObserver(std::make_unique<TrackerUnmapObserver>());
}

}  // namespace base
