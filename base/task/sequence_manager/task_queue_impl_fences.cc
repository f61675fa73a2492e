// Fences of a task queue: a current fence (an ordering key) holds back the tasks at and after
// it; a delayed fence (a time) becomes a current fence at the first task met at or after it.

#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager::internal {

// kNow takes a fresh enqueue order, so tasks already enqueued stay runnable and later tasks are
// held back; kBeginningOfTime uses blocking_fence, which holds back every task.
void TaskQueueImpl::InsertFence(FencePosition position) {
  thread_binding_->CheckValidSequence();
  QueueOrderKey fence;
  if (position == FencePosition::kNow) {
    fence.enqueue_order = sequence_manager_->NextEnqueueOrder();
  } else {
    fence.enqueue_order = EnqueueOrder::blocking_fence();
  }
  InstallFence(fence);
}

// Installing a current fence drops any pending delayed fence. unblocked means the new fence lets
// tasks run that the previous fence held back. The work queues answer for themselves; for the
// incoming queue it is true when its front lies between the two fences, for example old fence 10,
// new fence 20, front 15.
void TaskQueueImpl::InstallFence(QueueOrderKey fence) {
  main_thread_state_.delayed_fence.reset();
  const std::optional<QueueOrderKey> previous = main_thread_state_.current_fence;
  main_thread_state_.current_fence = fence;
  bool unblocked = main_thread_state_.immediate_work_queue->InsertFence(fence);
  unblocked |= main_thread_state_.delayed_work_queue->InsertFence(fence);
  {
    AutoLock hold(any_thread_lock_);
    if (!unblocked && previous && *previous < fence &&
        !any_thread_.immediate_incoming_queue.empty()) {
      const QueueOrderKey front = any_thread_.immediate_incoming_queue.front().task_order();
      unblocked = front > *previous && front < fence;
    }
    UpdateCrossThreadStateLocked();
  }
  // A disabled queue gets no work scheduled; MarkUnblocked records the order at which tasks became
  // runnable again.
  if (unblocked && IsQueueEnabled()) {
    MarkUnblocked();
    sequence_manager_->ScheduleWork();
  }
}

// RemoveFence runs first, so tasks held by an old fence can be released; the time then waits in
// delayed_fence until ActivateDelayedFenceIfDue meets a task at or after it.
void TaskQueueImpl::InsertFenceAt(TimeTicks time) {
  RemoveFence();
  main_thread_state_.delayed_fence = time;
}

void TaskQueueImpl::RemoveFence() {
  thread_binding_->CheckValidSequence();
  const std::optional<QueueOrderKey> previous = main_thread_state_.current_fence;
  main_thread_state_.current_fence.reset();
  main_thread_state_.delayed_fence.reset();
  bool unblocked = main_thread_state_.immediate_work_queue->RemoveFence();
  unblocked |= main_thread_state_.delayed_work_queue->RemoveFence();
  {
    AutoLock hold(any_thread_lock_);
    // With no fence left, the incoming front is released exactly when it comes after the old
    // fence.
    if (!unblocked && previous && !any_thread_.immediate_incoming_queue.empty()) {
      unblocked = any_thread_.immediate_incoming_queue.front().task_order() > *previous;
    }
    UpdateCrossThreadStateLocked();
  }
  if (unblocked && IsQueueEnabled()) {
    MarkUnblocked();
    sequence_manager_->ScheduleWork();
  }
}

void TaskQueueImpl::MarkUnblocked() {
  main_thread_state_.unblocked_order = sequence_manager_->NextEnqueueOrder();
  // The normal-priority copy is updated only when the priority is the default or higher, that is,
  // numerically not greater.
  if (GetQueuePriority() <= DefaultPriority())
    main_thread_state_.unblocked_order_at_normal_priority = main_thread_state_.unblocked_order;
}

// True only when a current fence exists, both work queues are stopped by it, and the incoming
// front, if there is one, also lies after the fence; an empty incoming queue counts as blocked.
bool TaskQueueImpl::BlockedByFence() const {
  if (!main_thread_state_.current_fence)
    return false;
  if (!main_thread_state_.immediate_work_queue->BlockedByFence() ||
      !main_thread_state_.delayed_work_queue->BlockedByFence()) {
    return false;
  }
  AutoLock hold(any_thread_lock_);
  if (any_thread_.immediate_incoming_queue.empty())
    return true;
  return any_thread_.immediate_incoming_queue.front().task_order() >
         *main_thread_state_.current_fence;
}

bool TaskQueueImpl::HasActiveFence() {
  // A delayed fence whose time has strictly passed counts as active even before any task has
  // activated it.
  if (main_thread_state_.delayed_fence && NowTicks() > *main_thread_state_.delayed_fence)
    return true;
  return main_thread_state_.current_fence.has_value();
}

void TaskQueueImpl::ActivateDelayedFenceIfDue(const PendingTask& task) {
  if (!main_thread_state_.delayed_fence)
    return;
  // The comparison uses delayed_run_time, not the heap's latest_run_time, and a task exactly at
  // the fence time activates the fence.
  if (task.delayed_run_time < *main_thread_state_.delayed_fence)
    return;
  InstallFence(task.task_order());
  main_thread_state_.delayed_fence.reset();
}

}  // namespace base::sequence_manager::internal
