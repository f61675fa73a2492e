/*
 * Implements the pool. Start builds the thread groups (with this object as their chooser), starts
 * the service thread and the delayed task manager, starts each group from one shared Options
 * value, and can install the pool process-wide. A posted task travels from PostDelayedTask, which
 * wraps it in a new parallel sequence, to PostTaskWithSequence. That function either hands it to
 * the delayed task manager or goes on to PostTaskWithSequenceNow, which registers the sequence and
 * queues it in the chosen group only when the sequence becomes ready. UpdatePriority moves a
 * queued source between groups when its new priority selects another one, and JoinForTesting tears
 * everything down once.
 */
#include "base/task/thread_pool/thread_pool_core.h"

#include <utility>

#include "base/bind.h"
#include "base/message_loop/message_pump.h"
#include "base/task/thread_pool/pooled_task_runners.h"
#include "base/task/thread_pool/running_task_priority.h"

namespace base {
namespace internal {

ThreadPoolCore::ThreadPoolCore(std::string label)
    : label_(std::move(label)), service_thread_(MakeRefCounted<ServiceThread>()) {}

ThreadPoolCore::~ThreadPoolCore() {
  // JoinForTesting returns at once after a first call, so an explicit join followed by destruction
  // stops each thread only once.
  JoinForTesting();
}

void ThreadPoolCore::Start(const InitParams& params) {
  foreground_ = std::make_unique<ThreadGroup>(label_ + "Foreground", ThreadType::kDefault,
                                              &tracker_, this, params.clock);
  // A background group exists only when background_tasks is nonzero.
  if (params.background_tasks) {
    background_ = std::make_unique<ThreadGroup>(label_ + "Background", ThreadType::kBackground,
                                                &tracker_, this, params.clock);
  }
  single_thread_ =
      std::make_unique<PooledSingleThreadTaskRunnerManager>(&tracker_, &delayed_task_manager_);
  // The service thread must run before the delayed task manager is given it and before the groups
  // receive it as the runner for their periodic adjustment.
  service_thread_->Start();
  delayed_task_manager_.Start(service_thread_);
  tracker_.set_log_best_effort_tasks(params.log_best_effort_tasks);
  ThreadGroup::Options options;
  options.worker_environment = params.worker_environment;
  options.service_thread_task_runner = service_thread_;
  options.blocked_workers_poll_period = params.blocked_workers_poll_period;
  options.may_block_threshold = params.may_block_threshold;
  options.max_tasks = params.max_foreground_tasks;
  options.max_best_effort_tasks = params.max_best_effort_tasks;
  options.reclaim_time = params.reclaim_time;
  options.initial_max_tasks = params.initial_max_tasks;
  options.profiler = params.foreground_profiler;
  foreground_->Start(options);
  // Only the foreground group reports to the profiler.
  options.profiler = nullptr;
  if (background_) {
    // The background group's total and best-effort limits are both background_tasks.
    // initial_max_tasks is reset to 0 so that it means the background limit, not the foreground
    // value.
    options.max_tasks = options.max_best_effort_tasks = params.background_tasks;
    options.initial_max_tasks = 0;
    background_->Start(options);
  }
  if (params.install) {
    SetCurrentDelegate(this);
    ThreadPoolInstance::Set(this);
    installed_ = true;
  }
}

void ThreadPoolCore::Shutdown() {
  tracker_.CompleteShutdown();
}

void ThreadPoolCore::FlushForTesting() {
  tracker_.FlushForTesting();
}

void ThreadPoolCore::JoinForTesting() {
  if (joined_)
    return;
  joined_ = true;
  if (installed_) {
    // Cleared only if the instance still points here, so a pool installed later stays in place.
    if (ThreadPoolInstance::Get() == this)
      ThreadPoolInstance::Set(nullptr);
    SetCurrentDelegate(nullptr);
  }
  // Order: uninstall first, then stop the delayed tasks and the service thread, then join the
  // single-thread workers, and finally join every group that exists.
  delayed_task_manager_.Shutdown();
  service_thread_->Stop();
  if (single_thread_)
    single_thread_->JoinForTesting();
  for (auto* group : {&foreground_, &utility_, &background_, &high_, &highest_})
    if (*group)
      (*group)->JoinForTesting();
}

void ThreadPoolCore::SetGroupsForTesting(std::unique_ptr<ThreadGroup> utility,
                                         std::unique_ptr<ThreadGroup> background,
                                         std::unique_ptr<ThreadGroup> high,
                                         std::unique_ptr<ThreadGroup> highest) {
  // Replacing a group destroys the old one, and its destructor joins the old group's workers.
  utility_ = std::move(utility);
  background_ = std::move(background);
  high_ = std::move(high);
  highest_ = std::move(highest);
}

bool ThreadPoolCore::PostDelayedTask(const Location& from_here, const TaskTraits& traits,
                                     OnceClosure task, TimeDelta delay) {
  // A new parallel sequence per call, so two posts never wait on each other. The time of posting
  // and `delay` go into the Task.
  auto sequence = MakeRefCounted<Sequence>(traits, nullptr, TaskSourceExecutionMode::kParallel,
                                           GetPostingPriority());
  return PostTaskWithSequence(
      Task(from_here, std::move(task), TimeTicks::Now(), delay, GetTaskLeeway()),
      std::move(sequence));
}

ScopedRefPtr<SequencedTaskRunner> ThreadPoolCore::CreateTaskRunner(const TaskTraits& traits) {
  return MakeRefCounted<PooledSequencedTaskRunner>(traits, this);
}

ScopedRefPtr<TaskRunner> ThreadPoolCore::CreateParallelTaskRunner(const TaskTraits& traits) {
  return MakeRefCounted<PooledParallelTaskRunner>(traits, this);
}

void ThreadPoolCore::BeginDroppingBlockShutdownTasks() {
  BeginDroppingBlockShutdownTasksOnThread();
}

void ThreadPoolCore::EndDroppingBlockShutdownTasks() {
  EndDroppingBlockShutdownTasksOnThread();
}

ScopedRefPtr<ParallelJobSource> ThreadPoolCore::PostJob(
    const Location& from_here, const TaskTraits& traits,
    RepeatingCallback<size_t(size_t)> max_concurrency, RepeatingClosure worker_task) {
  auto job = MakeRefCounted<ParallelJobSource>(from_here, traits, std::move(max_concurrency),
                                               std::move(worker_task), GetPostingPriority());
  // A null return means the tracker refused registration; otherwise the job goes to the group its
  // effective priority selects.
  AdmittedTaskSource registered = tracker_.RegisterTaskSource(job);
  if (!registered)
    return nullptr;
  ThreadGroup* group = ChooseThreadGroup(job->GetEffectivePriority(), traits.thread_policy);
  group->PushTaskSourceAndWakeUpWorkers(
      RegisteredTaskSourceAndTransaction::FromAdmitted(std::move(registered)));
  return job;
}

bool ThreadPoolCore::PostTaskWithSequence(Task task, ScopedRefPtr<Sequence> sequence) {
  // Refused tasks (by shutdown behavior) return false. A null delayed_run_time goes straight on;
  // otherwise the manager calls PostTaskWithSequenceNow when the delay ends, and this call has
  // already returned true.
  if (!tracker_.WillPostTask(task, sequence->shutdown_behavior()))
    return false;
  if (task.delayed_run_time.is_null())
    return PostTaskWithSequenceNow(std::move(task), std::move(sequence));
  delayed_task_manager_.AddDelayedTask(
      std::move(task), BindOnce(
                           [](ThreadPoolCore* pool, ScopedRefPtr<Sequence> sequence, Task task) {
                             pool->PostTaskWithSequenceNow(std::move(task), std::move(sequence));
                           },
                           this, std::move(sequence)));
  return true;
}

bool ThreadPoolCore::PostTaskWithSequenceNow(Task task, ScopedRefPtr<Sequence> sequence) {
  if (!tracker_.WillPostTaskNow(task, sequence->traits().priority))
    return false;
  // One transaction is held across pushing the task, the ready check, registration and the
  // hand-off to the group.
  TaskSource::Transaction transaction(sequence.get());
  sequence->PushImmediateTask(&transaction, std::move(task));
  // A sequence that does not become ready already has earlier work queued or running, so the task
  // just joins it.
  if (!sequence->OnBecomeReady())
    return true;
  AdmittedTaskSource registered = tracker_.RegisterTaskSource(sequence);
  if (!registered)
    return false;
  ThreadGroup* group =
      ChooseThreadGroup(sequence->GetEffectivePriority(), sequence->traits().thread_policy);
  group->PushTaskSourceAndWakeUpWorkers({std::move(registered), std::move(transaction)});
  return true;
}

void ThreadPoolCore::UpdatePriority(ScopedRefPtr<TaskSource> source, TaskPriority priority) {
  TaskSource::Transaction transaction(source.get());
  // No-op when the priority does not change.
  if (source->traits().priority == priority)
    return;
  // The current group is worked out before the change, since the group depends on the effective
  // priority.
  ThreadGroup* const current =
      ChooseThreadGroup(source->GetEffectivePriority(), source->traits().thread_policy);
  source->UpdatePriority(transaction, priority);
  // Not queued (running, or idle): the new priority counts from its next enqueue.
  if (source->immediate_heap_handle() == kInvalidHeapHandle)
    return;
  ThreadGroup* const destination =
      ChooseThreadGroup(source->GetEffectivePriority(), source->traits().thread_policy);
  // Same group: only the sort key changes. Otherwise the source is taken out of the old queue and
  // pushed into the new group with the same transaction.
  if (destination == current) {
    current->UpdateSortKey(transaction);
    return;
  }
  AdmittedTaskSource removed = current->RemoveTaskSource(source.get());
  // An empty result means a worker took the source between the handle check and the removal.
  if (!removed)
    return;  // Taken by a worker meanwhile.
  destination->PushTaskSourceAndWakeUpWorkers({std::move(removed), std::move(transaction)});
}

// Each row returns the first present group, falling back to foreground. Priority 0 with thread
// policy 0 tries background, then utility; priority 1 with thread policy 0 tries utility; 3 tries
// high; 4 and above try highest, then high. Anything else, such as priority 2 or priority 0 with a
// nonzero policy, goes to foreground. Example: priority 5 with only the high group planted goes to
// high.
ThreadGroup* ThreadPoolCore::ChooseThreadGroup(int32_t priority, uint8_t thread_policy) {
  auto first = [this](std::initializer_list<ThreadGroup*> groups) {
    for (ThreadGroup* group : groups)
      if (group)
        return group;
    return foreground_.get();
  };
  if (priority == 0 && thread_policy == 0)
    return first({background_.get(), utility_.get()});
  if (priority == 1 && thread_policy == 0)
    return first({utility_.get()});
  if (priority == 3)
    return first({high_.get()});
  if (priority >= 4)
    return first({highest_.get(), high_.get()});
  return foreground_.get();
}

}  // namespace internal
}  // namespace base
