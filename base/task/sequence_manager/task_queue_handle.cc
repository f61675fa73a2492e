/*
 * Ties a task queue's lifetime to a movable owning handle and routes posts through a gate that
 * counts operations in flight. TaskQueueHandle either unregisters its queue with a still-live
 * manager or destroys it directly. QueueTaskRunner turns each post into a PostRequest carrying its
 * task type and hands it to TaskPoster. TaskPoster forwards a request only while TryBeginOperation
 * yields a token, so ShutdownAndWaitForZeroOperations can wait for posts already underway.
 * RunOrPostTask may run the task inline under sequence scopes. Cancelable posts pair the task with
 * a delegate that can pull it from the queue's delayed heap.
 */
#include "base/task/sequence_manager/task_queue_handle.h"

#include <utility>

#include "base/check.h"
#include "base/sequence_token.h"
#include "base/task/common/deferred_posting_scope.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager {

// TaskQueueHandle ---------------------------------------------------------------------------

TaskQueueHandle::TaskQueueHandle(std::unique_ptr<internal::TaskQueueImpl> queue)
    : queue_(std::move(queue)) {
  // A null queue leaves the manager pointer empty too, so Reset does nothing for such a handle.
  if (queue_)
    sequence_manager_ = queue_->GetSequenceManagerWeakPtr();
}

TaskQueueHandle::TaskQueueHandle(TaskQueueHandle&& other) noexcept
    : queue_(std::move(other.queue_)), sequence_manager_(std::move(other.sequence_manager_)) {}

TaskQueueHandle& TaskQueueHandle::operator=(TaskQueueHandle&& other) noexcept {
  // Guards self-move; without it, Reset would unregister the queue and then move from the
  // now-empty member.
  if (this != &other) {
    // Releases this handle's current queue before taking over the other handle's queue.
    Reset();
    queue_ = std::move(other.queue_);
    sequence_manager_ = std::move(other.sequence_manager_);
  }
  return *this;
}

TaskQueueHandle::~TaskQueueHandle() {
  Reset();
}

void TaskQueueHandle::Reset() {
  if (queue_) {
    // An already unregistered queue needs no manager call and is simply destroyed.
    if (queue_->IsUnregistered()) {
      queue_.reset();
    } else if (internal::SequenceManagerImpl* manager = sequence_manager_.get()) {
      // Passes ownership to the live manager, which unregisters the queue.
      manager->UnregisterTaskQueue(std::move(queue_));
    } else {
      CHECK(!queue_->sequence_manager());  // A registered queue whose manager is gone.
      queue_.reset();
    }
  }
  // Runs in every branch, so the handle ends up fully empty.
  sequence_manager_.reset();
}

}  // namespace base::sequence_manager

namespace base::sequence_manager::internal {

// TaskPoster --------------------------------------------------------------------------------

TaskPoster::TaskPoster(TaskQueueImpl* outer) : outer_(outer) {}

TaskPoster::~TaskPoster() = default;

void TaskPoster::StartAcceptingOperations() {
  operations_.StartAcceptingOperations();
}

void TaskPoster::ShutdownAndWaitForZeroOperations() {
  operations_.ShutdownAndWaitForZeroOperations();
}

bool TaskPoster::PostTask(PostRequest task) {
  base::internal::DeferredPostingScope deferral;
  bool result = false;
  // The token lives until the end of the block, so a concurrent shutdown waits for this PostTask
  // call to finish.
  if (auto token = operations_.TryBeginOperation()) {
    outer_->PostTask(std::move(task));
    result = true;
  }
  return result;
}

DelayedTaskHandle TaskPoster::PostCancelableTask(PostRequest task) {
  base::internal::DeferredPostingScope deferral;
  // Stays empty when the post is rejected.
  DelayedTaskHandle handle;
  if (auto token = operations_.TryBeginOperation()) {
    // The returned handle owns the delegate, and the task gets only a weak pointer to it.
    auto delegate = std::make_unique<QueueDelayedTaskHandleDelegate>(outer_);
    task.delayed_task_handle = delegate->AsWeakPtr();
    outer_->PostTask(std::move(task));
    handle = DelayedTaskHandle(std::move(delegate));
  }
  return handle;
}

bool TaskPoster::RunOrPostTask(PostRequest task) {
  // This token is held across the inline run and across the fallback PostTask, which takes a
  // second token of its own.
  auto token = operations_.TryBeginOperation();
  if (!token)
    return false;
  SequenceManagerImpl* manager = outer_->sequence_manager();
  base::internal::SyncWorkPermit permit = manager->TryGrantSyncWork();
  // The task runs inline only with a sync-work permit and an enabled queue; any other case is
  // posted normally.
  if (permit && outer_->IsQueueEnabledFromAnyThread()) {
    // The closure is moved out only on the inline path, so the fallback still posts the complete
    // request.
    OnceClosure callback = std::move(task.task);
    ScopedRefPtr<SingleThreadTaskRunner> default_runner = manager->DefaultTaskRunner();
    const ScopedRefPtr<ThreadBinding>& binding = outer_->thread_binding();
    {
      // For the duration of the callback, these scopes set the queue's sequence token and make the
      // manager's default runner the current sequenced runner, with no current single-thread
      // runner. They are undone when the block ends.
      TaskScope sequence_scope(binding->sequence_token(), /*is_thread_bound=*/false,
                               /*is_single_threaded=*/false);
      SingleThreadTaskRunner::CurrentDefaultHandle no_single_thread(
          nullptr, SingleThreadTaskRunner::CurrentDefaultHandle::MayAlreadyExist());
      SequencedTaskRunner::CurrentDefaultHandle sequenced(
          default_runner, SequencedTaskRunner::CurrentDefaultHandle::MayAlreadyExist());
      // Begin and EndSynchronousRun bracket exactly the callback's run.
      binding->BeginSynchronousRun();
      CHECK(!callback.is_null());
      std::move(callback).Run();
      binding->EndSynchronousRun();
    }
    return true;
  }
  return PostTask(std::move(task));
}

// QueueTaskRunner ---------------------------------------------------------------------------

QueueTaskRunner::QueueTaskRunner(ScopedRefPtr<TaskPoster> poster,
                                 ScopedRefPtr<ThreadBinding> thread_binding, uint8_t task_type)
    : poster_(std::move(poster)),
      thread_binding_(std::move(thread_binding)),
      task_type_(task_type) {}

QueueTaskRunner::~QueueTaskRunner() {
  // Releases the binding first and the poster second.
  thread_binding_.reset();
  poster_.reset();
}

bool QueueTaskRunner::PostDelayedTask(const Location& from_here, OnceClosure task,
                                      TimeDelta delay) {
  // Only the nestable flag differs from the non-nestable variant; both carry this runner's task
  // type.
  return poster_->PostTask(PostRequest(this, std::move(task), from_here, delay,
                                       /*nestable=*/true, task_type_));
}

bool QueueTaskRunner::PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                                 TimeDelta delay) {
  return poster_->PostTask(PostRequest(this, std::move(task), from_here, delay,
                                       /*nestable=*/false, task_type_));
}

