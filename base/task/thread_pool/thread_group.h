// ThreadGroup: a set of worker threads sharing one priority queue of task sources and one
// set of concurrency limits. It keeps as many workers awake as the queued work wants (at most
// `max_tasks`, at most 256 workers), creates workers on demand, puts surplus ones to sleep in
// an idle set and reclaims excess workers that stayed spare for `reclaim_time`. A task that
// enters a will-block scope lends its slot at once: the group raises `max_tasks` for the scope;
// a may-block scope lends it only once it has lasted `may_block_threshold`, which a periodic
// adjustment on the service thread checks every `blocked_workers_poll_period`. Joining the
// group waits for every worker it ever created (their delegates hold tracked references).
//
//   ThreadGroup group("Foreground", ThreadType::kDefault, &tracker, /*chooser=*/nullptr);
//   group.Start({.max_tasks = 4, .reclaim_time = TimeDelta::FromSeconds(30)});
//   group.PushTaskSourceAndWakeUpWorkers(
//       RegisteredTaskSourceAndTransaction::FromAdmitted(tracker.RegisterTaskSource(seq)));
//
// Thread-safety: every operation may be called from any thread; one lock guards the group.
// A task source's transaction is opened before the group lock; workers are woken and started
// only after the lock is released.

#ifndef BASE_TASK_THREAD_POOL_THREAD_GROUP_H_
#define BASE_TASK_THREAD_POOL_THREAD_GROUP_H_

#include <stddef.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/scoped_refptr.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/priority_queue.h"
#include "base/task/thread_pool/task_source.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/task/thread_pool/worker_thread.h"
#include "base/threading/platform_thread.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace base {

class ThreadGroupProfiler;
namespace internal {

class TaskTracker;
class ThreadGroup;

// Answers which group a task source of a given priority and thread policy belongs to.
class ThreadGroupChooser {
 public:
  virtual ThreadGroup* ChooseThreadGroup(int32_t priority, uint8_t thread_policy) = 0;

 protected:
  virtual ~ThreadGroupChooser() = default;
};

// The apartment a group's workers enter: none, or the WinRT multithreaded apartment.
enum class WorkerEnvironment : int32_t { kNone = 0, kComMta = 1 };

class ThreadGroup {
 public:
  static constexpr size_t kMaxWorkers = 256;

  struct Options {
    size_t max_tasks = 1;
    // Limit for priority-0 tasks; 0 means `max_tasks`.
    size_t max_best_effort_tasks = 0;
    TimeDelta reclaim_time = TimeDelta::FromSeconds(30);
    // Workers created beyond this many are excess workers (reclaimable); 0 means `max_tasks`.
    size_t initial_max_tasks = 0;
    WorkerEnvironment worker_environment = WorkerEnvironment::kNone;
    // Runs the periodic max-tasks adjustment; null: may-block scopes are never compensated.
    ScopedRefPtr<TaskRunner> service_thread_task_runner;
    // Passed to every worker's start.
    WorkerThreadObserver* worker_observer = nullptr;
    // Told of every worker's start, activity, idleness and exit; it must outlive the
    // group's workers.
    ThreadGroupProfiler* profiler = nullptr;
    // How often the adjustment looks at blocked workers while some may be blocked.
    TimeDelta blocked_workers_poll_period = TimeDelta::FromMilliseconds(1200);
    // How long a may-block scope lasts before the adjustment lends its slot.
    TimeDelta may_block_threshold = TimeDelta::FromMilliseconds(10);
  };

  // `chooser` null: every source stays in this group. `clock` null: the default clock; it
  // times spare periods and reclaim.
  ThreadGroup(std::string label, ThreadType thread_type_hint, TaskTracker* tracker,
              ThreadGroupChooser* chooser, const TickClock* clock = nullptr);
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // Joins the workers first when JoinForTesting was not called.
  virtual ~ThreadGroup();

