/*
 * Implements a task queue whose state is split between main_thread_state_, touched only on the
 * bound thread, and any_thread_, guarded by any_thread_lock_ and readable by posting threads.
 * UpdateCrossThreadStateLocked copies the enabled flag, the emptiness of the immediate work queue
 * and whether a post should schedule work from the first into the second. Immediate posts append
 * to the incoming queue under the lock and raise the reload flag when the queue goes from fully
 * empty to non-empty; later the whole incoming deque is swapped into the immediate work queue on
 * the bound thread. Enabling, priority and throttler changes update the manager's selector and
 * recompute the queue's wake-up. Unregistration first waits out posts in progress, then detaches
 * from the manager's structures and destroys every remaining task last.
 */
#include "base/task/sequence_manager/task_queue_impl.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/bind.h"
#include "base/check.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_handle.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/threading/thread_restrictions.h"
#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base::sequence_manager::internal {

// Every runner created here shares task_poster_ and thread_binding_, so posts from any thread pass
// through the same operations controller.
TaskQueueImpl::TaskQueueImpl(SequenceManagerImpl* sequence_manager, WakeUpQueue* wake_up_queue,
                             const TaskQueueOptions& options)
    : name_(options.name),
      sequence_manager_(sequence_manager),
      thread_binding_(sequence_manager ? sequence_manager->thread_binding()
                                       : MakeRefCounted<ThreadBinding>()),
      task_poster_(MakeRefCounted<TaskPoster>(this)),
      monitors_quiescence_(options.monitors_quiescence),
      notifies_task_observers_(options.notifies_task_observers),
      stamps_queue_time_(options.stamps_queue_time),
      spare_flag_(options.spare_flag) {
  // Without a manager the queue owns a binding bound to the constructing thread, and its poster is
  // never started.
  if (!sequence_manager)
    thread_binding_->BindToCurrentThread();
  main_thread_state_.wake_up_queue = wake_up_queue;
  main_thread_state_.delayed_work_queue =
      std::make_unique<WorkQueue>(this, "delayed", WorkQueue::QueueType::kDelayed);
  main_thread_state_.immediate_work_queue =
      std::make_unique<WorkQueue>(this, "immediate", WorkQueue::QueueType::kImmediate);
  if (sequence_manager)
    reload_flag_ = sequence_manager->CreateReloadFlag(this);
  // The work queues must exist before this point, because the next call reads
  // immediate_work_queue->Empty().
  default_task_runner_ = CreateTaskRunner(0);
  // Runs without the lock because the poster accepts no operations yet, so no post can reach
  // any_thread_ while it is filled in.
  UpdateCrossThreadStateLocked();
  // Started last, so a post can only arrive once every field above is set.
  if (sequence_manager)
    task_poster_->StartAcceptingOperations();
}

TaskQueueImpl::~TaskQueueImpl() {
  // A queue destroyed without unregistration (no manager) still refuses late posts.
  if (!main_thread_state_.unregistered) {
    // Runners hold the poster by reference count and may outlive the queue; shutting down waits
    // for posts already in progress, and clearing outer_ means no later post reaches the freed
    // queue.
    task_poster_->ShutdownAndWaitForZeroOperations();
    task_poster_->ClearOuter();
  }
  reload_flag_.Release();
}

std::unique_ptr<QueueEnabledVoter> TaskQueueImpl::CreateQueueEnabledVoter() {
  return std::make_unique<QueueEnabledVoter>(weak_ptr_factory_.GetWeakPtr());
}

// enabled_voter_count counts only the voters that were created voting enabled; voter_count counts
// all of them.
void TaskQueueImpl::AddQueueEnabledVoter(bool enabled) {
  ++main_thread_state_.voter_count;
  if (enabled)
    ++main_thread_state_.enabled_voter_count;
}

bool TaskQueueImpl::IsQueueEnabled() const {
  return main_thread_state_.enabled;
}

bool TaskQueueImpl::IsQueueEnabledFromAnyThread() const {
  AutoLock hold(any_thread_lock_);
  return any_thread_.enabled;
}

