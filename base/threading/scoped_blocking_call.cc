#include "base/threading/scoped_blocking_call.h"

namespace base {

// The core scope is linked first and the slice begins after it; members are destroyed in
// reverse, so the slice ends before the core scope tells the observer that blocking ended.

ScopedBlockingCall::ScopedBlockingCall(const Location& location, BlockingType blocking_type)
    : core_(blocking_type, BlockingCallKind::kRegular), slice_("ScopedBlockingCall", location) {}

ScopedBlockingCall::~ScopedBlockingCall() = default;

ScopedBlockingCallWithBaseSyncPrimitives::ScopedBlockingCallWithBaseSyncPrimitives(
    const Location& location, BlockingType blocking_type)
    : core_(blocking_type, BlockingCallKind::kBaseSyncPrimitives),
      slice_("ScopedBlockingCallWithBaseSyncPrimitives", location,
             internal::BlockingTraceSlice::Form::kInlineLocation) {}

ScopedBlockingCallWithBaseSyncPrimitives::~ScopedBlockingCallWithBaseSyncPrimitives() = default;

}  // namespace base
