// ThreadPoolCore: the thread pool itself. It owns the task tracker, the delayed task manager
// and its service thread, and up to five thread groups (foreground always; utility,
// background, high and highest when configured), and installs itself as the process's pool:
// ThreadPool::PostTask and friends then reach it. A task source goes to the first present
// group of its priority's row (ChooseThreadGroup).
//
//   ThreadPoolCore pool("Browser");
//   pool.Start({.max_foreground_tasks = 4});
//   ThreadPool::PostTask(FROM_HERE, BindOnce(&Work));
//   pool.Shutdown();         // Waits for block-shutdown work; refuses the rest.
//   pool.JoinForTesting();   // Stops every thread.
//
// Thread-safety: posting may be done from any thread; Start, Shutdown and JoinForTesting from
// the owning thread.

#ifndef BASE_TASK_THREAD_POOL_THREAD_POOL_CORE_H_
#define BASE_TASK_THREAD_POOL_THREAD_POOL_CORE_H_

#include <memory>
#include <string>

#include "base/callback.h"
#include "base/scoped_refptr.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/delayed_task_manager.h"
#include "base/task/thread_pool/job_task_source.h"
#include "base/task/thread_pool/pooled_single_thread_task_runner_manager.h"
#include "base/task/thread_pool/pooled_task_runner_delegate.h"
#include "base/task/thread_pool/service_thread.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/thread_group.h"
#include "base/time/tick_clock.h"

namespace base {
namespace internal {

class ThreadPoolCore : public ThreadPoolInstance,
                       public PooledTaskRunnerDelegate,
                       public ThreadGroupChooser {
 public:
  struct InitParams {
    size_t max_foreground_tasks = 4;
    // 0: the foreground group's limit.
    size_t max_best_effort_tasks = 0;
    TimeDelta reclaim_time = TimeDelta::FromSeconds(30);
    // Foreground workers created beyond this many are reclaimable (0: the foreground limit).
    size_t initial_max_tasks = 0;
    // Give priority-0 work a background group of its own with this many tasks (0: none).
    size_t background_tasks = 0;
    // Spare periods, reclaim and blocked-worker times are timed by this clock (null: the
    // default).
    const TickClock* clock = nullptr;
    // The workers of every group enter the WinRT multithreaded apartment.
    WorkerEnvironment worker_environment = WorkerEnvironment::kNone;
    // Log the location of every best-effort task posted for immediate run (info level).
    bool log_best_effort_tasks = false;
    // How often blocked workers are checked, and how long a may-block scope lasts before its
    // slot is lent to another task.
    TimeDelta blocked_workers_poll_period = TimeDelta::FromMilliseconds(1200);
    TimeDelta may_block_threshold = TimeDelta::FromMilliseconds(10);
    // Told of the foreground group's workers (start, activity, idleness, exit); it must
    // outlive the pool's workers.
    ThreadGroupProfiler* foreground_profiler = nullptr;
    // Install as ThreadPoolInstance::Get() (and as the current runner delegate).
    bool install = true;
  };

  explicit ThreadPoolCore(std::string label);
  ThreadPoolCore(const ThreadPoolCore&) = delete;
  ThreadPoolCore& operator=(const ThreadPoolCore&) = delete;
  // Joins every thread and uninstalls the pool.
  ~ThreadPoolCore() override;

  void Start(const InitParams& params);
  // Starts shutdown and waits until no block-shutdown work remains.
  void Shutdown();
  // Waits until every posted task source has been processed.
  void FlushForTesting();
  void JoinForTesting();

  // ThreadPoolInstance:
  bool PostDelayedTask(const Location& from_here, const TaskTraits& traits, OnceClosure task,
                       TimeDelta delay) override;
  ScopedRefPtr<SequencedTaskRunner> CreateTaskRunner(const TaskTraits& traits) override;
  void BeginDroppingBlockShutdownTasks() override;
  void EndDroppingBlockShutdownTasks() override;

  ScopedRefPtr<TaskRunner> CreateParallelTaskRunner(const TaskTraits& traits);
  // Queues a job whose workers run `worker_task` while `max_concurrency` asks for them.
  ScopedRefPtr<ParallelJobSource> PostJob(const Location& from_here, const TaskTraits& traits,
                                          RepeatingCallback<size_t(size_t)> max_concurrency,
                                          RepeatingClosure worker_task);

  // PooledTaskRunnerDelegate:
  bool PostTaskWithSequence(Task task, ScopedRefPtr<Sequence> sequence) override;
  void UpdatePriority(ScopedRefPtr<TaskSource> source, TaskPriority priority) override;

  // ThreadGroupChooser:
  ThreadGroup* ChooseThreadGroup(int32_t priority, uint8_t thread_policy) override;

  TaskTracker* task_tracker() { return &tracker_; }
  ThreadGroup* foreground_group() { return foreground_.get(); }
  ThreadGroup* background_group() { return background_.get(); }
  DelayedTaskManager* delayed_task_manager() { return &delayed_task_manager_; }
  // Creates single-thread (and COM STA) runners on dedicated workers.
  PooledSingleThreadTaskRunnerManager* single_thread_manager() { return single_thread_.get(); }
  // Groups the tests can plant, to check the choice of group.
  void SetGroupsForTesting(std::unique_ptr<ThreadGroup> utility,
                           std::unique_ptr<ThreadGroup> background,
                           std::unique_ptr<ThreadGroup> high, std::unique_ptr<ThreadGroup> highest);

 private:
  bool PostTaskWithSequenceNow(Task task, ScopedRefPtr<Sequence> sequence);

  const std::string label_;
  TaskTracker tracker_;
  DelayedTaskManager delayed_task_manager_;
  ScopedRefPtr<ServiceThread> service_thread_;
  std::unique_ptr<PooledSingleThreadTaskRunnerManager> single_thread_;
  std::unique_ptr<ThreadGroup> foreground_;
  std::unique_ptr<ThreadGroup> utility_;
  std::unique_ptr<ThreadGroup> background_;
  std::unique_ptr<ThreadGroup> high_;
  std::unique_ptr<ThreadGroup> highest_;
  bool installed_ = false;
  bool joined_ = false;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_POOL_CORE_H_
