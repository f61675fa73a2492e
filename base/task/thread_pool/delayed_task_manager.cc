/*
 * Parks delayed tasks in a heap whose top is the task with the earliest latest-allowed run time,
 * then hands each due task to the post-now callback it came with. AddDelayedTask pushes under
 * lock_ and, once Start has given it a service runner, posts ProcessRipeTasks when the top
 * changes. ProcessRipeTasks pops due tasks, runs their callbacks outside the lock and reschedules
 * itself for the new top.
 */
#include "base/task/thread_pool/delayed_task_manager.h"

#include <algorithm>

#include "base/bind.h"
#include "base/check.h"

namespace base {
namespace internal {
namespace {

// A flexible no-sooner task may run up to its leeway late, so it sorts by that bound: run time 100
// ms with 20 ms leeway sorts as 120 ms.
TimeTicks LatestRunTime(const Task& task) {
  if (task.delay_policy == DelayPolicy::kFlexibleNoSooner)
    return task.delayed_run_time + task.leeway;
  return task.delayed_run_time;
}

}  // namespace

// std heaps keep the largest on top: "a below b" means a runs later.
bool DelayedTaskManager::Compare::operator()(const DelayedTask& a, const DelayedTask& b) const {
  const TimeTicks ta = LatestRunTime(a.task), tb = LatestRunTime(b.task);
  if (ta != tb)
    return ta > tb;
  // Equal times fall back to sequence_num, so of two tasks due together the lower number is on
  // top.
  return a.task.sequence_num > b.task.sequence_num;
}

DelayedTaskManager::DelayedTaskManager(const TickClock* clock)
    : clock_(clock ? clock : DefaultTickClock::GetInstance()) {}

DelayedTaskManager::~DelayedTaskManager() = default;

void DelayedTaskManager::Start(ScopedRefPtr<TaskRunner> service_runner) {
  TimeTicks next;
  {
    AutoLock lock(lock_);
    service_runner_ = std::move(service_runner);
    next = NextWakeUpLocked().first;
  }
  // Only a non-empty heap needs a first pass; a null time asks for it as soon as possible.
  if (!next.is_max())
    ScheduleProcessing(TimeTicks());
}

void DelayedTaskManager::Shutdown() {
  ScopedRefPtr<TaskRunner> runner;
  // runner is declared before the lock, so it is destroyed after lock_ is released and the last
  // reference to the service runner is dropped outside the lock.
  AutoLock lock(lock_);
  runner = std::move(service_runner_);
}

std::pair<TimeTicks, DelayPolicy> DelayedTaskManager::NextWakeUpLocked() const {
  if (heap_.empty())
    return {TimeTicks::Max(), DelayPolicy::kFlexibleNoSooner};
  return {heap_.front().task.delayed_run_time, heap_.front().task.delay_policy};
}

void DelayedTaskManager::AddDelayedTask(Task task, PostTaskNowCallback post_task_now) {
  CHECK(!task.task.is_null());
  ScopedRefPtr<TaskRunner> runner;
  std::pair<TimeTicks, DelayPolicy> before, after;
  {
    AutoLock lock(lock_);
    // With the default one-day limit, a precise task queued at T to run at T plus two days becomes
    // flexible no-sooner.
    if (task.delay_policy == DelayPolicy::kPrecise &&
        task.delayed_run_time - task.queue_time >= max_precise_delay_) {
      task.delay_policy = DelayPolicy::kFlexibleNoSooner;
    }
    before = NextWakeUpLocked();
    heap_.push_back({std::move(task), std::move(post_task_now)});
    std::push_heap(heap_.begin(), heap_.end(), Compare());
    // Before Start there is no runner; Start schedules a pass for tasks already in the heap.
    if (!service_runner_)
      return;
    after = NextWakeUpLocked();
    runner = service_runner_;
  }
  // Only a change of the top's run time or policy needs a new pass.
  if (after == before || after.first.is_max())
    return;
  runner->PostTask(
      Location("AddDelayedTask", "../../base/task/thread_pool/delayed_task_manager", 116),
      BindOnce(&DelayedTaskManager::ProcessRipeTasks, this));
}

void DelayedTaskManager::ProcessRipeTasks() {
  std::vector<DelayedTask> ripe;
  TimeTicks next;
  {
    AutoLock lock(lock_);
    const TimeTicks now = clock_->NowTicks();
    while (!heap_.empty() && heap_.front().task.earliest_run_time() <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), Compare());
      ripe.push_back(std::move(heap_.back()));
      heap_.pop_back();
    }
    next = NextWakeUpLocked().first;
  }
  // The callbacks run after lock_ is released, so they may add delayed tasks again without
  // deadlocking on it.
  for (DelayedTask& delayed : ripe)
    std::move(delayed.post_task_now).Run(std::move(delayed.task));
  if (!next.is_max())
    ScheduleProcessing(next);
}

void DelayedTaskManager::ScheduleProcessing(TimeTicks run_time) {
  ScopedRefPtr<TaskRunner> runner;
  {
    AutoLock lock(lock_);
    runner = service_runner_;
  }
  if (!runner)
    return;
  // A null run_time means now; a time already past, such as 5 ms ago, gives -5 ms, which is
  // clamped to zero.
  const TimeDelta delay = run_time.is_null() ? TimeDelta() : run_time - clock_->NowTicks();
  runner->PostDelayedTask(
      Location("ProcessRipeTasks", "../../base/task/thread_pool/delayed_task_manager", 0),
      BindOnce(&DelayedTaskManager::ProcessRipeTasks, this), std::max(delay, TimeDelta()));
}

}  // namespace internal
}  // namespace base
