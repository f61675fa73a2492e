/*
 * Keeps one process-wide pointer to the current pool delegate, and lets runners compare their own
 * delegate with it before posting. The pointer is set with a release store and checked with an
 * acquire load.
 */
#include "base/task/thread_pool/pooled_task_runner_delegate.h"

#include <atomic>

#include "base/logging.h"
#include "base/stack_trace.h"

namespace base {
namespace internal {
namespace {

std::atomic<PooledTaskRunnerDelegate*> g_current_delegate{nullptr};

}  // namespace

// static
bool PooledTaskRunnerDelegate::IsCurrentDelegate(PooledTaskRunnerDelegate* delegate) {
  PooledTaskRunnerDelegate* current = g_current_delegate.load(std::memory_order_acquire);
  // Only a different non-null delegate is logged, with the caller's stack trace; when no pool is
  // current, the comparison below decides the result without logging.
  if (current && current != delegate && LOG_IS_ON(ERROR)) {
    LogMessage message("../../base/task/thread_pool/pooled_task_runner_delegate", 44,
                       LOGGING_ERROR);
    message.stream() << "Stale pooled_task_runner_delegate_ - task not posted. This is\n"
                        "almost certainly caused by a previous test leaving a stale task\n"
                        "runner in a global object, and a subsequent test triggering the\n"
                        " global object to post a task to the stale task runner.\n"
                     << StackTrace().ToString();
  }
  // A runner whose pool was replaced or destroyed gets false here, and its post is refused.
  return delegate == current;
}

// static
void PooledTaskRunnerDelegate::SetCurrentDelegate(PooledTaskRunnerDelegate* delegate) {
  g_current_delegate.store(delegate, std::memory_order_release);
}

}  // namespace internal
}  // namespace base
