// The thread pool's task record: the leading fields of a PendingTask (location, queue and run
// times, leeway, delay policy, annotations, sequence number, closure) and nothing else. The
// pool builds its tasks here and hands them to the task annotator as PendingTasks.
//
// Thread-safety: a task is moved between threads, never shared.

#ifndef BASE_TASK_THREAD_POOL_TASK_H_
#define BASE_TASK_THREAD_POOL_TASK_H_

#include <stdint.h>

#include "base/callback.h"
#include "base/location.h"
#include "base/task/pending_task.h"
#include "base/time/time.h"

namespace base {
namespace internal {

struct Task : public PendingTask {
  Task() = default;
  // Run time = queue_time + delay (zero for no delay), saturating; an infinite delay against
  // the opposite infinite queue time ends the process. Policy no-sooner.
  Task(const Location& posted_from, OnceClosure task, TimeTicks queue_time, TimeDelta delay,
       TimeDelta leeway = TimeDelta(), int32_t sequence_num = 0);
  Task(const Location& posted_from, OnceClosure task, TimeTicks queue_time,
       TimeTicks delayed_run_time, TimeDelta leeway, DelayPolicy delay_policy,
       int32_t sequence_num = 0);
  // Every field of `other` but its closure, with `task` as the work.
  Task(const Task& other, OnceClosure task);
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  ~Task() = default;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_H_
