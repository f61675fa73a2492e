/*
 * Holds posted tasks in a queue under a lock until the runner is started. Start then forwards the
 * queue to the target, and later postings go straight to it. The started flag, the target and the
 * queue change only under the lock. The target pointer is also published atomically, so
 * RunsTasksInCurrentSequence can read it without locking.
 */
#include "base/task/common/deferred_sequenced_task_runner.h"

#include "base/check.h"
#include "base/task/common/deferred_posting_scope.h"

namespace base {

DeferredSequencedTaskRunner::DeferredSequencedTaskRunner()
    : created_thread_id_(::GetCurrentThreadId()) {}

DeferredSequencedTaskRunner::DeferredSequencedTaskRunner(ScopedRefPtr<SequencedTaskRunner> target)
    : created_thread_id_(::GetCurrentThreadId()), target_task_runner_(std::move(target)) {}

DeferredSequencedTaskRunner::~DeferredSequencedTaskRunner() = default;

bool DeferredSequencedTaskRunner::PostDelayedTask(const Location& from_here, OnceClosure task,
                                                  TimeDelta delay) {
  // Postings this one sets off on this thread wait until the lock is released.
  internal::DeferredPostingScope deferred_posting;
  // Taken after the scope opens, so the lock is released first. Postings set off while the lock is
  // held are posted only when the scope closes, once the lock is free.
  AutoLock hold(lock_);
  if (started_)
    return target_task_runner_->PostDelayedTask(from_here, std::move(task), delay);
  QueueDeferredTask(from_here, std::move(task), delay, /*is_non_nestable=*/false);
  return true;
}

bool DeferredSequencedTaskRunner::PostNonNestableDelayedTask(const Location& from_here,
                                                             OnceClosure task, TimeDelta delay) {
  AutoLock hold(lock_);
  if (started_) {
    return target_task_runner_->PostNonNestableDelayedTask(from_here, std::move(task), delay);
  }
  QueueDeferredTask(from_here, std::move(task), delay, /*is_non_nestable=*/true);
  return true;
}

bool DeferredSequencedTaskRunner::RunsTasksInCurrentSequence() const {
  // The acquire load pairs with the release store in StartLocked, so a non-null value means the
  // target is set. Before that, the creating thread counts as the sequence.
  if (SequencedTaskRunner* target = published_target_.load(std::memory_order_acquire))
    return target->RunsTasksInCurrentSequence();
  return ::GetCurrentThreadId() == created_thread_id_;
}

void DeferredSequencedTaskRunner::QueueDeferredTask(const Location& posted_from, OnceClosure task,
                                                    TimeDelta delay, bool is_non_nestable) {
  CHECK(!task.is_null());
  deferred_tasks_queue_.push_back(
      DeferredTask{posted_from, std::move(task), delay, is_non_nestable});
}

void DeferredSequencedTaskRunner::Start() {
  AutoLock hold(lock_);
  StartLocked();
}

void DeferredSequencedTaskRunner::StartWithTaskRunner(ScopedRefPtr<SequencedTaskRunner> target) {
  AutoLock hold(lock_);
  CHECK(!target_task_runner_);
  target_task_runner_ = std::move(target);
  StartLocked();
}

bool DeferredSequencedTaskRunner::Started() const {
  AutoLock hold(lock_);
  return started_;
}

void DeferredSequencedTaskRunner::StartLocked() {
  CHECK(!started_);
  CHECK(target_task_runner_);
  // Published before the queue is forwarded; started_ itself is only ever read under the lock.
  published_target_.store(target_task_runner_.get(), std::memory_order_release);
  started_ = true;
  // Forwarded in posting order, each task keeping its recorded delay and nestability.
  for (DeferredTask& deferred : deferred_tasks_queue_) {
    if (deferred.is_non_nestable) {
      target_task_runner_->PostNonNestableDelayedTask(deferred.posted_from,
                                                      std::move(deferred.task), deferred.delay);
    } else {
      target_task_runner_->PostDelayedTask(deferred.posted_from, std::move(deferred.task),
                                           deferred.delay);
    }
  }
  deferred_tasks_queue_.clear();
}

}  // namespace base
