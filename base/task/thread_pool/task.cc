#include "base/task/thread_pool/task.h"

#include <utility>

#include "base/check.h"

namespace base {
namespace internal {
namespace {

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
    : PendingTask(posted_from, std::move(task), queue_time, RunTimeFor(queue_time, delay), leeway,
                  DelayPolicy::kFlexibleNoSooner) {
  this->sequence_num = sequence_num;
}

Task::Task(const Location& posted_from, OnceClosure task, TimeTicks queue_time,
           TimeTicks delayed_run_time, TimeDelta leeway, DelayPolicy delay_policy,
           int32_t sequence_num)
    : PendingTask(posted_from, std::move(task), queue_time, delayed_run_time, leeway,
                  delay_policy) {
  this->sequence_num = sequence_num;
}

Task::Task(const Task& other, OnceClosure task)
    : PendingTask(other.posted_from, std::move(task), other.queue_time, other.delayed_run_time,
                  other.leeway, other.delay_policy) {
  task_backtrace = other.task_backtrace;
  ipc_hash = other.ipc_hash;
  ipc_interface_name = other.ipc_interface_name;
  sequence_num = other.sequence_num;
  task_backtrace_overflow = other.task_backtrace_overflow;
}

}  // namespace internal
}  // namespace base
