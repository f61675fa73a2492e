// The thread pool's task record: exactly the leading fields of a PendingTask (location, queue
// and run times, leeway, delay policy, annotations, sequence number, closure), so that queued
// pool tasks carry nothing the pool does not use. The task annotator works on PendingTasks:
// `AnnotatorTaskView` lends it a task's fields for one post or one run.
//
//   Task task(FROM_HERE, std::move(closure), TimeTicks::Now(), delay);
//   { AnnotatorTaskView view(task); annotator.WillQueueTask("ThreadPool_PostTask", *view); }
//
// Thread-safety: a task is moved between threads, never shared.

#ifndef BASE_TASK_THREAD_POOL_TASK_H_
#define BASE_TASK_THREAD_POOL_TASK_H_

#include <stdint.h>

#include <array>

#include "base/callback.h"
#include "base/location.h"
#include "base/task/pending_task.h"
#include "base/time/time.h"

namespace base {
namespace internal {

struct Task {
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

  bool is_delayed() const { return !delayed_run_time.is_null(); }
  // delayed_run_time - leeway for a prefer-early task, else delayed_run_time (saturating).
  TimeTicks earliest_run_time() const;
  // delayed_run_time + leeway for a no-sooner task, else delayed_run_time (saturating).
  TimeTicks latest_run_time() const;

  Location posted_from;
  TimeTicks queue_time;
  TimeTicks delayed_run_time;
  TimeDelta leeway;
  DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner;
  std::array<const void*, 4> task_backtrace = {};
  uint32_t ipc_hash = 0;
  const char* ipc_interface_name = nullptr;
  int32_t sequence_num = 0;
  uint8_t task_backtrace_overflow = 0;
  OnceClosure task;
};

// A PendingTask holding a pool task's fields for the task annotator, for one post or one run.
// The closure is moved in (and, for a post, the annotations are written back) only where the
// caller asks; the view must not outlive the task it was made from.
class AnnotatorTaskView {
 public:
  enum class Closure { kLeave, kTake };
  explicit AnnotatorTaskView(Task& task, Closure closure = Closure::kLeave);
  AnnotatorTaskView(const AnnotatorTaskView&) = delete;
  AnnotatorTaskView& operator=(const AnnotatorTaskView&) = delete;
  ~AnnotatorTaskView() = default;

  PendingTask& operator*() { return pending_; }
  // Copies what the annotator recorded at post time (backtrace, IPC context) into the task.
  void WriteAnnotationsBack();

 private:
  Task& task_;
  PendingTask pending_;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_H_
