// ThreadController: decides when a sequence manager's tasks run. It owns the thread's message
// pump, is the pump's delegate and the thread's run-loop delegate, receives cross-thread
// wake-up requests, and asks its ControllerTaskSource (the sequence manager) which task runs
// next. ThreadControllerImpl is the only implementation.
//
// Thread-safety: ScheduleWork, WillQueueTask, RunsTasksInCurrentSequence and the default task
// runner accessors may be called from any thread; everything else on the bound thread.

#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/message_loop/message_pump.h"
#include "base/scoped_refptr.h"
#include "base/task/pending_task.h"
#include "base/task/sequence_manager/run_level_recorder.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_selector.h"
#include "base/task/sequence_manager/thread_binding.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/tick_clock.h"
#include "tracing/client/track_event.h"

namespace base::sequence_manager::internal {

// The task selection hands to the controller. `task` points into the manager's execution
// stack and stays valid until FinishTask.
struct ChosenTask {
  PendingTask* task = nullptr;
  TaskExecutionTraceLogger trace_logger;
  QueuePriority priority = 0;
  int32_t task_priority = 0;
  int32_t queue_name_number = 0;
};

// What the controller calls on the sequence manager.
class ControllerTaskSource {
 public:
  virtual ~ControllerTaskSource() = default;
  virtual void AllowSynchronousRuns(bool allowed) = 0;
  // The next task to run, or nothing; every selected task is finished with FinishTask.
  virtual std::optional<ChosenTask> SelectNextTask(CachedNow& lazy_now, SelectionOption option) = 0;
  virtual void FinishTask(CachedNow& lazy_now) = 0;
  // When work is next needed: an immediate wake-up (time 0), a delayed one, or nothing.
  virtual std::optional<WakeUp> NextWakeUp(CachedNow* lazy_now, SelectionOption option) = 0;
  virtual bool NeedsHighResolutionTimer() = 0;
  virtual void WorkStarted() = 0;
  // True when idle processing produced work (the controller must not sleep).
  virtual bool OnThreadIdle() = 0;
  // Writes the source's own fields into the open run-task event of |chosen| (the
  // "scheduler" block, when that category is on).
  virtual void AddTaskTraceDetails(lumetra::EventContext& context, const ChosenTask& chosen) = 0;
};

// What the controller tells the sequence manager about nested run loops.
class RunLoopNestingObserver {
 public:
  virtual void NestedLoopStarted() = 0;
  virtual void NestedLoopEnded() = 0;
  virtual ~RunLoopNestingObserver() = default;
};

class ThreadController {
 public:
  explicit ThreadController(const TickClock* time_source);
  ThreadController(const ThreadController&) = delete;
  ThreadController& operator=(const ThreadController&) = delete;
  virtual ~ThreadController();

  virtual void SetWorkBatchSize(int32_t work_batch_size) = 0;
  virtual void WillQueueTask(PendingTask* task) = 0;
  virtual void ScheduleWork() = 0;
  virtual void SetNextDelayedDoWork(CachedNow* lazy_now, std::optional<WakeUp> wake_up) = 0;
  virtual void SetTaskSource(ControllerTaskSource* source) = 0;
  virtual void BindToCurrentThread(std::unique_ptr<MessagePump> pump) = 0;
  virtual void SetTaskExecutionAllowedInNativeNestedLoop(bool allowed) = 0;
  virtual bool IsTaskExecutionAllowed() const = 0;
  virtual MessagePump* GetBoundMessagePump() const = 0;
  virtual bool ShouldQuitRunLoopWhenIdle() = 0;
  virtual void SetDefaultTaskRunner(ScopedRefPtr<SingleThreadTaskRunner> runner) = 0;
  virtual bool RunsTasksInCurrentSequence() = 0;
  virtual ScopedRefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() = 0;
  virtual void SetNestingObserver(RunLoopNestingObserver* observer) = 0;
  virtual void ClearNestingObserver() = 0;

  // Replaces the clock (a time domain of the sequence manager).
  void SetTickClock(const TickClock* clock) { time_source_ = clock; }
  const TickClock* time_source() const { return time_source_; }
  const ScopedRefPtr<ThreadBinding>& thread_binding() const { return thread_binding_; }
  RunLevelRecorder& run_level_tracker() { return run_level_tracker_; }

 protected:
  ScopedRefPtr<ThreadBinding> thread_binding_;
  const TickClock* time_source_;
  RunLevelRecorder run_level_tracker_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
