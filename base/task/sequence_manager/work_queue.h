// WorkQueue: the first-in-first-out queue of a task queue's ready tasks. Each task queue has
// two: "immediate" (refilled in bulk from the queue's incoming immediate tasks) and "delayed"
// (fed with due delayed tasks). A work queue may carry a fence, an ordering key at and after
// which its tasks may not run yet.
//
// While attached to the selector's WorkQueueSets, a work queue is in its set's heap exactly
// when it has a front task that is not blocked by its fence; every operation below keeps the
// sets told (except InsertFenceSilently and TaskPusher::Push, as documented).
//
// Thread-safety: bound thread of the sequence manager only.

#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <optional>

#include "base/task/pending_task.h"
#include "base/task/sequence_manager/internal/intrusive_heap.h"
#include "base/time/time.h"

namespace base {
class ValueList;
}  // namespace base

namespace base::sequence_manager::internal {

class TaskQueueImpl;
class WorkQueueSets;

class WorkQueue {
 public:
  enum class QueueType : int32_t { kImmediate = 0, kDelayed = 1 };
  using TaskDeque = std::deque<PendingTask>;

  // `task_queue` owns the work queue; `name` is "immediate" or "delayed".
  WorkQueue(TaskQueueImpl* task_queue, const char* name, QueueType queue_type);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  ~WorkQueue();

  // One PendingTask::AsValue(now) per task, front to back.
  ValueList AsValue(TimeTicks now) const;

  // The front task, or null when empty.
  const PendingTask* GetFrontTask() const;
  const PendingTask* GetBackTask() const;
  // True with a fence and either no task or a front task at or past the fence.
  bool BlockedByFence() const;
  // The front task's key; nothing when empty or blocked.
  std::optional<QueueOrderKey> GetFrontTaskOrder() const;

  // Appends several tasks, telling the sets once, when the pusher ends.
  class TaskPusher {
   public:
    TaskPusher(TaskPusher&& other) noexcept;
    TaskPusher(const TaskPusher&) = delete;
    TaskPusher& operator=(const TaskPusher&) = delete;
    ~TaskPusher();
    void Push(PendingTask task);

   private:
    friend class WorkQueue;
    explicit TaskPusher(WorkQueue* work_queue);
    WorkQueue* work_queue_;
    bool was_empty_;
  };
  TaskPusher CreateTaskPusher();

  // Puts back a non-nestable task deferred by a nested loop, at the front.
  void PushNonNestableTaskToFront(PendingTask task);
  // Swaps in the owning queue's incoming immediate tasks (the work queue is empty).
  void TakeImmediateIncomingQueueTasks();
  // Pops the front task (the queue is attached and not empty). An emptied immediate queue
  // is refilled from the incoming tasks before the sets are told.
  PendingTask TakeTaskFromWorkQueue();
  // Drops cancelled tasks from the front (or everywhere with `whole_queue`, keeping the live
  // ones in order); whether any was removed. A task without a callback ends the process.
  bool RemoveCancelledTasks(bool whole_queue);

  // Stores `fence`; true when that unblocked a front task that was blocked before.
  bool InsertFence(QueueOrderKey fence);
  // Stores `fence` without telling the sets.
  void InsertFenceSilently(QueueOrderKey fence);
  // Clears the fence; true when that unblocked the front task.
  bool RemoveFence();
  const std::optional<QueueOrderKey>& fence() const { return fence_; }

  // Setters used by WorkQueueSets.
  void AssignToWorkQueueSets(WorkQueueSets* sets) { work_queue_sets_ = sets; }
  void AssignSetIndex(size_t index) { work_queue_set_index_ = index; }

  const char* name() const { return name_; }
  QueueType queue_type() const { return queue_type_; }
  size_t heap_index() const { return heap_index_; }
  size_t work_queue_set_index() const { return work_queue_set_index_; }
  WorkQueueSets* work_queue_sets() const { return work_queue_sets_; }
  TaskQueueImpl* task_queue() const { return task_queue_; }
  bool Empty() const { return tasks_.empty(); }
  size_t Size() const { return tasks_.size(); }

 private:
  friend class WorkQueueSets;
  friend struct WorkQueueHeapIndex;
  // Sets the fence; true when the queue was blocked before. (<windows.h> defines StoreFence as a
  // macro, so this name must not be that one.)
  bool PlaceFence(QueueOrderKey fence);

  TaskDeque tasks_;
  WorkQueueSets* work_queue_sets_ = nullptr;
  TaskQueueImpl* const task_queue_;
  size_t work_queue_set_index_ = 0;
  size_t heap_index_ = internal::kNoIndex;
  const char* const name_;
  std::optional<QueueOrderKey> fence_;
  const QueueType queue_type_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
