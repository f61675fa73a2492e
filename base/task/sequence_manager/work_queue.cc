/*
 * Holds a task queue's ready tasks in a deque and keeps its WorkQueueSets told whether the queue
 * has an unblocked front task and when that front changes. Each mutator compares the queue's
 * blocked and empty state before and after the change to choose between OnTaskPushedToEmptyQueue,
 * OnQueuesFrontTaskChanged and OnQueueBlocked. A fence is an ordering key: the queue is blocked
 * once its front task's key reaches it. An immediate work queue that runs empty is refilled by
 * swapping in its task queue's incoming immediate tasks.
 */
#include "base/task/sequence_manager/work_queue.h"

#include <utility>

#include "absl/container/inlined_vector.h"

#include "base/check.h"
#include "base/json/values.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/work_queue_sets.h"

namespace base::sequence_manager::internal {

WorkQueue::WorkQueue(TaskQueueImpl* task_queue, const char* name, QueueType queue_type)
    : task_queue_(task_queue), name_(name), queue_type_(queue_type) {}

WorkQueue::~WorkQueue() = default;

ValueList WorkQueue::AsValue(TimeTicks now) const {
  ValueList list;
  for (const PendingTask& task : tasks_)
    list.Append(task.AsValue(now));
  return list;
}

const PendingTask* WorkQueue::GetFrontTask() const {
  return tasks_.empty() ? nullptr : &tasks_.front();
}

const PendingTask* WorkQueue::GetBackTask() const {
  return tasks_.empty() ? nullptr : &tasks_.back();
}

// Example: with fence 5, a front task of order 5 is blocked and one of order 4 may run; with a
// fence but no tasks the queue also counts as blocked.
bool WorkQueue::BlockedByFence() const {
  if (!fence_)
    return false;
  if (tasks_.empty())
    return true;
  return tasks_.front().task_order() >= *fence_;
}

std::optional<QueueOrderKey> WorkQueue::GetFrontTaskOrder() const {
  if (tasks_.empty() || BlockedByFence())
    return std::nullopt;
  return tasks_.front().task_order();
}

// Emptiness is recorded at creation, so the destructor can tell whether the pushes made an empty
// queue non-empty.
WorkQueue::TaskPusher::TaskPusher(WorkQueue* work_queue)
    : work_queue_(work_queue), was_empty_(work_queue->Empty()) {}

// Clearing the source's pointer makes its destructor do nothing, so only one pusher ever notifies.
WorkQueue::TaskPusher::TaskPusher(TaskPusher&& other) noexcept
    : work_queue_(std::exchange(other.work_queue_, nullptr)), was_empty_(other.was_empty_) {}

WorkQueue::TaskPusher::~TaskPusher() {
  if (!work_queue_)
    return;
  // The sets are told at most once, and only when the pushes made the queue non-empty, it is
  // attached, unblocked, and not already in its heap.
  if (was_empty_ && !work_queue_->Empty() && work_queue_->work_queue_sets_ &&
      !work_queue_->BlockedByFence() && work_queue_->heap_index_ == internal::kNoIndex) {
    work_queue_->work_queue_sets_->OnTaskPushedToEmptyQueue(work_queue_);
  }
}

void WorkQueue::TaskPusher::Push(PendingTask task) {
  work_queue_->tasks_.push_back(std::move(task));
}

WorkQueue::TaskPusher WorkQueue::CreateTaskPusher() {
  return TaskPusher(this);
}

void WorkQueue::PushNonNestableTaskToFront(PendingTask task) {
  const bool was_empty = tasks_.empty();
  // Read before the push because a new front task with an order below the fence can unblock the
  // queue.
  const bool was_blocked = BlockedByFence();
  tasks_.push_front(std::move(task));
  if (!work_queue_sets_)
    return;
  if (BlockedByFence())
    return;
  // An empty or blocked queue was out of the heap and must be added; otherwise only its front
  // changed.
  if (was_empty || was_blocked)
    work_queue_sets_->OnTaskPushedToEmptyQueue(this);
  else
    work_queue_sets_->OnQueuesFrontTaskChanged(this);
}

void WorkQueue::TakeImmediateIncomingQueueTasks() {
  task_queue_->SwapImmediateIncomingQueue(&tasks_);
  // An empty swap result or a blocked front leaves the sets untouched.
  if (!tasks_.empty() && work_queue_sets_ && !BlockedByFence())
    work_queue_sets_->OnTaskPushedToEmptyQueue(this);
}

PendingTask WorkQueue::TakeTaskFromWorkQueue() {
  CHECK(work_queue_sets_);
  CHECK(!tasks_.empty());
  PendingTask task = std::move(tasks_.front());
  tasks_.pop_front();
  // The refill comes before OnPopMinQueueInSet so the sets see the new front task, not an empty
  // queue.
  if (tasks_.empty() && queue_type_ == QueueType::kImmediate)
    task_queue_->SwapImmediateIncomingQueue(&tasks_);
  work_queue_sets_->OnPopMinQueueInSet(this);
  task_queue_->TraceTaskCount();
  return task;
}

bool WorkQueue::RemoveCancelledTasks(bool whole_queue) {
  absl::InlinedVector<PendingTask, 8> removed;
  size_t leading_removed = 0;
  bool leading = true;
  // Cancelled tasks are moved out, leaving records with null callbacks in place; without
  // `whole_queue` the scan stops at the first live task, so every removed task is part of the
  // leading run.
  for (PendingTask& pending_task : tasks_) {
    CHECK_WITH_MILESTONE(pending_task.task, 0);
    if (pending_task.task.IsCancelled()) {
      removed.push_back(std::move(pending_task));
      if (leading)
        ++leading_removed;
      continue;
    }
    leading = false;
    if (!whole_queue)
      break;
  }
  if (removed.empty())
    return false;
  if (!whole_queue) {
    // Only the leading run is cancelled here, so erasing `leading_removed` records drops exactly
    // the moved-out ones.
    tasks_.erase(tasks_.begin(), tasks_.begin() + static_cast<ptrdiff_t>(leading_removed));
  } else {
    // Moved-out records have no callback; keep the others in order.
    auto out = tasks_.begin();
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->task.is_null())
        continue;
      if (out != it)
        *out = std::move(*it);
      ++out;
    }
    tasks_.erase(out, tasks_.end());
  }
  if (tasks_.empty() && queue_type_ == QueueType::kImmediate)
    task_queue_->SwapImmediateIncomingQueue(&tasks_);
  // Only a queue already in a heap is told about its new front.
  if (heap_index_ != internal::kNoIndex)
    work_queue_sets_->OnQueuesFrontTaskChanged(this);
  task_queue_->TraceTaskCount();
  // The removed tasks are destroyed only now, after the queue is consistent again.
  while (!removed.empty())
    removed.pop_back();
  return true;
}

