// SequenceManagerImpl: the sequence manager of one thread (see sequence_manager.h). It is the
// task source of its thread controller (selection, completion, next wake-up, idle work), the
// observer of its selector (work became available) and of nested run loops (non-nestable
// tasks are deferred while one runs).
//
// Thread-safety: NextEnqueueOrder, WillQueueTask, ScheduleWork, AddsQueueTimeToTasks, the
// reload flags, the work-tracker forwards and DefaultTaskRunner may be used from any thread;
// everything else on the bound thread. The manager holds no lock of its own.

#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/crash_key.h"
#include "base/observer_list.h"
#include "base/scoped_refptr.h"
#include "base/task/common/callback_flag_set.h"
#include "base/task/common/work_tracker.h"
#include "base/task/pending_task.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/task_queue_selector.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/weak_ptr.h"

namespace base {
// Forward-declared so DumpState can return a ValueDict by value without this header pulling in the
// values header.
class ValueDict;
}  // namespace base

namespace base::sequence_manager::internal {

class SequenceManagerImpl : public SequenceManager,
                            public ControllerTaskSource,
                            public TaskQueueSelectorObserver,
                            public RunLoopNestingObserver {
 public:
  // A manager with a new unbound thread controller made from `settings`.
  static std::unique_ptr<SequenceManagerImpl> CreateDetached(SequenceManagerSettings settings);
  // A manager around `controller` (tests pass their own).
  SequenceManagerImpl(std::unique_ptr<ThreadController> controller,
                      SequenceManagerSettings settings);
  // Destroying a manager made with register_with_execution_fences removes it from the
  // ExecutionFenceRegistry again, so the registry's size returns to what it was before the manager
  // existed.
  ~SequenceManagerImpl() override;

  // The calling thread's current manager, or null.
  static SequenceManagerImpl* CurrentForThread();

  // SequenceManager:
  void AttachToCurrentThread() override;
  void AttachToMessagePump(std::unique_ptr<MessagePump> pump) override;
  MessagePump* GetBoundPump() const override;
  void SetManagerObserver(SequenceManagerObserver* observer) override;
  void AddTimingObserver(TaskTimingObserver* observer) override;
  void RemoveTimingObserver(TaskTimingObserver* observer) override;
  // Calls the domain's AttachedToManager. While a domain is set, NextWakeUp reports no delayed
  // wake-up, and OnThreadIdle lets the domain fast-forward its own clock to the next wake-up
  // instead.
  void SetTimeDomain(TimeDomain* time_domain) override;
  // Afterwards GetClock returns the default clock again.
  void ClearTimeDomain() override;
  const TickClock* GetClock() const override;
  TimeTicks NowTicks() const override;
  std::optional<WakeUp> GetNextDelayedWakeUp() const override;
  // Makes this queue's runner the default one. RunOrPostTask on that runner may then run a task
  // inline from another thread, once synchronous runs are allowed and the thread has gone idle.
  void SetDefaultRunnerFromQueue(TaskQueueImpl* queue) override;
  void InstallDefaultTaskRunner(ScopedRefPtr<SingleThreadTaskRunner> runner,
                                QueuePriority priority) override;
  void ReclaimMemory() override;
  // Returns true if no queue created with monitors_quiescence ran a task since the previous call,
  // and clears that record. So after a monitored task has run, the next call gives false and the
  // one after it gives true again.
  bool TakeQuiescenceBit() override;
  void SetTasksPerWorkBatch(int32_t tasks) override;
  void EnableAsyncStackCrashKey(const char* async_stack_key) override;
  uint8_t PriorityCount() const override;
  std::vector<TaskQueueImpl*> GetLowestPriorityQueues() override;
  TaskQueueHandle NewTaskQueue(const TaskQueueOptions& options) override;
  // False as soon as a post is waiting in any queue, even before the selector has seen it; true
  // again once RunUntilIdle has drained all the work.
  bool IsIdle() override;
  size_t GetPendingTaskCount() const override;
  // DumpState as JSON, with every queue forced verbose, so the incoming task lists are included.
  std::string DumpPendingTasksJson() override;
  void AddTaskRunObserver(TaskObserver* observer) override;
  void RemoveTaskRunObserver(TaskObserver* observer) override;

  // ControllerTaskSource:
  void AllowSynchronousRuns(bool allowed) override;
  // Gives nothing when no task can run. Due delayed tasks are moved into their work queues here,
  // and non-nestable tasks are deferred while a nested loop is running. Delayed work may pass over
  // waiting immediate work at most three times in a row.
  std::optional<ChosenTask> SelectNextTask(CachedNow& lazy_now, SelectionOption option) override;
  // Must follow the SelectNextTask call whose task has just been run, before the next selection.
  void FinishTask(CachedNow& lazy_now) override;
  // An immediate wake-up if work is queued or a delayed task is already due, even if not yet
  // moved; otherwise the earliest delayed wake-up with its delay policy. kSkipDelayed ignores
  // delayed tasks, and non-waking queues never contribute one.
  std::optional<WakeUp> NextWakeUp(CachedNow* lazy_now, SelectionOption option) override;
  // True for a Precise delayed task less than 36 ms ahead on a queue of high enough priority;
  // lowering that queue to priority 2 of 3 makes it false.
  bool NeedsHighResolutionTimer() override;
  void WorkStarted() override;
  // Returns true when a set time domain fast-forwarded to a pending wake-up, which means there is
  // work to do after all.
  bool OnThreadIdle() override;
  void AddTaskTraceDetails(lumetra::EventContext& context, const ChosenTask& chosen) override;

  // TaskQueueSelectorObserver:
  void QueueEnabled(TaskQueueImpl* queue) override;
  void WorkAvailable() override;

  // RunLoopNestingObserver:
  void NestedLoopStarted() override;
  // The deferred non-nestable tasks run first, in posting order, ahead of work posted during the
  // nested loop.
  void NestedLoopEnded() override;

  // For task queues and runners.
  bool HasPumpType(MessagePumpType pump_type) const { return settings_.pump_type == pump_type; }
  // Callable from any thread. All delayed tasks moved by one wake-up get the same order, so they
  // run in their relative posting order but stay behind any immediate task posted before that
  // move.
  EnqueueOrder NextEnqueueOrder() { return enqueue_order_generator_.GenerateNext(); }
  void WillQueueTask(PendingTask* task);
  void ScheduleWork();
  bool AddsQueueTimeToTasks() const { return stamp_queue_time_; }
  void ApplyPumpLeeway(PendingTask* task);
  // Used by a queue to mark itself for reload. The first post to an empty queue requests a reload
  // once, and ReloadEmptyWorkQueues performs it on the bound thread.
  base::internal::CallbackFlag CreateReloadFlag(TaskQueueImpl* queue);
  void SetNextWakeUp(CachedNow* lazy_now, std::optional<WakeUp> wake_up);
  // Takes ownership of the queue. A queue unregistered by its own running task is kept in
  // queues_to_delete until that task ends; after unregistration its runners refuse new posts and
  // its pending tasks are dropped.
  void UnregisterTaskQueue(std::unique_ptr<TaskQueueImpl> queue);
  ScopedRefPtr<SingleThreadTaskRunner> DefaultTaskRunner();
  WeakPtr<SequenceManagerImpl> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }
  // Forwards to the work tracker; callable from any thread. It backs RunOrPostTask's decision to
  // run a task inline.
  base::internal::SyncWorkPermit TryGrantSyncWork() { return work_tracker_.TryGrantSyncWork(); }
  base::internal::WorkTracker& work_tracker() { return work_tracker_; }
  TaskQueueSelector& selector() { return main_thread_.selector; }
  const SequenceManagerSettings& settings() const { return settings_; }
  const ScopedRefPtr<ThreadBinding>& thread_binding() const { return thread_binding_; }
  const TickClock* main_thread_clock() const { return clock_; }
  ThreadController* controller() const { return controller_.get(); }
  int32_t nesting_depth() const { return main_thread_.nesting_depth; }
  // Runs and clears `callback` the next time the thread goes idle.
  void AddIdleCallback(OnceClosure callback);
  void AddDestructionObserver(DestructionObserver* observer);
  void RemoveDestructionObserver(DestructionObserver* observer);