// A no-op once unregistered or when the state is unchanged, so repeated calls neither restamp
// disabled_time nor touch the selector.
void TaskQueueImpl::SetQueueEnabled(bool enabled) {
  thread_binding_->CheckValidSequence();
  if (main_thread_state_.unregistered || main_thread_state_.enabled == enabled)
    return;
  main_thread_state_.enabled = enabled;
  std::optional<TimeTicks> disabled_time;
  if (!enabled)
    disabled_time = NowTicks();
  // The disabling time is kept in both copies so that disabled-post reports from the posting
  // thread and from the bound thread can each measure how long the queue has been disabled;
  // enabling clears it.
  main_thread_state_.disabled_time = disabled_time;
  {
    AutoLock hold(any_thread_lock_);
    any_thread_.disabled_time = disabled_time;
    UpdateCrossThreadStateLocked();
  }
  // A disabled queue is taken out of selection and its wake-up is recomputed, which is how a
  // pending delayed task stops producing a wake-up.
  if (sequence_manager_) {
    if (enabled)
      sequence_manager_->selector().EnableQueue(this);
    else
      sequence_manager_->selector().DisableQueue(this);
    CachedNow lazy_now(sequence_manager_->main_thread_clock());
    UpdateWakeUp(&lazy_now);
  }
}

// The three main-thread queues are checked first; the lock is taken only for the incoming
// immediate queue, which posting threads fill.
bool TaskQueueImpl::IsEmpty() const {
  if (!main_thread_state_.delayed_work_queue->Empty())
    return false;
  if (!main_thread_state_.delayed_incoming_queue.empty())
    return false;
  if (!main_thread_state_.immediate_work_queue->Empty())
    return false;
  AutoLock hold(any_thread_lock_);
  return any_thread_.immediate_incoming_queue.empty();
}

// For example, 2 delayed work + 1 immediate work + 3 delayed incoming + 4 incoming immediate tasks
// gives 10.
size_t TaskQueueImpl::GetPendingTaskCount() const {
  size_t count = main_thread_state_.delayed_work_queue->Size() +
                 main_thread_state_.immediate_work_queue->Size() +
                 main_thread_state_.delayed_incoming_queue.size();
  AutoLock hold(any_thread_lock_);
  return count + any_thread_.immediate_incoming_queue.size();
}

const char* TaskQueueImpl::GetName() const {
  return GetQueueNameText(name_);
}

bool TaskQueueImpl::GetSpareFlag() const {
  return spare_flag_;
}

// A queue without a manager falls back to the system clock.
TimeTicks TaskQueueImpl::NowTicks() const {
  return sequence_manager_ ? sequence_manager_->NowTicks() : TimeTicks::Now();
}

QueuePriority TaskQueueImpl::DefaultPriority() const {
  return sequence_manager_ ? sequence_manager_->settings().default_priority : 0;
}

// The priority is not stored separately; it is the selector's work queue set index of the
// immediate work queue.
QueuePriority TaskQueueImpl::GetQueuePriority() const {
  return static_cast<QueuePriority>(
      main_thread_state_.immediate_work_queue->work_queue_set_index());
}

// Larger numbers rank below the default here: moving above the default marks every task as low
// priority, and coming back records the next enqueue order as the boundary.
void TaskQueueImpl::SetQueuePriority(QueuePriority priority) {
  thread_binding_->CheckValidSequence();
  const QueuePriority old = GetQueuePriority();
  if (priority == old || !sequence_manager_)
    return;
  sequence_manager_->selector().SetQueuePriority(this, priority);
  CachedNow lazy_now(sequence_manager_->main_thread_clock());
  UpdateWakeUp(&lazy_now);
  const QueuePriority default_priority = DefaultPriority();
  if (priority > default_priority) {
    // UINT64_MAX makes every enqueue order compare below the boundary, so WasBlockedOrLowPriority
    // is true for all tasks.
    main_thread_state_.unblocked_order_at_normal_priority = UINT64_MAX;
  } else if (old > default_priority) {
    // For example, with default 3, going 5 -> 2 while the next order is 40 reports orders below 40
    // as low priority and 40 onwards as not.
    main_thread_state_.unblocked_order_at_normal_priority = sequence_manager_->NextEnqueueOrder();
  }
}

bool TaskQueueImpl::WasBlockedOrLowPriority(EnqueueOrder enqueue_order) const {
  // Strict comparison: a task whose order equals the boundary counts as neither blocked nor low
  // priority.
  return static_cast<uint64_t>(enqueue_order) <
         main_thread_state_.unblocked_order_at_normal_priority;
}

