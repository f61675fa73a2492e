// Delayed tasks of a task queue: building them, the delayed heap, the cross-thread carrier,
// moving due tasks at a wake-up, and keeping the queue's wake-up registered.

#include <utility>

#include "absl/container/inlined_vector.h"

#include "base/bind.h"
#include "base/check.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/wake_up_queue.h"

namespace base::sequence_manager::internal {

namespace {
// A Precise delay of this length or more is turned into NoSooner.
constexpr TimeDelta kMaxPreciseDelay = TimeDelta::FromMicroseconds(36000);
}  // namespace

// A post from another thread must not touch the delayed heap, which is bound-thread state, so the
// task travels inside an immediate carrier task; a post on the bound thread gets the pump leeway
// applied and goes straight into the heap.
void TaskQueueImpl::PostDelayedTask(PostRequest request, bool from_other_thread) {
  CachedNow lazy_now(sequence_manager_->main_thread_clock());
  PendingTask task = BuildDelayedTask(std::move(request), &lazy_now);
  if (from_other_thread) {
    PushOntoDelayedIncomingQueue(std::move(task));
  } else {
    sequence_manager_->ApplyPumpLeeway(&task);
    PushDelayedTaskOnMainThread(std::move(task), &lazy_now, /*notify=*/true);
  }
}

// The sequence number is taken first, and a relative delay is turned into an absolute run time so
// the heap only ever holds absolute times; for example, a 5 ms delay posted at now = 100 ms
// becomes a run time of 105 ms.
PendingTask TaskQueueImpl::BuildDelayedTask(PostRequest request, CachedNow* lazy_now) {
  const EnqueueOrder order = sequence_manager_->NextEnqueueOrder();
  TimeDelta delay;
  if (request.kind == PostRequest::kAbsoluteRunTime) {
    delay = request.delayed_run_time() - lazy_now->Now();
  } else {
    delay = request.delay();
    request.kind = PostRequest::kAbsoluteRunTime;
    request.delay_value = (lazy_now->Now() + delay).ToInternalValue();
  }
  // The delay, whether given or derived, decides the downgrade: a Precise task due
  // kMaxPreciseDelay or more from now becomes NoSooner.
  if (request.delay_policy == DelayPolicy::kPrecise && delay >= kMaxPreciseDelay)
    request.delay_policy = DelayPolicy::kFlexibleNoSooner;
  // The enqueue order is left empty here and is assigned only when the task moves into the delayed
  // work queue.
  return PendingTask(std::move(request), order, EnqueueOrder(), lazy_now->Now(), TimeDelta());
}

// notify is false on the cross-thread path, where PushOntoDelayedIncomingQueue already ran
// WillQueueTask and the disabled-queue report, so neither runs twice.
void TaskQueueImpl::PushDelayedTaskOnMainThread(PendingTask task, CachedNow* lazy_now,
                                                bool notify) {
  if (notify) {
    sequence_manager_->WillQueueTask(&task);
    ReportPostToDisabledQueueOnMainThread(task);
  }
  CHECK(!task.task.is_null());
  main_thread_state_.delayed_incoming_queue.Insert(std::move(task));
  // A new task may land on top of the heap, so the wake-up is recomputed; UpdateWakeUp registers
  // it only if it changed.
  UpdateWakeUp(lazy_now);
  TraceTaskCount();
}

void TaskQueueImpl::PushOntoDelayedIncomingQueue(PendingTask task) {
  sequence_manager_->WillQueueTask(&task);
  {
    AutoLock hold(any_thread_lock_);
    ReportPostToDisabledQueueLocked(task);
  }
  // The runner and the type are read out before the task is moved into the bound callback, because
  // after the move the task is in a moved-from state.
  ScopedRefPtr<TaskRunner> runner = task.task_runner;
  const uint8_t task_type = task.task_type;
  // The carrier has zero delay and is non-nestable, so it runs as an ordinary immediate task on
  // the bound thread, where AcceptCrossThreadDelayedTask inserts the real task.
  PostRequest carrier(std::move(runner),
                      BindOnce(&TaskQueueImpl::AcceptCrossThreadDelayedTask, this, std::move(task)),
                      Location("PushOntoDelayedIncomingQueue",
                               "../../base/task/sequence_manager/task_queue_impl.cc", 524),
                      TimeDelta(), /*nestable=*/false, task_type);
  PostImmediateTask(std::move(carrier));
}

// Runs on the bound thread as the carrier's body; leeway is applied here, matching the
// bound-thread branch of PostDelayedTask.
void TaskQueueImpl::AcceptCrossThreadDelayedTask(PendingTask task) {
  sequence_manager_->ApplyPumpLeeway(&task);
  const TimeTicks now = sequence_manager_->NowTicks();
  CachedNow lazy_now(now);
  if (task.earliest_run_time() > now) {
    PushDelayedTaskOnMainThread(std::move(task), &lazy_now, /*notify=*/false);
  } else {
    // Already due: it still goes through the heap, so due tasks that sort before it move
    // first.
    task.delayed_run_time = now;
    CHECK(!task.task.is_null());
    main_thread_state_.delayed_incoming_queue.Insert(std::move(task));
    // This move happens outside a wake-up, so a fresh enqueue order is taken for it.
    MoveReadyDelayedTasks(&lazy_now, sequence_manager_->NextEnqueueOrder());
  }
  TraceTaskCount();
}

void TaskQueueImpl::OnWakeUp(CachedNow* lazy_now, EnqueueOrder enqueue_order) {
  MoveReadyDelayedTasks(lazy_now, enqueue_order);
  // The throttler is told after the move, so it sees the heap without the tasks that just became
  // runnable.
  if (main_thread_state_.throttler)
    main_thread_state_.throttler->OnWakeUp(lazy_now);
}

// Pops the heap top while it is cancelled or due and stops at the first live task that is not yet
// due, so cancelled tasks below that task stay in the heap. Every moved task shares one
// enqueue_order, and heap order becomes push order. Cancelled tasks are only set aside during the
// walk and destroyed after it.
void TaskQueueImpl::MoveReadyDelayedTasks(CachedNow* lazy_now, EnqueueOrder enqueue_order) {
  absl::InlinedVector<PendingTask, 8> cancelled;
  {
    WorkQueue::TaskPusher pusher = main_thread_state_.delayed_work_queue->CreateTaskPusher();
    DelayedTaskHeap& heap = main_thread_state_.delayed_incoming_queue;
    while (!heap.empty()) {
      const PendingTask& top = heap.top();
      CHECK(!top.task.is_null());
      const bool is_cancelled = top.task.IsCancelled();
      if (!is_cancelled && top.earliest_run_time() > lazy_now->Now())
        break;
      PendingTask task = heap.TakeTop();
      if (is_cancelled) {
        cancelled.push_back(std::move(task));
        continue;
      }
      task.enqueue_order = enqueue_order;
      // Checked for each task before it is pushed, so a delayed fence turns into a current fence
      // at exactly the first moved task that reached the fence time; that task and the ones after
      // it are held back.
      ActivateDelayedFenceIfDue(task);
      pusher.Push(std::move(task));
    }
    while (!cancelled.empty())
      cancelled.pop_back();
    // The wake-up is recomputed for the new heap top while the pusher is still alive.
    UpdateWakeUp(lazy_now);
    // The pusher ends last and may tell the sets that the delayed work queue has work.
  }
}

std::optional<WakeUp> TaskQueueImpl::GetDesiredWakeUp() {
  const DelayedTaskHeap& heap = main_thread_state_.delayed_incoming_queue;
  if (heap.empty() || !IsQueueEnabled())
    return std::nullopt;
  const PendingTask& top = heap.top();
  DelayPolicy policy = top.delay_policy;
  // A larger priority value means a lower priority, so only queues below the default priority lose
  // the Precise policy.
  if (policy == DelayPolicy::kPrecise && GetQueuePriority() > DefaultPriority())
    policy = DelayPolicy::kFlexibleNoSooner;
  return WakeUp{top.delayed_run_time, top.leeway, policy};
}

// The throttler may move or drop the wake-up, and it is consulted only while the queue is enabled,
// so a disabled queue keeps the nullopt from GetDesiredWakeUp. Without a wake-up queue, the result
// is only cached in scheduled_wake_up.
void TaskQueueImpl::UpdateWakeUp(CachedNow* lazy_now) {
  std::optional<WakeUp> wake_up = GetDesiredWakeUp();
  if (main_thread_state_.throttler && IsQueueEnabled()) {
    wake_up = main_thread_state_.throttler->GetNextAllowedWakeUp(lazy_now, wake_up, HasReadyTask());
  }
  if (wake_up == main_thread_state_.scheduled_wake_up)
    return;
  main_thread_state_.scheduled_wake_up = wake_up;
  if (main_thread_state_.wake_up_queue)
    main_thread_state_.wake_up_queue->SetNextWakeUpForQueue(this, lazy_now, wake_up);
}

// Checks the cheapest containers first and takes the lock only for the incoming queue, the one
// container that posting threads write; a heap top that is due counts even when it is cancelled.
bool TaskQueueImpl::HasReadyTask() {
  if (!main_thread_state_.delayed_work_queue->Empty() ||
      !main_thread_state_.immediate_work_queue->Empty()) {
    return true;
  }
  const DelayedTaskHeap& heap = main_thread_state_.delayed_incoming_queue;
  if (!heap.empty() && NowTicks() >= heap.top().delayed_run_time)
    return true;
  AutoLock hold(any_thread_lock_);
  return !any_thread_.immediate_incoming_queue.empty();
}

// Does nothing after unregistration or for an index past the end of the heap. Only a removal at
// index 0 changes the heap top and therefore the wake-up, and that update happens only on the
// bound thread.
void TaskQueueImpl::RemoveDelayedTaskAt(size_t heap_index) {
  if (main_thread_state_.unregistered)
    return;
  DelayedTaskHeap& heap = main_thread_state_.delayed_incoming_queue;
  if (heap_index >= heap.size())
    return;
  { PendingTask removed = heap.TakeAt(heap_index); }
  if (heap_index == 0 && thread_binding_->IsBoundToCurrentThread()) {
    CachedNow lazy_now(sequence_manager_->main_thread_clock());
    UpdateWakeUp(&lazy_now);
  }
}

}  // namespace base::sequence_manager::internal
