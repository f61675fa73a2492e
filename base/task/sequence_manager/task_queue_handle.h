// How clients reach a sequence manager's task queue:
//   TaskQueueHandle   owns the queue; destroying it unregisters the queue from its manager.
//   QueueTaskRunner   the queue's single-thread task runners (any thread may post).
//   TaskPoster        shared by a queue and its runners; guards every post with an operations
//                     controller so that posts stop, and running ones finish, before the queue
//                     unregisters. It also runs a task at once on the posting thread when the
//                     manager grants synchronous work (RunOrPostTask).
//   QueueDelayedTaskHandleDelegate  the cancellation side of a cancelable delayed post; it
//                     knows the task's place in the queue's delayed heap.
//
//   TaskQueueHandle queue = manager->NewTaskQueue(TaskQueueOptions());
//   queue->GetDefaultTaskRunner()->PostTask(FROM_HERE, std::move(task));
//
// Thread-safety: runners and the poster may be used from any thread; a handle and a handle
// delegate belong to the manager's bound thread.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_HANDLE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_HANDLE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "base/scoped_refptr.h"
#include "base/task/common/operations_controller.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/pending_task.h"
#include "base/task/sequence_manager/thread_binding.h"
#include "base/task/single_thread_task_runner.h"
#include "base/weak_ptr.h"

namespace base::sequence_manager {

namespace internal {
class SequenceManagerImpl;
class TaskQueueImpl;
}  // namespace internal

class TaskQueueHandle {
 public:
  TaskQueueHandle() = default;
  explicit TaskQueueHandle(std::unique_ptr<internal::TaskQueueImpl> queue);
  TaskQueueHandle(TaskQueueHandle&& other) noexcept;
  TaskQueueHandle& operator=(TaskQueueHandle&& other) noexcept;
  TaskQueueHandle(const TaskQueueHandle&) = delete;
  TaskQueueHandle& operator=(const TaskQueueHandle&) = delete;
  // Unregisters the queue through its manager (or deletes an already unregistered queue). A
  // registered queue whose manager is gone ends the process.
  ~TaskQueueHandle();

  internal::TaskQueueImpl* get() const { return queue_.get(); }
  internal::TaskQueueImpl* operator->() const { return queue_.get(); }
  explicit operator bool() const { return queue_ != nullptr; }

 private:
  void Reset();

  std::unique_ptr<internal::TaskQueueImpl> queue_;
  WeakPtr<internal::SequenceManagerImpl> sequence_manager_;
};

namespace internal {

class TaskPoster : public RefCountedThreadSafe<TaskPoster> {
 public:
  explicit TaskPoster(TaskQueueImpl* outer);
  TaskPoster(const TaskPoster&) = delete;
  TaskPoster& operator=(const TaskPoster&) = delete;

  // False when the queue does not accept posts (not started or unregistered); the task is
  // then destroyed on the calling thread.
  bool PostTask(PostRequest task);
  // As PostTask; the handle is empty when the post was refused.
  DelayedTaskHandle PostCancelableTask(PostRequest task);
  // Runs the task here when the manager grants synchronous work and the queue is enabled,
  // else posts it. False only when the queue refuses posts.
  bool RunOrPostTask(PostRequest task);

  void StartAcceptingOperations();
  void ShutdownAndWaitForZeroOperations();
  void ClearOuter() { outer_ = nullptr; }

 private:
  friend class RefCountedThreadSafe<TaskPoster>;
  ~TaskPoster();

  base::internal::OperationsController operations_;
  TaskQueueImpl* outer_;  // Used only while an operation is held.
};

class QueueTaskRunner : public SingleThreadTaskRunner {
 public:
  QueueTaskRunner(ScopedRefPtr<TaskPoster> poster, ScopedRefPtr<ThreadBinding> thread_binding,
                  uint8_t task_type);

  bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) override;
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  TimeDelta delay) override;
  DelayedTaskHandle PostCancelableDelayedTask(const Location& from_here, OnceClosure task,
                                              TimeDelta delay) override;
  DelayedTaskHandle PostCancelableDelayedTaskAt(const Location& from_here, OnceClosure task,
                                                TimeTicks delayed_run_time,
                                                DelayPolicy delay_policy) override;
  bool PostDelayedTaskAt(const Location& from_here, OnceClosure task, TimeTicks delayed_run_time,
                         DelayPolicy delay_policy) override;
  bool RunOrPostTask(const Location& from_here, OnceClosure task) override;
  // True on the bound thread, and on a thread running one of the queue's tasks
  // synchronously.
  bool RunsTasksInCurrentSequence() const override;
  bool BelongsToCurrentThread() const override;

 private:
  ~QueueTaskRunner() override;

  ScopedRefPtr<TaskPoster> poster_;
  ScopedRefPtr<ThreadBinding> thread_binding_;
  const uint8_t task_type_;
};

class QueueDelayedTaskHandleDelegate : public PendingTaskHandleDelegate {
 public:
  explicit QueueDelayedTaskHandleDelegate(TaskQueueImpl* outer);
  QueueDelayedTaskHandleDelegate(const QueueDelayedTaskHandleDelegate&) = delete;
  QueueDelayedTaskHandleDelegate& operator=(const QueueDelayedTaskHandleDelegate&) = delete;
  ~QueueDelayedTaskHandleDelegate() override;

  WeakPtr<PendingTaskHandleDelegate> AsWeakPtr();

  // DelayedTaskHandleDelegate:
  // True while the posted task still holds its weak pointer and was not cancelled.
  bool IsValid() const override;
  // Invalidates; a task still in the delayed heap is removed from it at once.
  void CancelTask() override;

  // PendingTaskHandleDelegate:
  void SetHeapIndex(size_t heap_index) override { heap_index_ = heap_index; }
  void ClearHeapIndex() override { heap_index_ = kInvalidHeapIndex; }
  size_t GetHeapIndex() const override { return heap_index_; }
  void WillRunTask() override;

 private:
  void Invalidate();

  TaskQueueImpl* const outer_;
  size_t heap_index_ = kInvalidHeapIndex;
  WeakPtrFactory<PendingTaskHandleDelegate> weak_ptr_factory_{this};
};

}  // namespace internal
}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_HANDLE_H_