// Callers hold any_thread_lock_, apart from the constructor, where the poster is not yet started.
void TaskQueueImpl::UpdateCrossThreadStateLocked() {
  any_thread_.immediate_work_queue_empty = main_thread_state_.immediate_work_queue->Empty();
  any_thread_.enabled = main_thread_state_.enabled;
  if (main_thread_state_.throttler) {
    // With a throttler, a post to an enabled queue schedules work even behind a fence; without
    // one, a current fence suppresses scheduling on post.
    any_thread_.schedule_work_on_post = main_thread_state_.enabled;
  } else {
    any_thread_.schedule_work_on_post =
        main_thread_state_.enabled && !main_thread_state_.current_fence;
  }
}

void TaskQueueImpl::PostTask(PostRequest request) {
  const bool on_bound_thread = thread_binding_->IsBoundToCurrentThread();
  // Only request kinds 0 and 1 are accepted; any other kind ends the process.
  CHECK_LE(request.kind, 1);
  if (!request.is_delayed()) {
    PostImmediateTask(std::move(request));
  } else {
    // The delayed path is told whether the post came from a thread other than the bound one.
    PostDelayedTask(std::move(request), !on_bound_thread);
  }
}

void TaskQueueImpl::PostImmediateTask(PostRequest request) {
  CHECK(!request.task.is_null());
  bool schedule = false;
  {
    AutoLock hold(any_thread_lock_);
    // A queue time is stamped only when the manager, the post-time tracing category or the queue's
    // own option asks for it; otherwise it stays null.
    const bool stamp = sequence_manager_->AddsQueueTimeToTasks() ||
                       lumetra::IsCategoryEnabled(lumetra::kCategoryConfigRecordTaskPostTime) ||
                       stamps_queue_time_;
    const TimeTicks queue_time = stamp ? sequence_manager_->NowTicks() : TimeTicks();
    // The same enqueue order is passed for both order arguments of the new task.
    const EnqueueOrder order = sequence_manager_->NextEnqueueOrder();
    const bool was_empty = any_thread_.immediate_incoming_queue.empty();
    any_thread_.immediate_incoming_queue.emplace_back(std::move(request), order, order, queue_time,
                                                      TimeDelta());
    PendingTask& task = any_thread_.immediate_incoming_queue.back();
    sequence_manager_->WillQueueTask(&task);
    ReportPostToDisabledQueueLocked(task);
    for (const OnTaskPostedEntry& entry : any_thread_.on_task_posted_handlers)
      entry.handler.Run(task);
    // The reload is requested only on the change from fully empty: if the incoming queue already
    // held tasks or the work queue had some, a reload is already pending or the selector already
    // sees work.
    if (was_empty && any_thread_.immediate_work_queue_empty) {
      sequence_manager_->work_tracker().OnReloadRequested();
      reload_flag_.SetActive(true);
      schedule = any_thread_.schedule_work_on_post;
    }
  }
  // Called after the lock is released, so the manager is not entered while the queue's lock is
  // held.
  if (schedule)
    sequence_manager_->ScheduleWork();
  TraceTaskCount();
}

void TaskQueueImpl::ReloadImmediateWorkQueue() {
  // After unregistration the work queue is null and the call does nothing.
  thread_binding_->CheckValidSequence();
  if (!main_thread_state_.immediate_work_queue)
    return;
  main_thread_state_.immediate_work_queue->TakeImmediateIncomingQueueTasks();
  // The throttler hears about immediate work only while the queue is enabled.
  if (main_thread_state_.throttler && IsQueueEnabled())
    main_thread_state_.throttler->OnHasImmediateTask();
}

// The whole incoming deque is exchanged under the lock in one step, so posting threads are blocked
// only briefly.
void TaskQueueImpl::SwapImmediateIncomingQueue(WorkQueue::TaskDeque* target) {
  AutoLock hold(any_thread_lock_);
  target->swap(any_thread_.immediate_incoming_queue);
  // A delayed fence becomes a real fence at the first taken task whose queue time is at or after
  // it: with the fence at t=100 and tasks queued at 90, 105 and 110, the fence takes the order of
  // the 105 task, so only the 90 task stays runnable.
  if (main_thread_state_.delayed_fence) {
    for (const PendingTask& task : *target) {
      if (task.queue_time >= *main_thread_state_.delayed_fence) {
        main_thread_state_.delayed_fence.reset();
        main_thread_state_.current_fence = task.task_order();
        main_thread_state_.immediate_work_queue->InsertFenceSilently(
            *main_thread_state_.current_fence);
        main_thread_state_.delayed_work_queue->InsertFenceSilently(
            *main_thread_state_.current_fence);
        break;
      }
    }
  }
  // Refreshes the emptiness flag after the swap and, when a fence was just set and there is no
  // throttler, stops posts from scheduling work.
  UpdateCrossThreadStateLocked();
}

