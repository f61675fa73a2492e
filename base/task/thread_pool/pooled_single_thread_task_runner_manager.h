// Single-thread runners of the thread pool: each PooledSingleThreadTaskRunner runs all its
// tasks on one WorkerThread: a dedicated one of its own, or one shared with the other shared
// runners of the same kind (plain or COM, continue-on-shutdown or not, so that a task that
// may outlive shutdown never holds up one that blocks it). The worker's
// SingleThreadWorkerDelegate keeps a private priority queue of the sequences bound to it;
// the COM variant
// (WorkerThreadCOMDelegate) also initialises a single-threaded COM apartment and serves the
// thread's Windows message queue, turning each message into a task, alternating messages
// with posted tasks.
//
//   auto runner = pool.single_thread_manager()->CreateCOMSTATaskRunner(traits);
//   runner->PostTask(FROM_HERE, BindOnce(&UseComObject));  // Runs in the STA.
//
// Thread-safety: posting may be done from any thread; runners that outlive their manager
// refuse posts.

#ifndef BASE_TASK_THREAD_POOL_POOLED_SINGLE_THREAD_TASK_RUNNER_MANAGER_H_
#define BASE_TASK_THREAD_POOL_POOLED_SINGLE_THREAD_TASK_RUNNER_MANAGER_H_

#include <memory>
#include <string>
#include <vector>

#include "base/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/delayed_task_manager.h"
#include "base/task/thread_pool/priority_queue.h"
#include "base/task/thread_pool/sequence.h"
#include "base/task/thread_pool/worker_thread.h"

namespace base {

class ComInitializer;

namespace internal {

class TaskTracker;

enum class SingleThreadTaskRunnerThreadMode : int32_t { kShared = 0, kDedicated = 1 };

class SingleThreadWorkerDelegate : public WorkerThread::Delegate {
 public:
  SingleThreadWorkerDelegate(TrackedReference<TaskTracker> tracker, std::string thread_name,
                             ThreadLabel label);
  ~SingleThreadWorkerDelegate() override;

  // Pushes `task` into `sequence` and queues the sequence here (waking the worker) when it
  // was idle. False when the tracker refuses.
  bool PostTaskNow(ScopedRefPtr<Sequence> sequence, Task task);
  bool RunsTasksInCurrentSequence() const;
  // Releases every queued source (their tasks unrun) while the tracker is still alive.
  void DropQueuedSources();
  void set_worker(WorkerThread* worker) { worker_ = worker; }

  ThreadLabel GetThreadLabel() const override { return label_; }
  void OnMainEntry(WorkerThread* worker) override;
  AdmittedTaskSource GetWork(WorkerThread* worker) override;
  AdmittedTaskSource SwapProcessedTask(AdmittedTaskSource source, WorkerThread* worker) override;
  TimeDelta GetSleepTimeout() override { return TimeDelta::Max(); }

 protected:
  bool CanRunLocked() const;
  // Pops the top source when it may run (empty otherwise); WillRunTask is the caller's.
  AdmittedTaskSource TakeWorkLocked();
  // Queues the source; true when the worker must be woken.
  bool EnqueueLocked(RegisteredTaskSourceAndTransaction source);

  Lock lock_;
  bool worker_awake_ = false;
  const TrackedReference<TaskTracker> tracker_;

 private:
  const std::string thread_name_;
  const ThreadLabel label_;
  WorkerThread* worker_ = nullptr;
  PriorityQueue priority_queue_;
  std::atomic<bool> recorded_{false};
  std::atomic<uint32_t> thread_id_{0};
};

class WorkerThreadCOMDelegate : public SingleThreadWorkerDelegate {
 public:
  WorkerThreadCOMDelegate(TrackedReference<TaskTracker> tracker, std::string thread_name,
                          ThreadLabel label);
  ~WorkerThreadCOMDelegate() override;

  void OnMainEntry(WorkerThread* worker) override;
  AdmittedTaskSource GetWork(WorkerThread* worker) override;
  void WaitForWork() override;
  void OnMainExit(WorkerThread* worker) override;

