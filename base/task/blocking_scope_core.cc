#include "base/task/blocking_scope_core.h"

#include <windows.h>

#include <errno.h>

namespace base {

namespace {

thread_local BlockingObserver* g_blocking_observer = nullptr;
thread_local BlockingScopeCore* g_innermost_scope = nullptr;

}  // namespace

void SetBlockingObserverForCurrentThread(BlockingObserver* observer) {
  g_blocking_observer = observer;
}

BlockingObserver* GetBlockingObserverForCurrentThread() {
  return g_blocking_observer;
}

BlockingScopeCore::BlockingScopeCore(BlockingType type, bool waits_on_base_sync_primitives)
    : observer_(g_blocking_observer),
      previous_scope_(g_innermost_scope),
      is_will_block_(type == BlockingType::kWillBlock ||
                     (previous_scope_ && previous_scope_->is_will_block_)),
      waits_on_base_sync_primitives_(waits_on_base_sync_primitives) {
  g_innermost_scope = this;
  if (!observer_) return;
  if (!previous_scope_) {
    observer_->BlockingStarted(type);
  } else if (type == BlockingType::kWillBlock && !previous_scope_->is_will_block_) {
    observer_->BlockingTypeUpgraded();
  }
}

BlockingScopeCore::~BlockingScopeCore() {
  if (observer_ && !previous_scope_) {
    // The observer's bookkeeping must not disturb the error the blocking call left behind.
    const DWORD last_error = ::GetLastError();
    const int saved_errno = errno;
    ::SetLastError(ERROR_SUCCESS);
    observer_->BlockingEnded();
    errno = saved_errno;
    ::SetLastError(last_error);
  }
  g_innermost_scope = previous_scope_;
}

const BlockingScopeCore* BlockingScopeCore::CurrentScope() {
  return g_innermost_scope;
}

}  // namespace base