void TaskQueueImpl::TraceTaskCount() {
  if (!lumetra::IsCategoryEnabled(lumetra::kCategoryDisabledByDefaultSequenceManager))
    return;
  // Main-thread queues are read below, so other threads skip the trace; a null work queue means
  // the queue is unregistered.
  if (!thread_binding_->IsBoundToCurrentThread())
    return;
  if (!main_thread_state_.immediate_work_queue)
    return;
  size_t count;
  {
    AutoLock hold(any_thread_lock_);
    count = any_thread_.immediate_incoming_queue.size() +
            main_thread_state_.immediate_work_queue->Size() +
            main_thread_state_.delayed_work_queue->Size() +
            main_thread_state_.delayed_incoming_queue.size();
  }
  lumetra::TraceLegacyCounter(lumetra::kCategoryDisabledByDefaultSequenceManager, GetName(),
                              static_cast<int64_t>(count));
}

void TaskQueueImpl::SetReportPostsWhenDisabled(bool report) {
  thread_binding_->CheckValidSequence();
  if (report == main_thread_state_.report_posts_when_disabled)
    return;
  // Turning reporting on is ignored while the lifecycles category is off; turning it off always
  // takes effect.
  if (report && !lumetra::IsCategoryEnabled(lumetra::kCategoryDisabledByDefaultLifecycles))
    return;
  main_thread_state_.report_posts_when_disabled = report;
  AutoLock hold(any_thread_lock_);
  any_thread_.report_posts_when_disabled = report;
}

void TraceTaskPostedToDisabledQueue(const PendingTask& task, TimeDelta since_disabled) {
  const uint8_t mask = lumetra::CategoryMask(lumetra::kCategoryDisabledByDefaultLifecycles);
  if (!mask)
    return;
  // Whole milliseconds, truncated; an infinite time saturates at the largest signed count,
  // as the time library's conversions do.
  const uint64_t ms = since_disabled.is_max() ? uint64_t{std::numeric_limits<int64_t>::max()}
                      : since_disabled.is_negative()
                          ? 0
                          : static_cast<uint64_t>(since_disabled.InMilliseconds());
  lumetra::TrackEventDataSource::TraceEventWith(
      mask, lumetra::kCategoryDisabledByDefaultLifecycles, "task_posted_to_disabled_queue",
      lumetra::kInstant, [&](lumetra::EventContext& context) {
        const Location& from = task.posted_from;
        lumetra::WriteDisabledQueuePost(
            context, ms, task.ipc_hash,
            {from.function_name(), from.file_name(), from.line_number()});
      });
}

// Reads the any_thread_ copies, so the caller must hold any_thread_lock_, as the immediate post
// path does.
void TaskQueueImpl::ReportPostToDisabledQueueLocked(const PendingTask& task) {
  if (!task.ipc_hash ||
      !lumetra::IsCategoryEnabled(lumetra::kCategoryDisabledByDefaultLifecycles)) {
    return;
  }
  // Reported only for a queue that asked for it (the flag is set only while the category
  // is on).
  if (!any_thread_.disabled_time || any_thread_.enabled ||
      !any_thread_.report_posts_when_disabled) {
    return;
  }
  TraceTaskPostedToDisabledQueue(task, NowTicks() - *any_thread_.disabled_time);
}

// Same checks as the locked variant, but on main_thread_state_, so it needs no lock and belongs on
// the bound thread.
void TaskQueueImpl::ReportPostToDisabledQueueOnMainThread(const PendingTask& task) {
  if (!task.ipc_hash ||
      !lumetra::IsCategoryEnabled(lumetra::kCategoryDisabledByDefaultLifecycles)) {
    return;
  }
  if (!main_thread_state_.disabled_time || main_thread_state_.enabled ||
      !main_thread_state_.report_posts_when_disabled) {
    return;
  }
  TraceTaskPostedToDisabledQueue(task, NowTicks() - *main_thread_state_.disabled_time);
}

void TaskQueueImpl::AddTaskObserver(TaskObserver* observer) {
  main_thread_state_.task_observers.AddObserver(observer);
}

