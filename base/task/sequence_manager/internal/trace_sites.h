// Small helpers for the sequence manager's trace sites: each tests its category's state byte
// first and builds nothing while the category is off.
//
// Thread-safety: any thread.

#ifndef BASE_TASK_SEQUENCE_MANAGER_INTERNAL_TRACE_SITES_H_
#define BASE_TASK_SEQUENCE_MANAGER_INTERNAL_TRACE_SITES_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base::sequence_manager::internal {

inline lumetra::TrackEventArg IntArg(const char* name, int64_t value) {
  lumetra::TrackEventArg arg;
  arg.name = name;
  arg.is_string = false;
  arg.int_value = value;
  return arg;
}

inline lumetra::TrackEventArg TextArg(const char* name, std::string value) {
  lumetra::TrackEventArg arg;
  arg.name = name;
  arg.string_value = std::move(value);
  return arg;
}

// An instant event of `category` (when enabled) with `args`.
inline void TraceInstant(size_t category, const char* name,
                         std::vector<lumetra::TrackEventArg> args = {}) {
  const uint8_t mask = lumetra::TrackEventCategoryRegistry::Get().GetCategoryState(category).load(
      std::memory_order_relaxed);
  if (!mask)
    return;
  lumetra::TrackEventDataSource::TraceEvent(mask, category, name,
                                            lumetra::TrackEventPhase::kInstant, std::move(args));
}

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_INTERNAL_TRACE_SITES_H_