bool WorkQueue::PlaceFence(QueueOrderKey fence) {
  const bool was_blocked = BlockedByFence();
  fence_ = fence;
  return was_blocked;
}

// Example: fence 3 with front order 5 is blocked; a new fence of 10 unblocks it, the sets are told
// and true is returned.
bool WorkQueue::InsertFence(QueueOrderKey fence) {
  const bool was_blocked = PlaceFence(fence);
  if (!work_queue_sets_)
    return false;
  if (!tasks_.empty() && was_blocked && !BlockedByFence()) {
    work_queue_sets_->OnTaskPushedToEmptyQueue(this);
    return true;
  }
  // A queue that is blocked after the new fence is reported so the sets can take it out of their
  // heap.
  if (BlockedByFence())
    work_queue_sets_->OnQueueBlocked(this);
  return false;
}

void WorkQueue::InsertFenceSilently(QueueOrderKey fence) {
  // The caller must bring the sets up to date itself, since they are not told here.
  PlaceFence(fence);
}

bool WorkQueue::RemoveFence() {
  const bool was_blocked = BlockedByFence();
  fence_.reset();
  // Only a queue that was blocked and still has tasks needs to be put back into its set's heap.
  if (work_queue_sets_ && !tasks_.empty() && was_blocked) {
    work_queue_sets_->OnTaskPushedToEmptyQueue(this);
    return true;
  }
  return false;
}

}  // namespace base::sequence_manager::internal
