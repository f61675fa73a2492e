#include "base/threading/internal/blocking_trace_slice.h"

#include <utility>

#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base::internal {

namespace {

uint8_t BaseCategoryState() {
  return lumetra::TrackEventCategoryRegistry::Get()
      .GetCategoryState(lumetra::kCategoryBase)
      .load(std::memory_order_relaxed);
}

}  // namespace

BlockingTraceSlice::BlockingTraceSlice(const char* name, const Location& location) {
  const uint8_t state = BaseCategoryState();
  if (!state)
    return;
  lumetra::TracedValueWriter writer;
  location.WriteIntoTrace(writer);
  lumetra::TrackEventDataSource::TraceEvent(state, lumetra::kCategoryBase, name,
                                            lumetra::TrackEventPhase::kBegin, writer.entries());
  instance_mask_ = state;
}

BlockingTraceSlice::~BlockingTraceSlice() {
  if (!instance_mask_)
    return;
  // The end goes to the instances that received the begin, so no slice is left open.
  lumetra::TrackEventDataSource::TraceEvent(instance_mask_, lumetra::kCategoryBase, nullptr,
                                            lumetra::TrackEventPhase::kEnd);
}

}  // namespace base::internal
