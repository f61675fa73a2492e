/*
 * Each scope opens a trace slice named after its class at the caller's location, and the slice
 * ends with the scope. The primitives scope also drops the calling thread's current hang
 * expectations.
 */
#include "base/threading/thread_restrictions.h"

#include "base/task/hang_watch.h"

namespace base {

ScopedAllowBlocking::ScopedAllowBlocking(const Location& location)
    : slice_("ScopedAllowBlocking", location, internal::BlockingTraceSlice::Form::kLegacyEnd) {}

ScopedAllowBlocking::~ScopedAllowBlocking() = default;

ScopedAllowBaseSyncPrimitivesOutsideBlockingScope::
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(const Location& location)
    : slice_("ScopedAllowBaseSyncPrimitivesOutsideBlockingScope", location,
             internal::BlockingTraceSlice::Form::kLegacyEnd) {
  IgnoreCurrentHangExpectations();
}

ScopedAllowBaseSyncPrimitivesOutsideBlockingScope::
    ~ScopedAllowBaseSyncPrimitivesOutsideBlockingScope() = default;

}  // namespace base
