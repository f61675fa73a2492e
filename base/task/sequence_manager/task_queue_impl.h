// TaskQueueImpl: one named queue of tasks of a sequence manager. Any thread may post to it
// through its task runners; only the manager's bound thread takes tasks out.
//
// A queue keeps four containers of PendingTask: the incoming immediate tasks (any thread,
// under the queue's lock), the delayed heap of not-yet-due delayed tasks, and the immediate
// and delayed WorkQueues from which the selector picks. Immediate tasks reach the immediate
// work queue in bulk (the whole incoming queue is swapped in when the work queue runs empty);
// due delayed tasks move into the delayed work queue when the wake-up queue wakes the queue.
// A queue may hold one fence (current or delayed) that holds back tasks after a point.
//
// Thread-safety: PostTask (through the task poster), AddOnTaskPostedHandler, the handles'
// destruction and IsUnregistered may be called from any thread. Everything else runs on the
// bound thread and checks the thread binding first. The queue's lock is the innermost lock of
// the posting path: no wake-up and no task destruction happens under it.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/observer_list.h"
#include "base/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/common/callback_flag_set.h"
#include "base/task/pending_task.h"
#include "base/task/sequence_manager/internal/intrusive_heap.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_selector.h"
#include "base/task/sequence_manager/thread_binding.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/task/single_thread_task_runner.h"
#include "base/weak_ptr.h"

namespace base {
class ValueDict;
}  // namespace base

namespace base::sequence_manager::internal {

class SequenceManagerImpl;
class TaskPoster;
class WakeUpQueue;

// The "task_posted_to_disabled_queue" instant of `task`, when "disabled-by-default-lifecycles"
// is on: field 1005 with the whole milliseconds since the queue was disabled (the largest signed
// 64-bit count for an infinite time), the task's IPC hash and its posted-from location.
void TraceTaskPostedToDisabledQueue(const PendingTask& task, TimeDelta since_disabled);

class TaskQueueImpl {
 public:
  // A task held back by a nested run loop, with where it came from.
  struct DeferredTask {
    PendingTask task;
    TaskQueueImpl* task_queue;
    WorkQueue::QueueType work_queue_type;
  };

  // Made by SequenceManagerImpl::NewTaskQueue. Without a manager the queue binds to the
  // calling thread and refuses every post.
  TaskQueueImpl(SequenceManagerImpl* sequence_manager, WakeUpQueue* wake_up_queue,
                const TaskQueueOptions& options);
  TaskQueueImpl(const TaskQueueImpl&) = delete;
  TaskQueueImpl& operator=(const TaskQueueImpl&) = delete;
  virtual ~TaskQueueImpl();

  virtual std::unique_ptr<QueueEnabledVoter> CreateQueueEnabledVoter();
  virtual bool IsQueueEnabled() const;
  // No task in any of the four containers.
  virtual bool IsEmpty() const;
  virtual size_t GetPendingTaskCount() const;
  // A task could run now: a work queue holds one, the heap top is due, or tasks came in.
  virtual bool HasReadyTask();
  // The wake-up the heap's top task needs; nothing when the heap is empty or the queue is
  // disabled. A Precise top of a queue below the default priority gets a NoSooner wake-up.
  virtual std::optional<WakeUp> GetDesiredWakeUp();
  virtual const char* GetName() const;
  virtual void SetQueuePriority(QueuePriority priority);
  virtual QueuePriority GetQueuePriority() const;
  virtual void AddTaskObserver(TaskObserver* observer);
  virtual void RemoveTaskObserver(TaskObserver* observer);
  // Holds back tasks posted from now on (kNow) or every task (kBeginningOfTime).
  virtual void InsertFence(FencePosition position);
  // Holds back the first task met at or after `time` and everything after it.
  virtual void InsertFenceAt(TimeTicks time);
  virtual void RemoveFence();
  virtual bool HasActiveFence();
  virtual bool BlockedByFence() const;
  virtual void SetThrottler(TaskQueueThrottler* throttler);
  virtual void ResetThrottler();
  // Recomputes the wake-up and registers it when it changed.
  virtual void UpdateWakeUp(CachedNow* lazy_now);
  virtual void SetReportPostsWhenDisabled(bool report);
  virtual ScopedRefPtr<SingleThreadTaskRunner> CreateTaskRunner(uint8_t task_type);
  virtual const ScopedRefPtr<SingleThreadTaskRunner>& GetDefaultTaskRunner() const;
  virtual void SetOnTaskStartedHandler(OnTaskStartedHandler handler);
  virtual void SetOnTaskCompletedHandler(OnTaskCompletedHandler handler);
  virtual std::unique_ptr<OnTaskPostedHandle> AddOnTaskPostedHandler(OnTaskPostedHandler handler);
  virtual void SetTaskExecutionTraceLogger(TaskExecutionTraceLogger logger);
  // Erases every cancelled task of the incoming queue and both work queues.
  virtual void RemoveCancelledTasks();
  virtual bool GetSpareFlag() const;