  // The state dump: each queue's value, the selector, the wake-up queues and the time domain;
  // "selected_queue"/"work_queue_name" only with `selected`.
  ValueDict DumpState(WorkQueue* selected, bool force_verbose);
  // Traced only when the "disabled-by-default-sequence_manager.debug" category is on, as one
  // snapshot event on the manager's flow; it is not verbose, so no task lists are written.
  void EmitSelectionSnapshot(WorkQueue* selected);

 private:
  // One entry per task that is currently running. Nested run loops push more entries, so the back
  // of running_tasks is always the innermost task.
  struct RunningTask {
    RunningTask(PendingTask task, TaskQueueImpl* queue, bool records_wall, bool records_thread,
                QueuePriority priority);
    PendingTask task;
    TaskQueueImpl* task_queue;
    int32_t queue_name_number;
    TaskRunTiming task_timing;
    QueuePriority priority;
    uint8_t task_type;
  };

  // State read and written only on the bound thread. Keeping it in one place is what lets the
  // manager work without a lock of its own.
  struct MainThreadOnly {
    MainThreadOnly(SequenceManagerImpl* manager, const ScopedRefPtr<ThreadBinding>& binding,
                   const SequenceManagerSettings& settings);
    ~MainThreadOnly();
    int32_t nesting_depth = 0;
    // Non-nestable tasks selected while nesting_depth is above zero; drained first when the nested
    // loop ends.
    std::deque<TaskQueueImpl::DeferredTask> deferred_tasks;
    CrashKey async_stack_key = nullptr;
    // Fixed 64-byte buffer for the text written under async_stack_key, so the crash key never
    // points at memory that a task could free.
    char async_stack_text[64] = {};
    TaskQueueSelector selector;
    ObserverList<TaskObserver> run_observers;
    ObserverList<TaskTimingObserver> timing_observers;
    const TickClock* default_clock;
    TimeDomain* time_domain = nullptr;
    std::unique_ptr<WakeUpQueue> wake_up_queue;
    // Wake-ups of non-waking queues go here. They never wake the thread: their due tasks are moved
    // only when the thread runs for some other reason.
    std::unique_ptr<WakeUpQueue> non_waking_wake_up_queue;
    bool reclaim_pending = false;
    TimeTicks next_reclaim_time;
    std::set<TaskQueueImpl*> active_queues;
    // Queues unregistered while one of their tasks is still running. They are keyed by raw pointer
    // so they can be found again and freed once that task ends.
    std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> queues_to_delete;
    // Set when a queue created with monitors_quiescence runs a task; read and cleared by
    // TakeQuiescenceBit.
    bool monitored_queue_ran_task = false;
    bool nesting_hook_registered = false;
    std::deque<RunningTask> running_tasks;
    SequenceManagerObserver* observer = nullptr;
    ObserverList<DestructionObserver> destruction_observers;
    // Each callback runs once, the next time the thread goes idle, and is then removed.
    std::vector<OnceClosure> idle_callbacks;
  };

