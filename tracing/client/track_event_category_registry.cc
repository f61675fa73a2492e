#include "tracing/client/track_event_category_registry.h"

#include <string.h>

#include <iterator>

namespace lumetra {
namespace {

// The product's category rows. Indices of the rows used by the platform library are fixed by
// CategoryIndex; the rest follow.
constexpr const char* kCategoryNames[] = {
    "__metadata",
    "toplevel",
    "toplevel.flow",
    "scheduler",
    "scheduler.flow",
    "sequence_manager",
    "wakeup.flow",
    "log",
    "base.power",
    "config.scheduler.record_task_post_time",
    "base",
    "disabled-by-default-base",
    "disabled-by-default-cpu_profiler",
    "scheduler.long_tasks",
    "disabled-by-default-lifecycles",
    "disabled-by-default-sequence_manager",
    "disabled-by-default-sequence_manager.debug",
    "disabled-by-default-sequence_manager.verbose_snapshots",
    "disabled-by-default-devtools.timeline",
    "base,toplevel",
    "wakeup.flow,toplevel.flow",
};
constexpr size_t kCategoryCount = std::size(kCategoryNames);

std::atomic<uint8_t> g_category_states[kCategoryCount];

}  // namespace

TrackEventCategoryRegistry& TrackEventCategoryRegistry::Get() {
  static TrackEventCategoryRegistry registry;
  return registry;
}

size_t TrackEventCategoryRegistry::category_count() const {
  return kCategoryCount;
}

const char* TrackEventCategoryRegistry::GetCategoryName(size_t index) const {
  if (index >= kCategoryCount)
    __builtin_trap();
  return kCategoryNames[index];
}

int64_t TrackEventCategoryRegistry::GetCategoryIndex(const char* name, bool dynamic) const {
  if (dynamic)
    return -2;
  for (size_t i = 0; i < kCategoryCount; ++i) {
    if (strcmp(kCategoryNames[i], name) == 0)
      return static_cast<int64_t>(i);
  }
  // A track event used an unknown category: the table is compiled in.
  __builtin_trap();
}

std::atomic<uint8_t>& TrackEventCategoryRegistry::GetCategoryState(size_t index) const {
  if (index >= kCategoryCount)
    __builtin_trap();
  return g_category_states[index];
}

void TrackEventCategoryRegistry::EnableCategoryForInstance(size_t index,
                                                           uint32_t instance) const {
  GetCategoryState(index).fetch_or(static_cast<uint8_t>(1u << (instance & 7)));
}

void TrackEventCategoryRegistry::DisableCategoryForInstance(size_t index,
                                                            uint32_t instance) const {
  GetCategoryState(index).fetch_and(static_cast<uint8_t>(~(1u << (instance & 7))));
}

}  // namespace lumetra
