// ParallelJobSource: a task source whose one closure many workers run at once, up to the
// concurrency its callback asks for (never more than 32). Clearing cancels it: it then admits
// no worker and wants none; workers already in it finish their run.
//
// Thread-safety: the state word is atomic; worker-count changes and the more-work flag are
// guarded by the worker lock, taken inside a thread group's lock.

#ifndef BASE_TASK_THREAD_POOL_JOB_TASK_SOURCE_H_
#define BASE_TASK_THREAD_POOL_JOB_TASK_SOURCE_H_

#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "base/callback.h"
#include "base/synchronization/condition_variable.h"
#include "base/task/thread_pool/task_source.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_type_raise_scope.h"

namespace base {
namespace internal {

class ParallelJobSource : public TaskSource {
 public:
  static constexpr size_t kMaxWorkers = 32;
  // `max_concurrency` maps the current worker count to the number of workers wanted;
  // `worker_task` is the work each admitted worker runs once per task.
  ParallelJobSource(const Location& from_here, const TaskTraits& traits,
                    RepeatingCallback<size_t(size_t)> max_concurrency, RepeatingClosure worker_task,
                    int32_t posting_priority);

  ExecutionEnvironment GetExecutionEnvironment() override;
  size_t GetRemainingConcurrency() const override;
  TaskSourceSortKey GetSortKey() const override;
  TimeTicks GetDelayedSortKey() const override { return TimeTicks(); }
  bool HasReadyTasks(TimeTicks now) const override;
  bool OnBecomeReady() override { return false; }
  RunStatus WillRunTask() override;
  Task TakeTask(Transaction* transaction) override;
  bool DidProcessTask(Transaction* transaction) override;
  bool WillReEnqueue(TimeTicks, Transaction*) override { return true; }
  std::optional<Task> Clear(Transaction* transaction) override;

  bool IsCanceled() const { return state_.load() & kCanceledMask; }
  size_t worker_count() const { return state_.load() >> 1; }
  // Cancels the job and waits until no worker runs it. With the job-priority boost on, the
  // workers still in the job are first raised to the joining thread's type.
  void CancelAndJoin();

  // The process-wide job-priority boost: while on, each worker admitted to a job keeps a
  // raisable thread-type scope (so a joiner can lend it its priority) until it leaves. Off
  // unless a caller turns it on.
  static void SetPriorityBoostEnabled(bool enabled);
  static bool IsPriorityBoostEnabled();
  // Workers with a boostable scope recorded right now.
  size_t boostable_workers_for_testing();

 private:
  static constexpr uint32_t kCanceledMask = 1;
  static constexpr uint32_t kWorkerIncrement = 2;
  ~ParallelJobSource() override;
  size_t MaxConcurrency(size_t worker_count) const;

  Lock worker_lock_;
  std::atomic<uint32_t> state_{0};
  std::atomic<uint32_t> join_flag_{0};
  ConditionVariable join_cv_{&worker_lock_};
  bool more_work_ = false;
  // Worker thread id -> its raisable scope, while the priority boost is on.
  std::map<PlatformThreadId, std::unique_ptr<RaisableThreadTypeScope>> boostable_workers_;
  const RepeatingCallback<size_t(size_t)> max_concurrency_;
  const RepeatingClosure primary_task_;
  const Task task_template_;
  const TimeTicks ready_time_;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_JOB_TASK_SOURCE_H_
