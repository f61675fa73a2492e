/*
 * Keeps three thread-local values: the running task's priority, a flag saying whether that
 * priority is set, and a counter of block-shutdown dropping scopes. Posting code reads the
 * priority through GetPostingPriority. ScopedRunningTaskPriority saves and restores both priority
 * values, so nested scopes unwind back to the outer scope's values.
 */
#include "base/task/thread_pool/running_task_priority.h"

#include <algorithm>

#include "base/check.h"
#include "base/threading/platform_thread.h"

namespace base {
namespace internal {
namespace {

thread_local int32_t g_drop_block_shutdown_depth = 0;
thread_local int32_t g_running_task_priority = 0;
thread_local bool g_has_running_task_priority = false;

// The thread type's integer value is used as a priority level.
int32_t ThreadPriorityLevel() {
  return static_cast<int32_t>(PlatformThread::GetCurrentThreadType());
}

}  // namespace

int32_t GetPostingPriority() {
  return g_has_running_task_priority ? g_running_task_priority : ThreadPriorityLevel();
}

ScopedRunningTaskPriority::ScopedRunningTaskPriority(int32_t priority)
    : previous_value_(g_running_task_priority), previous_has_value_(g_has_running_task_priority) {
  // Capped by the thread's own level; for example, a priority-3 task on a level-2 thread records
  // 2.
  g_running_task_priority = std::min(ThreadPriorityLevel(), priority);
  g_has_running_task_priority = true;
}

ScopedRunningTaskPriority::~ScopedRunningTaskPriority() {
  g_running_task_priority = previous_value_;
  g_has_running_task_priority = previous_has_value_;
}

void BeginDroppingBlockShutdownTasksOnThread() {
  ++g_drop_block_shutdown_depth;
}

void EndDroppingBlockShutdownTasksOnThread() {
  --g_drop_block_shutdown_depth;
  // Going below zero means an End call had no matching Begin, and the CHECK fails.
  CHECK(g_drop_block_shutdown_depth >= 0);
}

bool IsDroppingBlockShutdownTasksOnThread() {
  return g_drop_block_shutdown_depth > 0;
}

}  // namespace internal
}  // namespace base