  // Turns the queue off and on: a disabled queue has no wake-ups, asks for no work on posts
  // and is in none of the selector's sets.
  void SetQueueEnabled(bool enabled);

  // Any thread, after the task poster admitted the post.
  void PostTask(PostRequest request);
  // Bound thread: hands every task back for destruction; the queue refuses posts afterwards.
  void UnregisterTaskQueue();
  // Any thread.
  bool IsUnregistered() const;
  WeakPtr<SequenceManagerImpl> GetSequenceManagerWeakPtr();

  // Called by the wake-up queue: moves due delayed tasks with `enqueue_order`.
  void OnWakeUp(CachedNow* lazy_now, EnqueueOrder enqueue_order);
  // The reload flag's callback: refills the empty immediate work queue.
  void ReloadImmediateWorkQueue();
  // Swaps the incoming immediate tasks into `target` (the immediate work queue's storage).
  void SwapImmediateIncomingQueue(WorkQueue::TaskDeque* target);
  void TraceTaskCount();
  void RequeueDeferredNonNestableTask(DeferredTask task);
  void NotifyWillProcessTask(const PendingTask& task, bool was_blocked_or_low_priority);
  void NotifyDidProcessTask(const PendingTask& task);
  bool WasBlockedOrLowPriority(EnqueueOrder enqueue_order) const;
  bool RequiresTaskTiming() const;
  void OnTaskStarted(const PendingTask& task, const TaskRunTiming& timing);
  void OnTaskCompleted(const PendingTask& task, TaskRunTiming* timing, CachedNow* lazy_now);
  QueueNameId GetQueueName() const { return name_; }
  void BindToCurrentThread() {}
  // A cancelled delayed task at `heap_index` leaves the heap.
  void RemoveDelayedTaskAt(size_t heap_index);
  void AddQueueEnabledVoter(bool enabled);

  // State reports and reclaim.
  ValueDict AsValue(TimeTicks now, bool force_verbose) const;
  bool TrimCancelledDelayedTasks(CachedNow* lazy_now);
  void ReclaimMemory(TimeTicks now);

  // Accessors of the manager and the work queues (null after unregistration).
  WorkQueue* delayed_work_queue() const { return main_thread_state_.delayed_work_queue.get(); }
  WorkQueue* immediate_work_queue() const { return main_thread_state_.immediate_work_queue.get(); }
  size_t wake_up_heap_index() const { return main_thread_state_.wake_up_heap_index; }
  void set_wake_up_heap_index(size_t index) { main_thread_state_.wake_up_heap_index = index; }
  bool monitors_quiescence() const { return monitors_quiescence_; }
  bool notifies_task_observers() const { return notifies_task_observers_; }
  const TaskExecutionTraceLogger& task_execution_trace_logger() const {
    return main_thread_state_.task_execution_trace_logger;
  }
  const ScopedRefPtr<ThreadBinding>& thread_binding() const { return thread_binding_; }
  SequenceManagerImpl* sequence_manager() const { return sequence_manager_; }
  // The enabled flag as the posting threads see it (read under the lock).
  bool IsQueueEnabledFromAnyThread() const;
  size_t delayed_incoming_queue_size_for_testing() const {
    return main_thread_state_.delayed_incoming_queue.size();
  }
  const std::optional<QueueOrderKey>& current_fence_for_testing() const {
    return main_thread_state_.current_fence;
  }
  const std::optional<WakeUp>& scheduled_wake_up_for_testing() const {
    return main_thread_state_.scheduled_wake_up;
  }

 private:
  friend class TaskPoster;

