/*
 * Opens a trace slice in the base category when an instance has that category enabled, and closes
 * it in the destructor. The constructor records which instances got the begin, and the destructor
 * sends the end to those same instances, in the legacy or the current event form.
 */
#include "base/threading/internal/blocking_trace_slice.h"

#include "tracing/client/track_event.h"

namespace base::internal {

BlockingTraceSlice::BlockingTraceSlice(const char* name, const Location& location, Form form)
    : form_(form) {
  const uint8_t mask = lumetra::CategoryMask(lumetra::kCategoryBase);
  // A zero mask means no instance has the category on. `instance_mask_` stays 0, so the destructor
  // writes nothing either.
  if (!mask)
    return;
  instance_mask_ = mask;
  if (form == Form::kInlineLocation) {
    lumetra::internal::WriteBeginAtInline(mask, lumetra::kCategoryBase, name, location.file_name(),
                                          location.function_name());
  } else {
    lumetra::internal::WriteBeginAt(
        mask, lumetra::kCategoryBase, name,
        {location.function_name(), location.file_name(), location.line_number()});
  }
}

BlockingTraceSlice::~BlockingTraceSlice() {
  if (!instance_mask_)
    return;
  // The end goes to the instances that received the begin, so no slice is left open.
  if (form_ == Form::kLegacyEnd) {
    lumetra::TrackEventDataSource::TraceEventLegacy(instance_mask_, lumetra::kCategoryBase, nullptr,
                                                    lumetra::kSliceEnd, 'E', 0);
  } else {
    lumetra::TrackEventDataSource::TraceEvent(instance_mask_, lumetra::kCategoryBase, nullptr,
                                              lumetra::kSliceEnd);
  }
}

}  // namespace base::internal
