// A trace slice in category "base" that begins with a source location when the category is
// enabled and ends on destruction (for the instances that received the begin); with tracing
// off it costs one byte test.

#ifndef BASE_THREADING_INTERNAL_BLOCKING_TRACE_SLICE_H_
#define BASE_THREADING_INTERNAL_BLOCKING_TRACE_SLICE_H_

#include <stdint.h>

#include "base/location.h"

namespace base::internal {

class BlockingTraceSlice {
 public:
  enum class Form {
    kLocationId,      // the begin names the interned location (field 82)
    kInlineLocation,  // the begin writes the file and function names out (field 33)
    kLegacyEnd,       // as kLocationId, and the end goes out in the legacy form
  };

  BlockingTraceSlice(const char* name, const Location& location, Form form = Form::kLocationId);
  BlockingTraceSlice(const BlockingTraceSlice&) = delete;
  BlockingTraceSlice& operator=(const BlockingTraceSlice&) = delete;
  ~BlockingTraceSlice();

 private:
  // The tracing instances that received the begin; 0 when none did.
  uint8_t instance_mask_ = 0;
  Form form_;
};

}  // namespace base::internal

#endif  // BASE_THREADING_INTERNAL_BLOCKING_TRACE_SLICE_H_
