// PooledTaskRunnerDelegate: what the pooled task runners need of the thread-pool instance:
// posting a task into a sequence, re-prioritising a source, and telling whether the instance
// they were made by is still the process's current one.
//
// Thread-safety: every operation may be called from any thread; the current delegate is set
// when a pool starts and cleared when it is torn down.

#ifndef BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_DELEGATE_H_
#define BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_DELEGATE_H_

#include "base/scoped_refptr.h"
#include "base/task/thread_pool/sequence.h"
#include "base/task/thread_pool/task.h"

namespace base {
namespace internal {

class PooledTaskRunnerDelegate {
 public:
  // Whether `delegate` is the current one; a stale non-null one logs an error first.
  static bool IsCurrentDelegate(PooledTaskRunnerDelegate* delegate);

  // Posts `task` into `sequence`; false when the pool refused it (the task is destroyed).
  virtual bool PostTaskWithSequence(Task task, ScopedRefPtr<Sequence> sequence) = 0;
  virtual void UpdatePriority(ScopedRefPtr<TaskSource> source, TaskPriority priority) = 0;

 protected:
  virtual ~PooledTaskRunnerDelegate() = default;
  static void SetCurrentDelegate(PooledTaskRunnerDelegate* delegate);
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_DELEGATE_H_
