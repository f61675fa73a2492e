#include "base/task/blocking_scope_core.h"

#include <windows.h>

#include <errno.h>

namespace base {

namespace {

// One record per thread, so that opening or closing a scope looks the thread up once.
struct ThreadBlockingState {
  BlockingObserver* observer = nullptr;
  BlockingScopeCore* innermost_scope = nullptr;
};

thread_local ThreadBlockingState g_thread_state;

}  // namespace

void SetBlockingObserverForCurrentThread(BlockingObserver* observer) {
  g_thread_state.observer = observer;
}

BlockingObserver* GetBlockingObserverForCurrentThread() {
  return g_thread_state.observer;
}

BlockingScopeCore::BlockingScopeCore(BlockingType type, bool waits_on_base_sync_primitives)
    : waits_on_base_sync_primitives_(waits_on_base_sync_primitives) {
  ThreadBlockingState& state = g_thread_state;
  observer_ = state.observer;
  previous_scope_ = state.innermost_scope;
  is_will_block_ =
      type == BlockingType::kWillBlock || (previous_scope_ && previous_scope_->is_will_block_);
  state.innermost_scope = this;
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
  g_thread_state.innermost_scope = previous_scope_;
}

const BlockingScopeCore* BlockingScopeCore::CurrentScope() {
  return g_thread_state.innermost_scope;
}

}  // namespace base
