/*
 * Runs a task on a TracingTaskRunner by posting delayed closures that hold a weak pointer and the
 * generation current when they were posted. RunTask drops a closure whose object is gone or whose
 * generation no longer matches. Reset bumps the generation, so every run posted by an earlier
 * Start is dropped.
 */
#include "tracing/base/periodic_task.h"

#include "tracing/base/time.h"

namespace lumetra {

PeriodicTask::PeriodicTask(TracingTaskRunner* task_runner)
    : task_runner_(task_runner), weak_owner_(this) {}

PeriodicTask::~PeriodicTask() {
  Reset();
}

void PeriodicTask::Reset() {
  ++generation_;
  period_ms_ = 0;
  task_ = nullptr;
  start_first_task_immediately_ = false;
  use_suspend_aware_timer_ = false;
  one_shot_ = false;
  if (timer_) {
    task_runner_->RemoveHandleWatch(timer_.get());
    timer_.reset();
  }
}

void PeriodicTask::Start(PeriodicTaskArgs args) {
  Reset();
  if (args.period_ms == 0 || !args.task)
    return;
  period_ms_ = args.period_ms;
  task_ = std::move(args.task);
  start_first_task_immediately_ = args.start_first_task_immediately;
  use_suspend_aware_timer_ = args.use_suspend_aware_timer;
  one_shot_ = args.one_shot;
  // No waitable timer is created here, so the runs are always posted.
  if (!timer_)
    PostNextTask();
  // The task is copied, so a task that calls Start or Reset on this object does not destroy the
  // function while it runs.
  if (start_first_task_immediately_) {
    std::function<void()> task = task_;
    task();
  }
}

void PeriodicTask::PostNextTask() {
  const uint64_t now_ms = MonotonicNowNs() / 1000000;
  // A periodic delay reaches the next multiple of the period: at 12345 ms with a 1000 ms period it
  // is 1000 - 345 = 655. Exactly on a multiple it is a full period, never 0, and a one-shot always
  // waits the full period.
  const uint32_t delay_ms =
      one_shot_ ? period_ms_ : period_ms_ - static_cast<uint32_t>(now_ms % period_ms_);
  const WeakPtr<PeriodicTask> weak_this = weak_owner_.GetWeakPtr();
  const uint32_t generation = generation_;
  task_runner_->PostDelayedTask([weak_this, generation] { RunTask(weak_this, generation); },
                                delay_ms);
}

void PeriodicTask::RunTask(WeakPtr<PeriodicTask> weak_this, uint32_t generation) {
  PeriodicTask* self = weak_this.get();
  if (!self || !self->task_ || generation != self->generation_)
    return;
  std::function<void()> task = self->task_;
  // A one-shot resets before running, so is_started is false during the run and a Start made from
  // within the task is not undone. A periodic task posts its successor first, so it keeps to the
  // grid even when a run is slow.
  if (self->one_shot_)
    self->Reset();
  else
    self->PostNextTask();
  task();
}

}  // namespace lumetra