void TaskQueueImpl::RemoveTaskObserver(TaskObserver* observer) {
  main_thread_state_.task_observers.RemoveObserver(observer);
}

void TaskQueueImpl::NotifyWillProcessTask(const PendingTask& task,
                                          bool was_blocked_or_low_priority) {
  // The held-back flag is passed unchanged to every observer, in list order.
  for (TaskObserver& observer : main_thread_state_.task_observers)
    observer.WillProcessTask(task, was_blocked_or_low_priority);
}

void TaskQueueImpl::NotifyDidProcessTask(const PendingTask& task) {
  for (TaskObserver& observer : main_thread_state_.task_observers)
    observer.DidProcessTask(task);
}

void TaskQueueImpl::SetOnTaskStartedHandler(OnTaskStartedHandler handler) {
  main_thread_state_.on_task_started_handler = std::move(handler);
}

void TaskQueueImpl::SetOnTaskCompletedHandler(OnTaskCompletedHandler handler) {
  main_thread_state_.on_task_completed_handler = std::move(handler);
}

void TaskQueueImpl::SetTaskExecutionTraceLogger(TaskExecutionTraceLogger logger) {
  main_thread_state_.task_execution_trace_logger = std::move(logger);
}

// True when either handler is set, so the caller knows it has to gather start and completion
// timing.
bool TaskQueueImpl::RequiresTaskTiming() const {
  return !main_thread_state_.on_task_started_handler.is_null() ||
         !main_thread_state_.on_task_completed_handler.is_null();
}

void TaskQueueImpl::OnTaskStarted(const PendingTask& task, const TaskRunTiming& timing) {
  if (!main_thread_state_.on_task_started_handler.is_null())
    main_thread_state_.on_task_started_handler.Run(task, timing);
}

void TaskQueueImpl::OnTaskCompleted(const PendingTask& task, TaskRunTiming* timing,
                                    CachedNow* lazy_now) {
  if (!main_thread_state_.on_task_completed_handler.is_null())
    main_thread_state_.on_task_completed_handler.Run(task, timing, lazy_now);
}

// Entries are kept sorted by handle address so that removal can find its entry by binary search;
// the handlers run under any_thread_lock_ during each immediate post.
std::unique_ptr<OnTaskPostedHandle> TaskQueueImpl::AddOnTaskPostedHandler(
    OnTaskPostedHandler handler) {
  // The handle is built before the lock is taken, so only the sorted insert happens under it.
  auto handle = std::make_unique<OnTaskPostedHandle>(this, thread_binding_);
  AutoLock hold(any_thread_lock_);
  auto& handlers = any_thread_.on_task_posted_handlers;
  auto it = std::lower_bound(
      handlers.begin(), handlers.end(), handle.get(),
      [](const OnTaskPostedEntry& e, const OnTaskPostedHandle* h) { return e.handle < h; });
  handlers.insert(it, OnTaskPostedEntry{handle.get(), std::move(handler)});
  return handle;
}

void TaskQueueImpl::RemoveOnTaskPostedHandler(OnTaskPostedHandle* handle) {
  // Declared outside the locked scope so the removed handler is destroyed after the lock is
  // released.
  OnTaskPostedHandler removed;
  {
    AutoLock hold(any_thread_lock_);
    // A null queue_ means the handle was already removed, or the queue unregistered, which clears
    // every handle's queue_.
    if (!handle->queue_)
      return;
    auto& handlers = any_thread_.on_task_posted_handlers;
    auto it = std::lower_bound(
        handlers.begin(), handlers.end(), handle,
        [](const OnTaskPostedEntry& e, const OnTaskPostedHandle* h) { return e.handle < h; });
    if (it != handlers.end() && it->handle == handle) {
      removed = std::move(it->handler);
      handlers.erase(it);
    }
    handle->queue_ = nullptr;
  }
}

void TaskQueueImpl::SetThrottler(TaskQueueThrottler* throttler) {
  main_thread_state_.throttler = throttler;
}

void TaskQueueImpl::ResetThrottler() {
  main_thread_state_.throttler = nullptr;
  // Without a manager there is no clock or wake-up to recompute.
  if (!sequence_manager_)
    return;
  CachedNow lazy_now(sequence_manager_->main_thread_clock());
  UpdateWakeUp(&lazy_now);
}

