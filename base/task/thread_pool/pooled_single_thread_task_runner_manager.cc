/*
 * Runs the tasks of single-thread runners on worker threads that a manager owns. A runner sends an
 * immediate task straight to its worker's delegate through PostTaskNow. It sends a delayed task to
 * the DelayedTaskManager with a callback that calls PostTaskNow when the task is due. PostTaskNow
 * queues the sequence in the delegate's priority queue and wakes the worker, whose thread takes it
 * back through GetWork and SwapProcessedTask. The COM delegate also turns Windows messages into
 * tasks on a sequence of its own. The manager publishes itself in g_manager, and runners compare
 * against it before they post.
 */
#include "base/task/thread_pool/pooled_single_thread_task_runner_manager.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/bind.h"
#include "base/check.h"
#include "base/crash_key.h"
#include "base/message_loop/message_pump.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/win/com_initializer.h"

namespace base {
namespace internal {
namespace {

// The live manager; runners that outlive theirs find it gone (or replaced) and refuse.
std::atomic<PooledSingleThreadTaskRunnerManager*> g_manager{nullptr};

// The acquire load pairs with the release store in the manager's constructor.
bool IsLive(const PooledSingleThreadTaskRunnerManager* manager) {
  return g_manager.load(std::memory_order_acquire) == manager;
}

void RunMessage(MSG msg) {
  ::TranslateMessage(&msg);
  ::DispatchMessageW(&msg);
}

}  // namespace

SingleThreadWorkerDelegate::SingleThreadWorkerDelegate(TrackedReference<TaskTracker> tracker,
                                                       std::string thread_name, ThreadLabel label)
    : tracker_(std::move(tracker)), thread_name_(std::move(thread_name)), label_(label) {}

SingleThreadWorkerDelegate::~SingleThreadWorkerDelegate() = default;

// Only the top source is checked: if the tracker refuses its priority, nothing below it is taken
// either.
bool SingleThreadWorkerDelegate::CanRunLocked() const {
  return !priority_queue_.IsEmpty() &&
         tracker_->CanRunPriority(priority_queue_.PeekSortKey().priority);
}

AdmittedTaskSource SingleThreadWorkerDelegate::TakeWorkLocked() {
  if (!CanRunLocked())
    return AdmittedTaskSource();
  return priority_queue_.PopTaskSource();
}

bool SingleThreadWorkerDelegate::EnqueueLocked(RegisteredTaskSourceAndTransaction source) {
  // The sort key is read while the transaction is still held; the transaction is released before
  // the source is queued.
  const TaskSourceSortKey key = source.task_source->GetSortKey();
  source.transaction.Release();
  priority_queue_.Push(std::move(source.task_source), key);
  // worker_awake_ stays set until GetWork finds nothing, so only the first post into an idle
  // worker with runnable work asks for a wake-up.
  if (worker_awake_ || !CanRunLocked())
    return false;
  worker_awake_ = true;
  return true;
}

bool SingleThreadWorkerDelegate::PostTaskNow(ScopedRefPtr<Sequence> sequence, Task task) {
  if (!tracker_->WillPostTaskNow(task, sequence->traits().priority))
    return false;
  TaskSource::Transaction transaction(sequence.get());
  sequence->PushImmediateTask(&transaction, std::move(task));
  // False leaves the task in the sequence and queues nothing here; true means the sequence must be
  // registered and queued on this worker.
  if (!sequence->OnBecomeReady())
    return true;
  AdmittedTaskSource registered = tracker_->RegisterTaskSource(sequence);
  if (!registered)
    return false;
  bool wake;
  {
    AutoLock lock(lock_);
    wake = EnqueueLocked({std::move(registered), std::move(transaction)});
  }
  // The wake-up is sent after lock_ is released.
  if (wake && worker_)
    worker_->WakeUp();
  return true;
}

bool SingleThreadWorkerDelegate::RunsTasksInCurrentSequence() const {
  // The acquire load of recorded_ pairs with OnMainEntry's release store, so thread_id_ is read
  // only after it was stored; before the thread starts, the answer is false.
  return recorded_.load(std::memory_order_acquire) && thread_id_.load() == ::GetCurrentThreadId();
}

void SingleThreadWorkerDelegate::DropQueuedSources() {
  // Sources are moved out under the lock and destroyed when the function returns, after lock_ is
  // released.
  std::vector<AdmittedTaskSource> dropped;
  {
    AutoLock lock(lock_);
    while (!priority_queue_.IsEmpty())
      dropped.push_back(priority_queue_.PopTaskSource());
  }
}

void SingleThreadWorkerDelegate::OnMainEntry(WorkerThread*) {
  thread_id_.store(::GetCurrentThreadId());
  recorded_.store(true, std::memory_order_release);
  PlatformThread::SetName(thread_name_);
}

AdmittedTaskSource SingleThreadWorkerDelegate::GetWork(WorkerThread*) {
  AutoLock lock(lock_);
  AdmittedTaskSource source = TakeWorkLocked();
  // worker_awake_ is cleared under the same lock EnqueueLocked uses, so the next post wakes the
  // worker.
  if (!source) {
    worker_awake_ = false;
    return source;
  }
  source->WillRunTask();
  return source;
}

AdmittedTaskSource SingleThreadWorkerDelegate::SwapProcessedTask(AdmittedTaskSource source,
                                                                 WorkerThread* worker) {
  std::optional<RegisteredTaskSourceAndTransaction> requeue;
  // The processed source goes back into the queue only if WillReEnqueue reports more to run;
  // otherwise its transaction is released and the source is dropped.
  if (source) {
    requeue.emplace(RegisteredTaskSourceAndTransaction::FromAdmitted(std::move(source)));
    if (!requeue->task_source->WillReEnqueue(TimeTicks::Now(), &requeue->transaction)) {
      requeue->transaction.Release();
      requeue.reset();  // Not ready: unregistered.
    }
  }
  AutoLock lock(lock_);
  if (requeue)
    EnqueueLocked(std::move(*requeue));
  // The wake event is reset under lock_, after the requeue and before the queue is read again.
  ResetWakeUpEvent();
  (void)worker;
  AdmittedTaskSource next = TakeWorkLocked();
  if (!next) {
    worker_awake_ = false;
    return next;
  }
  next->WillRunTask();
  return next;
}

// Windows messages are pushed into message_pump_sequence_, a may-block parallel sequence with no
// task runner.
WorkerThreadCOMDelegate::WorkerThreadCOMDelegate(TrackedReference<TaskTracker> tracker,
                                                 std::string thread_name, ThreadLabel label)
    : SingleThreadWorkerDelegate(std::move(tracker), std::move(thread_name), label),
      message_pump_sequence_(MakeRefCounted<Sequence>(
          [] {
            TaskTraits traits;
            traits.may_block = true;
            return traits;
          }(),
          nullptr, TaskSourceExecutionMode::kParallel, 2)) {}

WorkerThreadCOMDelegate::~WorkerThreadCOMDelegate() = default;

void WorkerThreadCOMDelegate::OnMainEntry(WorkerThread* worker) {
  SingleThreadWorkerDelegate::OnMainEntry(worker);
  // Any earlier initializer is released before a new one is made. The apartment is entered on the
  // worker thread itself, and a failure crashes the process with the HRESULT saved in a crash key.
  com_initializer_.reset();
  com_initializer_ = std::make_unique<ComInitializer>(/*block_premature_uninit=*/false);
  if (!com_initializer_->Succeeded()) {
    static CrashKey key = AllocateCrashKey("WorkerThreadCOMDelegate-hr", 32);
    SetCrashKeyValue(key, std::to_string(static_cast<long>(com_initializer_->hr())));
    ImmediateCrash();
  }
}

void WorkerThreadCOMDelegate::OnMainExit(WorkerThread*) {
  // The apartment is left on the same thread that entered it.
  com_initializer_.reset();
}

AdmittedTaskSource WorkerThreadCOMDelegate::TakeMessageAsTask() {
  MSG msg;
  // Removes one pending message for any window of this thread; when none is pending there is no
  // task.
  if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    return AdmittedTaskSource();
  Task task(Location("GetWorkFromWindowsMessageQueue",
                     "../../base/task/thread_pool/pooled_single_thread_task_runner_manager", 424),
            BindOnce(&RunMessage, msg), TimeTicks::Now(), TimeDelta());
  if (!tracker_->WillPostTask(task, TaskShutdownBehavior::kSkipOnShutdown)) {
    // The message is dropped; its task is never destroyed, so nothing it owns runs late.
    new Task(std::move(task));
    return AdmittedTaskSource();
  }
  // The message task goes into message_pump_sequence_, and that sequence is registered with the
  // tracker, so it runs by the same path as posted tasks.
  TaskSource::Transaction transaction(message_pump_sequence_.get());
  message_pump_sequence_->PushImmediateTask(&transaction, std::move(task));
  message_pump_sequence_->OnBecomeReady();
  return tracker_->RegisterTaskSource(message_pump_sequence_);
}

// Queued tasks and messages take turns. With get_work_first_ true the queue is tried first, and
// the flag is cleared on success; otherwise a message is tried, and finding one sets the flag. For
// example, with tasks A and B queued and message M pending, three calls return A, then M, then B.
// A last queue check runs only when the queue was skipped at the start.
AdmittedTaskSource WorkerThreadCOMDelegate::GetWork(WorkerThread*) {
  AdmittedTaskSource source;
  {
    AutoLock lock(lock_);
    // The worker is marked awake for the whole call, so posts made meanwhile do not signal the
    // wake event.
    worker_awake_ = true;
    if (get_work_first_) {
      source = TakeWorkLocked();
      if (source)
        get_work_first_ = false;
    }
  }
  if (!source) {
    source = TakeMessageAsTask();
    if (source)
      get_work_first_ = true;
  }
  AutoLock lock(lock_);
  if (!source && !get_work_first_)
    source = TakeWorkLocked();
  if (!source) {
    worker_awake_ = false;
    return source;
  }
  source->WillRunTask();
  return source;
}

void WorkerThreadCOMDelegate::WaitForWork() {
  const TimeDelta timeout = GetSleepTimeout();
  // A TimeDelta::Max timeout waits with no limit; a finite one must fit a DWORD of milliseconds.
  DWORD ms = INFINITE;
  if (!timeout.is_max()) {
    const int64_t value = timeout.InMilliseconds();
    CHECK(value >= 0 && value <= 0xFFFFFFFFLL);
    ms = static_cast<DWORD>(value);
  }
  HANDLE event = wake_up_event().handle();
  // Without MWMO_INPUTAVAILABLE the wait would ignore messages that were already queued
  // (seen by an earlier peek) and sleep on them until some new input arrived.
  if (::MsgWaitForMultipleObjectsEx(1, &event, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE) ==
      WAIT_OBJECT_0) {
    // Only WAIT_OBJECT_0, the wake event, consumes the wake-up; a return caused by input leaves it
    // alone, and the next GetWork peeks the message.
    OnWakeUpConsumed();
  }
}

// The runner passes itself as its sequence's task runner, and that sequence runs in single-thread
// mode.
PooledSingleThreadTaskRunner::PooledSingleThreadTaskRunner(
    PooledSingleThreadTaskRunnerManager* outer, WorkerThread* worker,
    SingleThreadWorkerDelegate* delegate, const TaskTraits& traits,
    SingleThreadTaskRunnerThreadMode thread_mode)
    : outer_(outer),
      worker_(worker),
      delegate_(delegate),
      thread_mode_(thread_mode),
      sequence_(MakeRefCounted<Sequence>(traits, this, TaskSourceExecutionMode::kSingleThread, 2)) {
}

// A dedicated worker is unregistered and cleaned up when its runner goes, but only while its
// manager is still the live one.
PooledSingleThreadTaskRunner::~PooledSingleThreadTaskRunner() {
  // A shared worker serves other runners too; it lives as long as the manager.
  if (thread_mode_ == SingleThreadTaskRunnerThreadMode::kDedicated && IsLive(outer_))
    outer_->UnregisterWorkerThread(worker_);
}

bool PooledSingleThreadTaskRunner::PostDelayedTask(const Location& from_here, OnceClosure task,
                                                   TimeDelta delay) {
  // Checked before PostTask, which reads the manager's tracker and delayed task manager.
  if (!IsLive(outer_))
    return false;
  return PostTask(Task(from_here, std::move(task), TimeTicks::Now(), delay, GetTaskLeeway()));
}

bool PooledSingleThreadTaskRunner::PostDelayedTaskAt(const Location& from_here, OnceClosure task,
                                                     TimeTicks delayed_run_time,
                                                     DelayPolicy delay_policy) {
  if (!IsLive(outer_))
    return false;
  return PostTask(Task(from_here, std::move(task), TimeTicks::Now(), delayed_run_time,
                       GetTaskLeeway(), delay_policy));
}

bool PooledSingleThreadTaskRunner::PostTask(Task task) {
  if (!outer_->tracker_->WillPostTask(task, sequence_->shutdown_behavior()))
    return false;
  // A null delayed_run_time marks an immediate task.
  if (task.delayed_run_time.is_null())
    return delegate_->PostTaskNow(sequence_, std::move(task));
  // The bound callback holds a reference to this runner, so the runner, and with it its dedicated
  // worker's registration, stays alive until the delayed task reaches PostTaskNow.
  outer_->delayed_task_manager_->AddDelayedTask(
      std::move(task),
      BindOnce([](SingleThreadWorkerDelegate* delegate, ScopedRefPtr<Sequence> sequence,
                  ScopedRefPtr<PooledSingleThreadTaskRunner>,
                  Task task) { delegate->PostTaskNow(std::move(sequence), std::move(task)); },
               delegate_, sequence_, ScopedRefPtr<PooledSingleThreadTaskRunner>(this)));
  return true;
}

bool PooledSingleThreadTaskRunner::RunsTasksInCurrentSequence() const {
  return IsLive(outer_) && delegate_->RunsTasksInCurrentSequence();
}

PooledSingleThreadTaskRunnerManager::PooledSingleThreadTaskRunnerManager(
    TaskTracker* tracker, DelayedTaskManager* delayed_task_manager)
    : tracker_(tracker), delayed_task_manager_(delayed_task_manager) {
  // The release store pairs with IsLive's acquire load.
  g_manager.store(this, std::memory_order_release);
}

PooledSingleThreadTaskRunnerManager::~PooledSingleThreadTaskRunnerManager() {
  JoinForTesting();
  PooledSingleThreadTaskRunnerManager* self = this;
  // g_manager is cleared only if it still names this manager; a manager created later keeps its
  // slot.
  g_manager.compare_exchange_strong(self, nullptr);
}

ScopedRefPtr<SingleThreadTaskRunner>
PooledSingleThreadTaskRunnerManager::CreateSingleThreadTaskRunner(
    const TaskTraits& traits, SingleThreadTaskRunnerThreadMode thread_mode) {
  return Create(traits, /*com=*/false, thread_mode);
}

ScopedRefPtr<SingleThreadTaskRunner> PooledSingleThreadTaskRunnerManager::CreateCOMSTATaskRunner(
    const TaskTraits& traits, SingleThreadTaskRunnerThreadMode thread_mode) {
  return Create(traits, /*com=*/true, thread_mode);
}

ScopedRefPtr<WorkerThread> PooledSingleThreadTaskRunnerManager::CreateWorker(
    bool com, ThreadLabel label, const std::string& name, size_t number) {
  std::unique_ptr<SingleThreadWorkerDelegate> delegate =
      com ? std::make_unique<WorkerThreadCOMDelegate>(tracker_->GetTrackedRef(), name, label)
          : std::make_unique<SingleThreadWorkerDelegate>(tracker_->GetTrackedRef(), name, label);
  // The WorkerThread owns the delegate; a raw pointer is kept so the delegate can be told its
  // worker before Create starts the thread.
  SingleThreadWorkerDelegate* raw_delegate = delegate.get();
  auto worker = MakeRefCounted<WorkerThread>(ThreadType::kDefault, std::move(delegate),
                                             tracker_->GetTrackedRef(), number);
  raw_delegate->set_worker(worker.get());
  return worker;
}

ScopedRefPtr<SingleThreadTaskRunner> PooledSingleThreadTaskRunnerManager::Create(
    const TaskTraits& traits, bool com, SingleThreadTaskRunnerThreadMode thread_mode) {
  ScopedRefPtr<WorkerThread> worker;
  bool start = false;
  {
    AutoLock lock(lock_);
    if (thread_mode == SingleThreadTaskRunnerThreadMode::kShared) {
      const bool continue_on_shutdown =
          traits.shutdown_behavior == TaskShutdownBehavior::kContinueOnShutdown;
      // Example: a COM runner with continue-on-shutdown uses slot [1][1]; created as number 3, its
      // thread is named ThreadPoolSingleThreadCOMSTASharedContinueOnShutdown3.
      ScopedRefPtr<WorkerThread>& shared = shared_workers_[com][continue_on_shutdown];
      if (!shared) {
        const size_t number = next_worker_++;
        const std::string name = std::string("ThreadPoolSingleThread") + (com ? "COMSTA" : "") +
                                 "Shared" + (continue_on_shutdown ? "ContinueOnShutdown" : "") +
                                 std::to_string(number);
        shared =
            CreateWorker(com, com ? ThreadLabel::kSharedCom : ThreadLabel::kShared, name, number);
        all_workers_.push_back(shared);
        start = true;
      }
      worker = shared;
    } else {
      // Each dedicated runner gets a new worker, named for example
      // ThreadPoolSingleThreadDedicated0, which stays in workers_ until its runner is destroyed.
      const size_t number = next_worker_++;
      const std::string name = std::string("ThreadPoolSingleThread") + (com ? "COMSTA" : "") +
                               "Dedicated" + std::to_string(number);
      worker = CreateWorker(com, com ? ThreadLabel::kDedicatedCom : ThreadLabel::kDedicated, name,
                            number);
      workers_.push_back(worker);
      all_workers_.push_back(worker);
      start = true;
    }
  }
  // Only a newly created worker is started, after lock_ is released.
  if (start)
    worker->Start();
  // CreateWorker always installs a SingleThreadWorkerDelegate or its COM subclass, so this
  // downcast matches.
  auto* delegate = static_cast<SingleThreadWorkerDelegate*>(worker->delegate());
  return MakeRefCounted<PooledSingleThreadTaskRunner>(this, worker.get(), delegate, traits,
                                                      thread_mode);
}

void PooledSingleThreadTaskRunnerManager::UnregisterWorkerThread(WorkerThread* worker) {
  ScopedRefPtr<WorkerThread> taken;
  {
    AutoLock lock(lock_);
    // An empty list means JoinForTesting has already taken the workers; otherwise the worker must
    // be in it.
    if (workers_.empty())
      return;
    auto it =
        std::find_if(workers_.begin(), workers_.end(),
                     [worker](const ScopedRefPtr<WorkerThread>& w) { return w.get() == worker; });
    CHECK(it != workers_.end());
    taken = std::move(*it);
    workers_.erase(it);
  }
  // Cleanup runs after lock_ is released.
  taken->Cleanup();
}

void PooledSingleThreadTaskRunnerManager::JoinForTesting() {
  std::vector<ScopedRefPtr<WorkerThread>> workers;
  {
    AutoLock lock(lock_);
    // The list is copied under the lock. Clearing workers_ makes later runner destructors return
    // early, and clearing the shared slots makes the next shared request create a fresh worker.
    workers = all_workers_;
    workers_.clear();
    for (auto& by_kind : shared_workers_)
      for (auto& shared : by_kind)
        shared = nullptr;
  }
  for (auto& worker : workers) {
    worker->JoinForTesting();
    // Queued sources are dropped only after the thread has been joined, so the worker cannot take
    // one meanwhile.
    static_cast<SingleThreadWorkerDelegate*>(worker->delegate())->DropQueuedSources();
  }
}

}  // namespace internal
}  // namespace base
