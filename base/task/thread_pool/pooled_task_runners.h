// The runners through which code posts to the thread pool without naming a thread:
// PooledSequencedTaskRunner (its tasks run one at a time, in posting order, on whatever worker
// is free) and PooledParallelTaskRunner (each post gets a one-off sequence, so its tasks may
// run at once). Both refuse posts once their pool is no longer the current one.
//
// Thread-safety: posting may be done from any thread.

#ifndef BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNERS_H_
#define BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNERS_H_

#include "base/scoped_refptr.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/pooled_task_runner_delegate.h"
#include "base/task/thread_pool/sequence.h"

namespace base {
namespace internal {

class PooledSequencedTaskRunner : public SequencedTaskRunner {
 public:
  PooledSequencedTaskRunner(const TaskTraits& traits, PooledTaskRunnerDelegate* delegate);

  bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) override;
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  TimeDelta delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  bool PostDelayedTaskAt(const Location& from_here, OnceClosure task, TimeTicks delayed_run_time,
                         DelayPolicy delay_policy) override;
  bool RunsTasksInCurrentSequence() const override;
  void UpdatePriority(TaskPriority priority);

 private:
  ~PooledSequencedTaskRunner() override;
  bool Post(Task task);

  PooledTaskRunnerDelegate* const delegate_;
  const ScopedRefPtr<Sequence> sequence_;
};

class PooledParallelTaskRunner : public TaskRunner {
 public:
  PooledParallelTaskRunner(const TaskTraits& traits, PooledTaskRunnerDelegate* delegate);

  bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) override;

 private:
  ~PooledParallelTaskRunner() override;

  const TaskTraits traits_;
  PooledTaskRunnerDelegate* const delegate_;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNERS_H_