ScopedRefPtr<SingleThreadTaskRunner> TaskQueueImpl::CreateTaskRunner(uint8_t task_type) {
  return MakeRefCounted<QueueTaskRunner>(task_poster_, thread_binding_, task_type);
}

const ScopedRefPtr<SingleThreadTaskRunner>& TaskQueueImpl::GetDefaultTaskRunner() const {
  return default_task_runner_;
}

void TaskQueueImpl::RequeueDeferredNonNestableTask(DeferredTask deferred) {
  // After unregistration the work queues are null, so the deferred task is dropped and destroyed
  // on return.
  if (!main_thread_state_.delayed_work_queue)
    return;
  if (deferred.work_queue_type == WorkQueue::QueueType::kDelayed) {
    main_thread_state_.delayed_work_queue->PushNonNestableTaskToFront(std::move(deferred.task));
    return;
  }
  WorkQueue* immediate = main_thread_state_.immediate_work_queue.get();
  if (!immediate->Empty()) {
    immediate->PushNonNestableTaskToFront(std::move(deferred.task));
    return;
  }
  {
    AutoLock hold(any_thread_lock_);
    reload_flag_.SetActive(false);
    any_thread_.immediate_work_queue_empty = false;
  }
  immediate->PushNonNestableTaskToFront(std::move(deferred.task));
}

// Reads the cross-thread copy under the lock, so any thread may ask.
bool TaskQueueImpl::IsUnregistered() const {
  AutoLock hold(any_thread_lock_);
  return any_thread_.unregistered;
}

WeakPtr<SequenceManagerImpl> TaskQueueImpl::GetSequenceManagerWeakPtr() {
  return sequence_manager_ ? sequence_manager_->GetWeakPtr() : WeakPtr<SequenceManagerImpl>();
}

void TaskQueueImpl::UnregisterTaskQueue() {
  lumetra::ScopedTraceEvent trace(lumetra::kCategoryBase, "TaskQueueImpl::UnregisterTaskQueue");
  // Invalidated first, so weak pointers handed out earlier, such as those held by enabled voters,
  // stop reaching the queue.
  weak_ptr_factory_.InvalidateWeakPtrs();
  {
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(Location(
        "UnregisterTaskQueue", "../../base/task/sequence_manager/task_queue_impl.cc", 312));
    // Blocks until every post in progress has finished, which is why waiting is allowed here;
    // afterwards no poster operation can reach outer_.
    task_poster_->ShutdownAndWaitForZeroOperations();
  }
  task_poster_->ClearOuter();

  WorkQueue::TaskDeque immediate_incoming;
  std::vector<OnTaskPostedEntry> handlers;
  {
    AutoLock hold(any_thread_lock_);
    any_thread_.unregistered = true;
    immediate_incoming.swap(any_thread_.immediate_incoming_queue);
    // Each handle's queue_ is cleared so that a later RemoveOnTaskPostedHandler returns early
    // instead of touching this queue.
    for (OnTaskPostedEntry& entry : any_thread_.on_task_posted_handlers)
      entry.handle->queue_ = nullptr;
    handlers = std::move(any_thread_.on_task_posted_handlers);
    // A moved-from vector is only valid but unspecified, so it is cleared to be empty for sure.
    any_thread_.on_task_posted_handlers.clear();
  }
  main_thread_state_.unregistered = true;
  // The wake-up queue is told before its pointer is dropped, so it stops tracking this queue.
  if (main_thread_state_.wake_up_queue)
    main_thread_state_.wake_up_queue->UnregisterQueue(this);
  main_thread_state_.on_task_started_handler.Reset();
  main_thread_state_.on_task_completed_handler.Reset();
  main_thread_state_.wake_up_queue = nullptr;
  main_thread_state_.throttler = nullptr;
  reload_flag_.Release();

  std::vector<PendingTask> delayed = main_thread_state_.delayed_incoming_queue.TakeAll();
  // Resetting the work queues destroys the tasks they still hold; null work queues are also what
  // the other methods check to detect an unregistered queue.
  main_thread_state_.delayed_work_queue.reset();
  main_thread_state_.immediate_work_queue.reset();
  // Task destructors run only now, when the queue refuses posts and holds nothing.
  delayed.clear();
  // Handlers and incoming tasks were moved out under the lock and are destroyed here with no lock
  // held.
  handlers.clear();
  immediate_incoming.clear();
}

}  // namespace base::sequence_manager::internal