bool QueueTaskRunner::PostDelayedTaskAt(const Location& from_here, OnceClosure task,
                                        TimeTicks delayed_run_time, DelayPolicy delay_policy) {
  // Uses an absolute run time and a delay policy instead of a delay.
  return poster_->PostTask(PostRequest(this, std::move(task), from_here, delayed_run_time,
                                       delay_policy, /*nestable=*/true, task_type_));
}

DelayedTaskHandle QueueTaskRunner::PostCancelableDelayedTask(const Location& from_here,
                                                             OnceClosure task, TimeDelta delay) {
  return poster_->PostCancelableTask(PostRequest(this, std::move(task), from_here, delay,
                                                 /*nestable=*/true, task_type_));
}

DelayedTaskHandle QueueTaskRunner::PostCancelableDelayedTaskAt(const Location& from_here,
                                                               OnceClosure task,
                                                               TimeTicks delayed_run_time,
                                                               DelayPolicy delay_policy) {
  return poster_->PostCancelableTask(PostRequest(this, std::move(task), from_here, delayed_run_time,
                                                 delay_policy,
                                                 /*nestable=*/true, task_type_));
}

bool QueueTaskRunner::RunOrPostTask(const Location& from_here, OnceClosure task) {
  // Uses a zero delay, so the fallback post is immediate.
  return poster_->RunOrPostTask(PostRequest(this, std::move(task), from_here, TimeDelta(),
                                            /*nestable=*/true, task_type_));
}

bool QueueTaskRunner::BelongsToCurrentThread() const {
  return thread_binding_->IsBoundToCurrentThread();
}

bool QueueTaskRunner::RunsTasksInCurrentSequence() const {
  // The bound thread always counts as running in the sequence.
  if (thread_binding_->IsBoundToCurrentThread())
    return true;
  // An unbound binding cannot match by sequence token.
  if (thread_binding_->thread_id() == 0)
    return false;
  const SequenceToken token = thread_binding_->sequence_token();
  // Otherwise, the current thread's sequence token must equal the binding's token, and that token
  // must be valid.
  return token.IsValid() && token == SequenceToken::GetForCurrentThread();
}

// QueueDelayedTaskHandleDelegate ------------------------------------------------------------

QueueDelayedTaskHandleDelegate::QueueDelayedTaskHandleDelegate(TaskQueueImpl* outer)
    : outer_(outer) {}

QueueDelayedTaskHandleDelegate::~QueueDelayedTaskHandleDelegate() = default;

WeakPtr<PendingTaskHandleDelegate> QueueDelayedTaskHandleDelegate::AsWeakPtr() {
  return weak_ptr_factory_.GetWeakPtr();
}

bool QueueDelayedTaskHandleDelegate::IsValid() const {
  // Stays true while weak pointers handed out by AsWeakPtr remain valid.
  return weak_ptr_factory_.HasWeakPtrs();
}

void QueueDelayedTaskHandleDelegate::Invalidate() {
  // Dropping the weak flag on cancel is a process-wide switch nothing turns on; the flag is
  // replaced by a fresh one.
  weak_ptr_factory_.InvalidateWeakPtrs();
}

void QueueDelayedTaskHandleDelegate::CancelTask() {
  // Does nothing once the delegate is invalidated, whether by an earlier cancel or by WillRunTask.
  if (!IsValid())
    return;
  Invalidate();
  if (heap_index_ != kInvalidHeapIndex) {
    const size_t index = heap_index_;
    // Clears the stored index before the removal call, so this delegate no longer holds the old
    // heap position.
    heap_index_ = kInvalidHeapIndex;
    outer_->RemoveDelayedTaskAt(index);
  }
}

void QueueDelayedTaskHandleDelegate::WillRunTask() {
  // Invalidates the delegate once the task is about to run, so a later CancelTask does nothing.
  Invalidate();
}

}  // namespace base::sequence_manager::internal
