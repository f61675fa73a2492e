// ThreadControllerImpl: the thread controller with a message pump. When the pump calls DoWork
// it runs a batch of the sequence manager's tasks and returns when it wants to be called
// again; in DoIdleWork it reclaims, runs idle callbacks and decides whether the innermost run
// loop quits. Wake-up requests from any thread are deduplicated by a ScheduleWorkFilter, so
// only the first request after the thread went idle wakes the pump.
//
// Thread-safety: see ThreadController.

#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_IMPL_H_

#include <stdint.h>

#include <memory>
#include <optional>

#include "base/message_loop/message_pump.h"
#include "base/message_loop/run_loop.h"
#include "base/power_monitor.h"
#include "base/synchronization/lock.h"
#include "base/task/common/task_annotator.h"
#include "base/task/hang_watch.h"
#include "base/task/sequence_manager/schedule_work_filter.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/time.h"
#include "tracing/client/track.h"

namespace base::sequence_manager::internal {

class ThreadControllerImpl : public ThreadController,
                             public MessagePumpDelegate,
                             public RunLoopDelegate,
                             public NestingObserver {
 public:
  // An unbound controller for a manager made with `settings`.
  static std::unique_ptr<ThreadControllerImpl> CreateUnbound(
      const SequenceManagerSettings& settings);
  ~ThreadControllerImpl() override;

  // ThreadController:
  void SetWorkBatchSize(int32_t work_batch_size) override;
  void WillQueueTask(PendingTask* task) override;
  void ScheduleWork() override;
  void SetNextDelayedDoWork(CachedNow* lazy_now, std::optional<WakeUp> wake_up) override;
  void SetTaskSource(ControllerTaskSource* source) override;
  void BindToCurrentThread(std::unique_ptr<MessagePump> pump) override;
  void SetTaskExecutionAllowedInNativeNestedLoop(bool allowed) override;
  bool IsTaskExecutionAllowed() const override;
  MessagePump* GetBoundMessagePump() const override;
  bool ShouldQuitRunLoopWhenIdle() override;
  void SetDefaultTaskRunner(ScopedRefPtr<SingleThreadTaskRunner> runner) override;
  bool RunsTasksInCurrentSequence() override;
  ScopedRefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() override;
  void SetNestingObserver(RunLoopNestingObserver* observer) override;
  void ClearNestingObserver() override;

  // MessagePumpDelegate:
  NextWorkReport DoWork() override;
  void DoIdleWork() override;
  void BeforeWait() override;
  void BeginNativeWork() override;
  int32_t RunDepth() override;
  void OnBeginWorkItem() override;
  void OnEndWorkItem(int32_t run_depth) override;

  // RunLoopDelegate:
  void Run(bool application_tasks_allowed, TimeDelta timeout) override;
  void Quit() override;
  void EnsureWorkScheduled() override;

  // NestingObserver:
  void OnBeginNestedRunLoop() override;
  void OnExitNestedRunLoop() override;

  ScheduleWorkFilter& work_deduplicator_for_testing() { return work_deduplicator_; }
  // The process-wide power-suspend switch (off in this program) and the controller's observer
  // of suspend and resume.
  static void SetPowerSuspendTrackingForTesting(bool on);
  PowerSuspendObserver& power_observer_for_testing() { return power_observer_; }
  bool high_res_timer_active_for_testing() const { return high_res_timer_active_; }

 private:
  class PowerObserver : public PowerSuspendObserver {
   public:
    ~PowerObserver() override;
    void BindToCurrentThread();
    void OnSuspend() override;
    void OnResume() override;
    bool is_suspended() const { return is_suspended_; }

   private:
    lumetra::Track SuspendTrack() const;

    bool is_suspended_ = false;
    bool is_registered_ = false;
  };

  explicit ThreadControllerImpl(const SequenceManagerSettings& settings);

  // One batch of tasks; the next wake-up, or nothing (quit, or no work).
  std::optional<WakeUp> DoWorkImpl(CachedNow* continuation);
  void InstallDefaultHandlesLocked();
  // Ends the open hang-watch scope and, with `reopen`, opens a new one of 10 s.
  void RestartHangWatchScope(bool reopen);
  SelectionOption CurrentSelectionOption() const;

  ControllerTaskSource* task_source_ = nullptr;
  RunLoopNestingObserver* nesting_observer_ = nullptr;
  std::unique_ptr<SingleThreadTaskRunner::CurrentDefaultHandle> current_default_handle_;
  std::unique_ptr<MainThreadDefaultHandle> main_thread_default_handle_;
  bool quit_pending_ = false;
  bool high_res_timer_active_ = false;
  int32_t work_batch_size_ = 1;
  TimeTicks quit_runloop_after_ = TimeTicks::Max();
  bool task_execution_allowed_ = true;
  Lock task_runner_lock_;
  ScopedRefPtr<SingleThreadTaskRunner> task_runner_;
  ScheduleWorkFilter work_deduplicator_;
  bool native_work_pending_do_work_ = false;
  bool task_execution_allowed_in_native_nested_loop_ = false;
  PowerObserver power_observer_;
  TaskAnnotator task_annotator_;
  WorkUnitCounter* work_id_ = nullptr;
  SequenceLocalValues sequence_local_values_;
  std::unique_ptr<SequenceLocalValuesScope> sequence_local_values_scope_;
  std::optional<HangWatchScope> hang_watch_scope_;
  const bool batch_by_time_;
  std::unique_ptr<MessagePump> pump_;
  const bool is_main_thread_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_IMPL_H_