  void Start(const Options& options);
  // Queues the source (its transaction is closed first) and wakes workers for it.
  void PushTaskSourceAndWakeUpWorkers(RegisteredTaskSourceAndTransaction source);
  // Re-keys a queued source after its priority changed (the caller holds its transaction).
  void UpdateSortKey(TaskSource::Transaction& transaction);
  // Takes a queued source out of this group; empty when it is not queued here.
  AdmittedTaskSource RemoveTaskSource(TaskSource* source);
  // Runs the periodic adjustment now (what the service thread runs).
  void AdjustMaxTasksForTesting() { AdjustMaxTasks(); }
  // The name of the boolean histogram of wake-ups that found no work.
  const std::string& unnecessary_wakeup_histogram_name() const {
    return unnecessary_wakeup_histogram_name_;
  }
  // Stops every worker and waits for their threads.
  void JoinForTesting();

  size_t NumberOfWorkersForTesting();
  size_t NumberOfIdleWorkersForTesting();
  size_t GetMaxTasksForTesting();
  size_t GetMaxBestEffortTasksForTesting();
  // Waits until `n` workers sit in the idle set.
  void WaitForWorkersIdleForTesting(size_t n);
  void DisallowWorkerCleanupForTesting();
  // Desired awake workers for the current queue and counts (the lock is taken).
  size_t GetDesiredNumAwakeWorkersForTesting();

 private:
  class WorkerDelegate;
  struct Batch;
  struct PendingReEnqueue;

  void RunBatch(Batch& batch);
  void EnsureEnoughWorkers(Batch& batch);
  bool ShouldPeriodicallyAdjustMaxTasks();
  void MaybeScheduleAdjustMaxTasks(Batch& batch);
  void ScheduleAdjustMaxTasks();
  void AdjustMaxTasks();
  size_t GetDesiredNumAwakeWorkers();
  size_t WantedWorkers(bool best_effort);
  void MaintainAtLeastOneIdleWorker(Batch& batch);
  WorkerThread* CreateAndRegisterWorker(Batch& batch);
  void IncrementTasksRunning(int32_t priority);
  void DecrementTasksRunning(int32_t priority);
  void IncrementMaxTasks();
  void DecrementMaxTasks();
  void IncrementMaxBestEffortTasks();
  void DecrementMaxBestEffortTasks();
  AdmittedTaskSource TakeRegisteredTaskSource(Batch& batch);
  void ReEnqueueTaskSource(Batch& batch, PendingReEnqueue& pending,
                           RegisteredTaskSourceAndTransaction source);
  void UpdateMaxAllowedSortKey();

  // Idle set: sleeping workers by sequence number; the front is the standby worker.
  void IdleInsert(WorkerThread* worker);
  WorkerThread* IdleTake();
  void IdleRemove(WorkerThread* worker);
  bool IsInIdleSet(WorkerThread* worker);

  const std::string label_;
  const std::string unnecessary_wakeup_histogram_name_;
  const ThreadType thread_type_hint_;
  TaskTracker* const tracker_;
  ThreadGroupChooser* const chooser_;
  const TickClock* const clock_;
  size_t initial_max_tasks_ = 0;
  TimeDelta reclaim_time_;
  WorkerEnvironment worker_environment_ = WorkerEnvironment::kNone;
  ScopedRefPtr<TaskRunner> service_thread_task_runner_;
  WorkerThreadObserver* worker_observer_ = nullptr;
  ThreadGroupProfiler* profiler_ = nullptr;
  TimeDelta blocked_workers_poll_period_;
  TimeDelta may_block_threshold_;

  Lock lock_;
  PriorityQueue queue_;
  std::atomic<uint64_t> max_allowed_sort_key_{0};
  size_t max_tasks_ = 0;
  size_t max_best_effort_tasks_ = 0;
  size_t num_running_tasks_ = 0;
  size_t num_running_best_effort_tasks_ = 0;
  int32_t num_unresolved_may_block_ = 0;
  int32_t num_unresolved_best_effort_may_block_ = 0;
  ConditionVariable idle_cv_{&lock_};
  bool adjust_requested_ = false;
  bool worker_cleanup_disallowed_ = false;
  std::vector<ScopedRefPtr<WorkerThread>> workers_;
  bool join_started_ = false;
  size_t worker_sequence_ = 0;
  std::map<size_t, WorkerThread*> idle_set_;
  bool joined_ = false;
  // Last: counts the delegates (and pending adjustments) that still reach this group.
  TrackedReferenceFactory<ThreadGroup> tracked_ref_factory_{this};
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_GROUP_H_
