/*
 * Builds and inspects pool tasks. Relative-delay construction derives the run time through
 * RunTimeFor; absolute construction stores the given time as it is; the copying constructor swaps
 * in only a new closure. Earliest and latest run times delegate to the shared helpers with the
 * task's leeway and policy. AnnotatorTaskView copies a task into a PendingTask for the annotator
 * and can copy the annotation fields back afterwards.
 */
#include "base/task/thread_pool/task.h"

#include <utility>

#include "base/check.h"

namespace base {
namespace internal {
namespace {

// Zero delay gives a null run time, which marks the task immediate. An infinite delay yields the
// matching infinite time whatever the queue time. Otherwise the two are added: a queue time T with
// a 5 ms delay gives T + 5 ms.
TimeTicks RunTimeFor(TimeTicks queue_time, TimeDelta delay) {
  if (delay.is_zero())
    return TimeTicks();
  if (delay.is_inf()) {
    // An infinity against the opposite infinity has no meaning.
    CHECK(!(delay.is_max() && queue_time.is_min()) && !(delay.is_min() && queue_time.is_max()));
    return delay.is_max() ? TimeTicks::Max() : TimeTicks::Min();
  }
  return queue_time + delay;
}

}  // namespace

Task::Task(const Location& posted_from, OnceClosure task, TimeTicks queue_time, TimeDelta delay,
           TimeDelta leeway, int32_t sequence_num)
    : posted_from(posted_from),
      queue_time(queue_time),
      delayed_run_time(RunTimeFor(queue_time, delay)),
      leeway(leeway),
      sequence_num(sequence_num),
      task(std::move(task)) {}

// The given run time is stored unchecked; a null one makes the task immediate.
Task::Task(const Location& posted_from, OnceClosure task, TimeTicks queue_time,
           TimeTicks delayed_run_time, TimeDelta leeway, DelayPolicy delay_policy,
           int32_t sequence_num)
    : posted_from(posted_from),
      queue_time(queue_time),
      delayed_run_time(delayed_run_time),
      leeway(leeway),
      delay_policy(delay_policy),
      sequence_num(sequence_num),
      task(std::move(task)) {}

// Copies the annotations and sequence number too, so a wrapping closure keeps the original task's
// identity.
Task::Task(const Task& other, OnceClosure task)
    : posted_from(other.posted_from),
      queue_time(other.queue_time),
      delayed_run_time(other.delayed_run_time),
      leeway(other.leeway),
      delay_policy(other.delay_policy),
      task_backtrace(other.task_backtrace),
      ipc_hash(other.ipc_hash),
      ipc_interface_name(other.ipc_interface_name),
      sequence_num(other.sequence_num),
      task_backtrace_overflow(other.task_backtrace_overflow),
      task(std::move(task)) {}

TimeTicks Task::earliest_run_time() const {
  return EarliestRunTime(delayed_run_time, leeway, delay_policy);
}

TimeTicks Task::latest_run_time() const {
  return LatestRunTime(delayed_run_time, leeway, delay_policy);
}

// With kLeave, the closure stays in the task and the view's PendingTask has a null one.
// Annotations are copied after construction, because the PendingTask constructor used here does
// not take them.
AnnotatorTaskView::AnnotatorTaskView(Task& task, Closure closure)
    : task_(task),
      pending_(task.posted_from, closure == Closure::kTake ? std::move(task.task) : OnceClosure(),
               task.queue_time, task.delayed_run_time, task.leeway, task.delay_policy) {
  pending_.task_backtrace = task.task_backtrace;
  pending_.ipc_hash = task.ipc_hash;
  pending_.ipc_interface_name = task.ipc_interface_name;
  pending_.sequence_num = task.sequence_num;
  pending_.task_backtrace_overflow = task.task_backtrace_overflow;
}

// Only the fields the annotator records are copied back; times, leeway, policy, sequence number
// and closure stay as they are in the task.
void AnnotatorTaskView::WriteAnnotationsBack() {
  task_.task_backtrace = pending_.task_backtrace;
  task_.ipc_hash = pending_.ipc_hash;
  task_.ipc_interface_name = pending_.ipc_interface_name;
  task_.task_backtrace_overflow = pending_.task_backtrace_overflow;
}

}  // namespace internal
}  // namespace base