  struct DelayedTaskGreater {
    bool operator()(const PendingTask& a, const PendingTask& b) const {
      const TimeTicks la = a.latest_run_time();
      const TimeTicks lb = b.latest_run_time();
      if (la != lb)
        return la > lb;
      return a.sequence_num > b.sequence_num;
    }
  };
  struct DelayedTaskIndex {
    static void Set(PendingTask& task, size_t index) {
      if (index == internal::kNoIndex)
        task.ClearHeapIndex();
      else
        task.SetHeapIndex(index);
    }
  };
  using DelayedTaskHeap =
      internal::IntrusiveHeap<PendingTask, DelayedTaskGreater, DelayedTaskIndex>;

  struct OnTaskPostedEntry {
    OnTaskPostedHandle* handle;
    OnTaskPostedHandler handler;
  };

  struct AnyThread {
    WorkQueue::TaskDeque immediate_incoming_queue;
    bool immediate_work_queue_empty = true;
    bool schedule_work_on_post = true;
    bool unregistered = false;
    bool enabled = true;
    std::vector<OnTaskPostedEntry> on_task_posted_handlers;
    std::optional<TimeTicks> disabled_time;
    bool report_posts_when_disabled = false;
  };

  struct MainThread {
    WakeUpQueue* wake_up_queue = nullptr;
    TaskQueueThrottler* throttler = nullptr;
    std::unique_ptr<WorkQueue> delayed_work_queue;
    std::unique_ptr<WorkQueue> immediate_work_queue;
    DelayedTaskHeap delayed_incoming_queue;
    ObserverList<TaskObserver> task_observers;
    size_t wake_up_heap_index = internal::kNoIndex;
    bool unregistered = false;
    bool enabled = true;
    std::optional<QueueOrderKey> current_fence;
    std::optional<TimeTicks> delayed_fence;
    EnqueueOrder unblocked_order;
    uint64_t unblocked_order_at_normal_priority = 0;
    OnTaskStartedHandler on_task_started_handler;
    OnTaskCompletedHandler on_task_completed_handler;
    TaskExecutionTraceLogger task_execution_trace_logger;
    std::optional<WakeUp> scheduled_wake_up;
    std::optional<TimeTicks> disabled_time;
    bool report_posts_when_disabled = false;
    int32_t enabled_voter_count = 0;
    int32_t voter_count = 0;
  };

  friend class ::base::sequence_manager::OnTaskPostedHandle;

  void PostImmediateTask(PostRequest request);
  void PostDelayedTask(PostRequest request, bool from_other_thread);
  PendingTask BuildDelayedTask(PostRequest request, CachedNow* lazy_now);
  void PushDelayedTaskOnMainThread(PendingTask task, CachedNow* lazy_now, bool notify);
  void PushOntoDelayedIncomingQueue(PendingTask task);
  void AcceptCrossThreadDelayedTask(PendingTask task);
  void MoveReadyDelayedTasks(CachedNow* lazy_now, EnqueueOrder enqueue_order);
  void InstallFence(QueueOrderKey fence);
  void ActivateDelayedFenceIfDue(const PendingTask& task);
  void MarkUnblocked();
  // Under the lock (or during construction): refreshes the posting threads' copy of the
  // queue's state.
  void UpdateCrossThreadStateLocked();
  void ReportPostToDisabledQueueLocked(const PendingTask& task);
  void ReportPostToDisabledQueueOnMainThread(const PendingTask& task);
  void EraseCancelledFromDelayedHeap();
  TimeTicks NowTicks() const;
  QueuePriority DefaultPriority() const;
  void RemoveOnTaskPostedHandler(OnTaskPostedHandle* handle);

  const QueueNameId name_;
  SequenceManagerImpl* const sequence_manager_;
  ScopedRefPtr<ThreadBinding> thread_binding_;
  ScopedRefPtr<TaskPoster> task_poster_;
  mutable Lock any_thread_lock_;
  AnyThread any_thread_;
  MainThread main_thread_state_;
  base::internal::CallbackFlag reload_flag_;
  const bool monitors_quiescence_;
  const bool notifies_task_observers_;
  const bool stamps_queue_time_;
  const bool spare_flag_;
  ScopedRefPtr<SingleThreadTaskRunner> default_task_runner_;
  WeakPtrFactory<TaskQueueImpl> weak_ptr_factory_{this};
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
