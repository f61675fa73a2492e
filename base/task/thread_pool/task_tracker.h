// TaskTracker: the gatekeeper of the thread pool. Every pooled task is numbered and admitted
// here (posts are refused once shutdown has started, except immediate block-shutdown ones),
// every task source is registered here before it is queued, and every task is run here under
// its shutdown behaviour:
//   continue-on-shutdown: not waited for; not started once shutdown has started;
//   skip-on-shutdown:     waited for once started; not started after shutdown started;
//   block-shutdown:       waited for; may still be posted during shutdown.
// Sources that may no longer run are cleared: their tasks are destroyed unrun on the worker.
//
//   tracker.StartShutdown();      // Refuse what may no longer start.
//   tracker.CompleteShutdown();   // Wait for every block-shutdown source and running skip task.
//
// Thread-safety: every operation may be called from any thread.

#ifndef BASE_TASK_THREAD_POOL_TASK_TRACKER_H_
#define BASE_TASK_THREAD_POOL_TASK_TRACKER_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/callback.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/common/task_annotator.h"
#include "base/task/thread_pool/task.h"
#include "base/task/thread_pool/task_source.h"
#include "base/task/thread_pool/tracked_ref.h"

namespace base {
namespace internal {

enum class CanRunPolicy : int32_t { kAll = 0, kForegroundOnly = 1, kNone = 2 };

class TaskTracker {
 public:
  TaskTracker();
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;
  // Waits until every tracked reference (workers, single-thread delegates) is gone.
  ~TaskTracker();

  // Numbers `task`; false (the caller drops it) when shutdown forbids the post.
  bool WillPostTask(Task& task, TaskShutdownBehavior shutdown_behavior);
  // Before an immediate push: false for a delayed task once shutdown has started.
  bool WillPostTaskNow(const Task& task, TaskPriority priority) const;
  // Admits `source`; empty when shutdown forbids it.
  AdmittedTaskSource RegisterTaskSource(ScopedRefPtr<TaskSource> source);
  bool CanRunPriority(int32_t priority) const;
  // Runs (or, when it may no longer run, clears) the source's next task; returns the
  // registration when the source must be re-enqueued, else empty.
  AdmittedTaskSource RunAndPopNextTask(AdmittedTaskSource source);
  bool IsShutdownStarted() const;
  bool IsShutdownComplete() const;
  ScopedRefPtr<TaskSource> UnregisterTaskSource(ScopedRefPtr<TaskSource> source);

  // Refuses, from now on, what may no longer be posted or started.
  void StartShutdown();
  // Waits until no block-shutdown source is registered and no skip-on-shutdown task runs.
  // Starts shutdown first when it has not started.
  void CompleteShutdown();
  // Waits until every registered source has been unregistered.
  void FlushForTesting();
  // Runs `callback` once no source is registered (at once when none is).
  void FlushAsyncForTesting(OnceClosure callback);
  void SetCanRunPolicy(CanRunPolicy policy);
  // When on, the location of every best-effort task posted for immediate run is logged at
  // info level. Off by default.
  void set_log_best_effort_tasks(bool log) { log_best_effort_tasks_.store(log); }
  // A reference that keeps this tracker's destructor waiting while it lives.
  TrackedReference<TaskTracker> GetTrackedRef() { return tracked_ref_factory_.Get(); }
  int32_t live_tracked_refs_for_testing() const { return tracked_ref_factory_.live_for_testing(); }
  // The raw shutdown word: bit 0 started, bits 1 and up twice the blocking items.
  int32_t shutdown_state_for_testing() const { return shutdown_state_->load(); }
  // The flow id that links the run-task slices of the tasks of one sequence: this tracker's
  // address XOR the sequence's token.
  uint64_t SequenceFlowId(SequenceToken token) const;

 private:
  bool IncrementBlockingItems();
  void DecrementBlockingItems();
  void RunTaskWithShutdownBehavior(Task& task, TaskSource* source, const TaskTraits& traits,
                                   int32_t effective_priority);
  // What the run-task slice tells of the running task besides the task itself.
  struct RunTaskDetails {
    SequenceToken token;
    TaskTraits traits;
    TaskSourceExecutionMode execution_mode;
  };
  void RunContinueOnShutdown(Task& task, const RunTaskDetails& details);
  void RunSkipOnShutdown(Task& task, const RunTaskDetails& details);
  void RunBlockShutdown(Task& task, const RunTaskDetails& details);
  void RunTaskBody(Task& task, const RunTaskDetails& details);
  void RunFlushCallbacks();

  TaskAnnotator annotator_;
  std::atomic<bool> log_best_effort_tasks_{false};
  std::unique_ptr<std::atomic<int32_t>> shutdown_state_;
  std::atomic<int32_t> num_incomplete_task_sources_{0};
  std::atomic<int32_t> can_run_policy_{static_cast<int32_t>(CanRunPolicy::kAll)};
  Lock flush_lock_;
  ConditionVariable flush_cv_{&flush_lock_};
  std::vector<OnceClosure> flush_callbacks_;
  mutable Lock shutdown_lock_;
  std::unique_ptr<WaitableEvent> shutdown_event_;
  std::atomic<int32_t> next_sequence_num_{0};
  // Last: destroyed (and waited for) before the state the references reach.
  TrackedReferenceFactory<TaskTracker> tracked_ref_factory_{this};
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_TRACKER_H_
