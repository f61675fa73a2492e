// Per-thread state of the thread pool: the priority of the task a thread runs (which tasks it
// posts inherit) and the depth of scopes in which block-shutdown posts are dropped after
// shutdown has started.
//
// Thread-safety: everything here is the calling thread's own.

#ifndef BASE_TASK_THREAD_POOL_RUNNING_TASK_PRIORITY_H_
#define BASE_TASK_THREAD_POOL_RUNNING_TASK_PRIORITY_H_

#include <stdint.h>

namespace base {
namespace internal {

// The running-task priority when set, else the thread's priority level (its thread type).
int32_t GetPostingPriority();

// Sets the thread's running-task priority to min(thread type, `priority`) for the scope.
class ScopedRunningTaskPriority {
 public:
  explicit ScopedRunningTaskPriority(int32_t priority);
  ScopedRunningTaskPriority(const ScopedRunningTaskPriority&) = delete;
  ScopedRunningTaskPriority& operator=(const ScopedRunningTaskPriority&) = delete;
  ~ScopedRunningTaskPriority();

 private:
  const int32_t previous_value_;
  const bool previous_has_value_;
};

// The thread's depth of block-shutdown dropping scopes; leaving more often than entering ends
// the process.
void BeginDroppingBlockShutdownTasksOnThread();
void EndDroppingBlockShutdownTasksOnThread();
bool IsDroppingBlockShutdownTasksOnThread();

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_RUNNING_TASK_PRIORITY_H_