  void CompleteInitializationOnBoundThread();
  void ReloadEmptyWorkQueues();
  bool RecordsTiming(TaskQueueImpl* queue) const;
  void NotifyWillProcessTaskObservers(RunningTask& running, CachedNow* lazy_now);
  void NotifyDidProcessTaskObservers(RunningTask& running, CachedNow* lazy_now);
  void WriteAsyncStackCrashKey(const PendingTask& task);
  std::optional<WakeUp> AdjustWakeUp(std::optional<WakeUp> wake_up, CachedNow* lazy_now);
  void MaybeReclaimMemory();

  ScopedRefPtr<ThreadBinding> thread_binding_;
  // Shared across threads; its ordering decides which tasks run first among queues of equal
  // priority.
  EnqueueOrderGenerator enqueue_order_generator_;
  std::unique_ptr<ThreadController> controller_;
  SequenceManagerSettings settings_;
  base::internal::WorkTracker work_tracker_;
  // Fixed at construction. The delayed-fence behaviour depends on queue times being stamped.
  const bool stamp_queue_time_;
  base::internal::CallbackFlagSet reload_flags_;
  // Declared after thread_binding_ and settings_, which its constructor reads. Members are
  // initialised in declaration order, so moving this field up would hand it unconstructed objects.
  MainThreadOnly main_thread_;
  const TickClock* clock_;
  // Last member, so it is destroyed first and weak pointers are invalidated before any other state
  // goes away.
  WeakPtrFactory<SequenceManagerImpl> weak_factory_{this};
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_