 private:
  AdmittedTaskSource TakeMessageAsTask();

  bool get_work_first_ = true;
  const ScopedRefPtr<Sequence> message_pump_sequence_;
  std::unique_ptr<ComInitializer> com_initializer_;
};

class PooledSingleThreadTaskRunnerManager;

class PooledSingleThreadTaskRunner : public SingleThreadTaskRunner {
 public:
  // The manager owns `worker`; a runner that outlives the manager never touches it again.
  PooledSingleThreadTaskRunner(PooledSingleThreadTaskRunnerManager* outer, WorkerThread* worker,
                               SingleThreadWorkerDelegate* delegate, const TaskTraits& traits,
                               SingleThreadTaskRunnerThreadMode thread_mode);

  bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) override;
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  TimeDelta delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  bool PostDelayedTaskAt(const Location& from_here, OnceClosure task, TimeTicks delayed_run_time,
                         DelayPolicy delay_policy) override;
  bool RunsTasksInCurrentSequence() const override;

 private:
  ~PooledSingleThreadTaskRunner() override;
  bool PostTask(Task task);

  PooledSingleThreadTaskRunnerManager* const outer_;
  WorkerThread* const worker_;
  SingleThreadWorkerDelegate* const delegate_;
  const SingleThreadTaskRunnerThreadMode thread_mode_;
  const ScopedRefPtr<Sequence> sequence_;
};

// Creates single-thread runners on dedicated or shared workers, and owns those workers.
class PooledSingleThreadTaskRunnerManager {
 public:
  PooledSingleThreadTaskRunnerManager(TaskTracker* tracker,
                                      DelayedTaskManager* delayed_task_manager);
  PooledSingleThreadTaskRunnerManager(const PooledSingleThreadTaskRunnerManager&) = delete;
  PooledSingleThreadTaskRunnerManager& operator=(const PooledSingleThreadTaskRunnerManager&) =
      delete;
  // Joins the workers; runners that outlive the manager refuse posts from then on.
  ~PooledSingleThreadTaskRunnerManager();

  ScopedRefPtr<SingleThreadTaskRunner> CreateSingleThreadTaskRunner(
      const TaskTraits& traits,
      SingleThreadTaskRunnerThreadMode thread_mode = SingleThreadTaskRunnerThreadMode::kDedicated);
  // A runner whose thread is in a single-threaded COM apartment and pumps Windows messages.
  ScopedRefPtr<SingleThreadTaskRunner> CreateCOMSTATaskRunner(
      const TaskTraits& traits,
      SingleThreadTaskRunnerThreadMode thread_mode = SingleThreadTaskRunnerThreadMode::kDedicated);
  // Stops every worker and waits for their threads.
  void JoinForTesting();

 private:
  friend class PooledSingleThreadTaskRunner;
  ScopedRefPtr<SingleThreadTaskRunner> Create(const TaskTraits& traits, bool com,
                                              SingleThreadTaskRunnerThreadMode thread_mode);
  // A new started worker (plain or COM) with a thread named `name`.
  ScopedRefPtr<WorkerThread> CreateWorker(bool com, ThreadLabel label, const std::string& name,
                                          size_t number);
  void UnregisterWorkerThread(WorkerThread* worker);

  TaskTracker* const tracker_;
  DelayedTaskManager* const delayed_task_manager_;
  Lock lock_;
  // Dedicated workers whose runners are alive.
  std::vector<ScopedRefPtr<WorkerThread>> workers_;
  // Every worker ever created, so that joining waits for all of them.
  std::vector<ScopedRefPtr<WorkerThread>> all_workers_;
  // Shared workers, created on first use: [COM][continue-on-shutdown].
  ScopedRefPtr<WorkerThread> shared_workers_[2][2];
  size_t next_worker_ = 0;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOLED_SINGLE_THREAD_TASK_RUNNER_MANAGER_H_
