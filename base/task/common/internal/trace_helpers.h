// Trace helpers of the task-scheduling code: instant events and slices at the fixed sites of
// pumps and run loops. Each site tests its category's enabled byte first, so a site costs one
// load while no tracing session runs (always, in this program).

#ifndef BASE_TASK_COMMON_INTERNAL_TRACE_HELPERS_H_
#define BASE_TASK_COMMON_INTERNAL_TRACE_HELPERS_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base::internal {

inline void TraceInstant(size_t category, const char* name,
                         std::vector<lumetra::TrackEventArg> args = {}) {
  const uint8_t mask = lumetra::TrackEventCategoryRegistry::Get().GetCategoryState(category).load(
      std::memory_order_relaxed);
  if (mask)
    lumetra::TrackEventDataSource::TraceEvent(mask, category, name,
                                              lumetra::TrackEventPhase::kInstant, std::move(args));
}

}  // namespace base::internal

#endif  // BASE_TASK_COMMON_INTERNAL_TRACE_HELPERS_H_
