// The tracing client's module lookup (tracing/client/traced_module.h) over the metrics
// library's ModuleCache: each writing thread gets a cache of its own, whose module records
// the client interns by address. InstallMetricsPlatformServices installs it.
//
// Thread-safety: the lookup is shared; each cache it makes belongs to one thread.

#ifndef BASE_TRACE_EVENT_TRACED_MODULE_LOOKUP_H_
#define BASE_TRACE_EVENT_TRACED_MODULE_LOOKUP_H_

#include <memory>

#include "tracing/client/traced_module.h"

namespace base::trace_event {

// A new lookup over module caches of its own.
std::unique_ptr<lumetra::TracedModuleLookup> CreateModuleCacheLookup();

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_TRACED_MODULE_LOOKUP_H_
