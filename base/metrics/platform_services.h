// The metrics library's side of the platform library's services: the platform library sits
// below this one and records histograms, reads feature parameters, reports thread names and
// unmapped shared memory only through the hooks it offers. This installs them:
//
//   HistogramRecorder            histograms by name (the factories of histogram.h)
//   FeatureParamIntReader        GetFieldTrialParamByFeatureAsInt (field_trial_params.h)
//   ThreadNameRegistry hook      SetThreadNameForAllocationContext (thread_name_capture.h)
//   SharedMemoryUnmapObserver    SharedMemoryTracker (base/trace_event/shared_memory_tracker.h)
//   TracedModuleLookup           the tracing client's modules of code addresses, over
//                                ModuleCache (base/trace_event/traced_module_lookup.h)
//
//   base::InstallMetricsPlatformServices();  // program entry and test main, before any thread
//
// Each is owned by the library that declares it and lives until replaced, or else to the end of
// the process.
//
// Thread-safety: install once during start-up; the services are callable from any thread.

#ifndef BASE_METRICS_PLATFORM_SERVICES_H_
#define BASE_METRICS_PLATFORM_SERVICES_H_

namespace base {

void InstallMetricsPlatformServices();

}  // namespace base

#endif  // BASE_METRICS_PLATFORM_SERVICES_H_
