#include "base/threading/thread_restrictions.h"

#include "base/task/hang_watch.h"

namespace base {

ScopedAllowBlocking::ScopedAllowBlocking(const Location& location)
    : slice_("ScopedAllowBlocking", location) {}

ScopedAllowBlocking::~ScopedAllowBlocking() = default;

ScopedAllowBaseSyncPrimitivesOutsideBlockingScope::
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(const Location& location)
    : slice_("ScopedAllowBaseSyncPrimitivesOutsideBlockingScope", location) {
  IgnoreCurrentHangExpectations();
}

ScopedAllowBaseSyncPrimitivesOutsideBlockingScope::
    ~ScopedAllowBaseSyncPrimitivesOutsideBlockingScope() = default;

}  // namespace base
