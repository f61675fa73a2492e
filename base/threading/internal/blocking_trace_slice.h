// A trace slice in category "base" that begins with a source location when the category is
// enabled and ends on destruction; with tracing off it costs one byte test.

#ifndef BASE_THREADING_INTERNAL_BLOCKING_TRACE_SLICE_H_
#define BASE_THREADING_INTERNAL_BLOCKING_TRACE_SLICE_H_

#include <stdint.h>

#include "base/location.h"

namespace base::internal {

class BlockingTraceSlice {
 public:
  BlockingTraceSlice(const char* name, const Location& location);
  BlockingTraceSlice(const BlockingTraceSlice&) = delete;
  BlockingTraceSlice& operator=(const BlockingTraceSlice&) = delete;
  ~BlockingTraceSlice();

 private:
  // The tracing instances that received the begin; 0 when none did.
  uint8_t instance_mask_ = 0;
};

}  // namespace base::internal

#endif  // BASE_THREADING_INTERNAL_BLOCKING_TRACE_SLICE_H_
