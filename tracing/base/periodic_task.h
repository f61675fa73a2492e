// File: tracing/base/periodic_task.h
//
// A repeating (or one-shot) task on a tracing task runner whose runs land on multiples of its
// period on the monotonic clock, whenever Start was called. Each run posts its successor
// before running, so a slow run never piles runs up. Reset and a new Start drop every run
// already posted (a generation check); destroying the task drops them too (a weak pointer).
//
//   PeriodicTask flush(task_runner);
//   PeriodicTaskArgs args;
//   args.period_ms = 1000;
//   args.task = [this] { Flush(); };
//   flush.Start(std::move(args));
//
// Thread-safety: Start, Reset, destruction and every run happen on the runner's thread.

#ifndef TRACING_BASE_PERIODIC_TASK_H_
#define TRACING_BASE_PERIODIC_TASK_H_

#include <stdint.h>

#include <functional>

#include "tracing/base/file_utils.h"
#include "tracing/base/task_runner.h"

namespace lumetra {

struct PeriodicTaskArgs {
  uint32_t period_ms = 0;  // 0: the task is not started
  std::function<void()> task;
  bool start_first_task_immediately = false;
  // A timer handle watched by the runner; this platform has none, so posting is used.
  bool use_suspend_aware_timer = false;
  bool one_shot = false;
};

class PeriodicTask {
 public:
  explicit PeriodicTask(TracingTaskRunner* task_runner);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Resets, then starts |args| (nothing when its period is 0 or its task empty).
  void Start(PeriodicTaskArgs args);
  // Stops: every run already posted will do nothing.
  void Reset();

  bool is_started() const { return period_ms_ != 0; }

 private:
  void PostNextTask();
  static void RunTask(WeakPtr<PeriodicTask> weak_this, uint32_t generation);

  TracingTaskRunner* task_runner_;
  uint32_t period_ms_ = 0;
  std::function<void()> task_;
  bool start_first_task_immediately_ = false;
  bool use_suspend_aware_timer_ = false;
  bool one_shot_ = false;
  uint32_t generation_ = 0;
  ScopedHandle timer_;
  WeakPtrOwner<PeriodicTask> weak_owner_;
};

}  // namespace lumetra

#endif  // TRACING_BASE_PERIODIC_TASK_H_
