/*
 * Runs a pool of worker threads that take task sources from a shared priority queue, keeping
 * enough of them awake for the queued work while staying within a running-task cap and a separate
 * best-effort cap. All counters, the queue, the worker list and the idle set are guarded by one
 * group lock. Every locked step gathers its side effects in a Batch, and RunBatch carries them out
 * once the lock is released. Worker delegates ask for work, hand back finished sources and report
 * blocking calls, which can raise the caps either at once or through a delayed adjustment posted
 * to the service thread. Start must run before any work is pushed, and JoinForTesting runs on
 * destruction.
 */
#include "base/task/thread_pool/thread_group.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "absl/container/inlined_vector.h"

#include "base/bind.h"
#include "base/check.h"
#include "base/metrics/histogram.h"
#include "base/profiler/thread_group_profiler.h"
#include "base/task/common/internal/trace_helpers.h"
#include "base/task/scoped_blocking_call_internal.h"
#include "base/task/thread_pool/task_tracker.h"
#include "tracing/client/track_event_category_registry.h"

namespace base {
namespace internal {

// Work to do once the group lock is released: wake and start workers, schedule the
// adjustment, then drop registrations (which may unregister sources).
// Its lists live on the stack of every post and every worker pass and rarely hold more than
// two entries, so they allocate only beyond that.
struct ThreadGroup::Batch {
  // Idle workers taken from the idle set that must be signalled to look for work.
  absl::InlinedVector<ScopedRefPtr<WorkerThread>, 2> to_wake;
  // Newly created workers that still need their thread started; a new worker can also sit in
  // to_wake.
  absl::InlinedVector<ScopedRefPtr<WorkerThread>, 2> to_start;
  // Registrations to drop; RunBatch clears this list last, after workers are woken and started.
  absl::InlinedVector<AdmittedTaskSource, 2> to_release;
  // Set only by MaybeScheduleAdjustMaxTasks, which also sets adjust_requested_, so at most one
  // adjustment is posted at a time.
  bool schedule_adjust_max_tasks = false;
};

// A source bound for another group, pushed there after this group's lock is released.
struct ThreadGroup::PendingReEnqueue {
  std::optional<RegisteredTaskSourceAndTransaction> source;
  ThreadGroup* destination = nullptr;
};

// Enters the WinRT multithreaded apartment for its life (RoInitialize / RoUninitialize of
// combase.dll, looked up once). Not in an anonymous namespace: a worker delegate holds one.
class WinrtMtaInitializer {
 public:
  // The function pointer is looked up once per process; a missing export fails the CHECK rather
  // than running without the apartment.
  WinrtMtaInitializer() {
    using RoInitializeFunction = HRESULT(WINAPI*)(int);
    static const RoInitializeFunction ro_initialize = reinterpret_cast<RoInitializeFunction>(
        reinterpret_cast<void*>(::GetProcAddress(Combase(), "RoInitialize")));
    CHECK(ro_initialize);
    constexpr int kMultithreaded = 1;  // RO_INIT_MULTITHREADED
    hr_ = ro_initialize(kMultithreaded);
  }
  WinrtMtaInitializer(const WinrtMtaInitializer&) = delete;
  WinrtMtaInitializer& operator=(const WinrtMtaInitializer&) = delete;
  // Uninitializes only when initialization succeeded; hr_ starts as E_FAIL, so a failed or skipped
  // initialization leaves nothing to undo.
  ~WinrtMtaInitializer() {
    if (!Succeeded())
      return;
    using RoUninitializeFunction = void(WINAPI*)();
    static const RoUninitializeFunction ro_uninitialize = reinterpret_cast<RoUninitializeFunction>(
        reinterpret_cast<void*>(::GetProcAddress(Combase(), "RoUninitialize")));
    if (ro_uninitialize)
      ro_uninitialize();
  }
  // HRESULT success codes are non-negative, so S_FALSE also counts as success.
  bool Succeeded() const { return hr_ >= 0; }

 private:
  static HMODULE Combase() {
    static const HMODULE module = ::LoadLibraryW(L"combase.dll");
    return module;
  }
  HRESULT hr_ = E_FAIL;
};

// Per-worker glue between a WorkerThread and its group: fetches work, returns finished sources
// and, as the thread's blocking-call observer, lends task slots while the running task blocks.
class ThreadGroup::WorkerDelegate : public WorkerThread::Delegate, public BlockingCallObserver {
 public:
  WorkerDelegate(TrackedReference<ThreadGroup> group, bool is_excess)
      : group_(std::move(group)), is_excess_(is_excess) {}

  // Runs on the worker's own thread before it takes any work, so the apartment, thread name and
  // observer apply to every task it runs.
  void OnMainEntry(WorkerThread* worker) override {
    worker_ = worker;
    if (group_->worker_environment_ == WorkerEnvironment::kComMta) {
      winrt_initializer_.reset();
      winrt_initializer_ = std::make_unique<WinrtMtaInitializer>();
      CHECK(winrt_initializer_->Succeeded());
    }
    PlatformThread::SetName("ThreadPool" + group_->label_ + "Worker");
    SetBlockingCallObserverForCurrentThread(this);
    if (group_->profiler_)
      group_->profiler_->OnWorkerThreadStarted(worker);
  }

  void OnMainExit(WorkerThread* worker) override {
    SetBlockingCallObserverForCurrentThread(nullptr);
    winrt_initializer_.reset();
    if (group_->profiler_)
      group_->profiler_->OnWorkerThreadExiting(worker);
  }

  // Workers that are not excess never time out. Excess workers sleep slightly past the reclaim
  // time so that on waking CanGetWork finds them unused for at least that long; for example, a 30
  // s reclaim time gives a 33 s timeout.
  TimeDelta GetSleepTimeout() override {
    if (!is_excess_)
      return TimeDelta::Max();
    const double us = group_->reclaim_time_.InMicroseconds() * 1.1;
    // A NaN is the only value unequal to itself; in that case the worker gets a zero timeout.
    if (!(us == us))
      return TimeDelta();
    // Keeps the conversion to int64_t in range: very large products give an unbounded sleep
    // instead.
    if (us >= 9.2e18)
      return TimeDelta::Max();
    return TimeDelta::FromMicroseconds(static_cast<int64_t>(us));
  }

  void RecordUnnecessaryWakeup() override {
    BooleanHistogram::FactoryGet(group_->unnecessary_wakeup_histogram_name_,
                                 HistogramBase::kUmaTargetedHistogramFlag)
        ->AddBoolean(true);
    TraceInstant(lumetra::kCategoryWakeupFlow, "ThreadPool.UnnecessaryWakeup");
  }

  // Only the lookup holds the lock; the profiler call and RunBatch run after it is released.
  AdmittedTaskSource GetWork(WorkerThread* worker) override {
    Batch batch;
    AdmittedTaskSource source;
    {
      AutoLock lock(group_->lock_);
      source = GetWorkLocked(batch, worker);
    }
    if (group_->profiler_ && source)
      group_->profiler_->OnWorkerThreadActive(worker);
    group_->RunBatch(batch);
    return source;
  }

  // The finished source is re-queued and the next one taken under a single lock hold, so the
  // running count drops and rises without another worker seeing a gap.
  AdmittedTaskSource SwapProcessedTask(AdmittedTaskSource source, WorkerThread* worker) override {
    std::optional<RegisteredTaskSourceAndTransaction> with_transaction;
    if (source)
      with_transaction.emplace(RegisteredTaskSourceAndTransaction::FromAdmitted(std::move(source)));
    // A wake-up received while the task ran would only cost a useless loop.
    ResetWakeUpEvent();
    Batch batch;
    PendingReEnqueue pending;
    AdmittedTaskSource next;
    {
      AutoLock lock(group_->lock_);
      // A worker only hands back a task it got from GetWorkLocked, which set the priority.
      CHECK(current_priority_.has_value());
      group_->DecrementTasksRunning(*current_priority_);
      current_priority_.reset();
      current_shutdown_behavior_.reset();
      if (with_transaction)
        group_->ReEnqueueTaskSource(batch, pending, std::move(*with_transaction));
      next = GetWorkLocked(batch, worker);
    }
    if (group_->profiler_ && !next)
      group_->profiler_->OnWorkerThreadIdle(worker);
    // A source chosen for another group is pushed only after this group's lock is released, so two
    // group locks are never held together.
    if (pending.source) {
      if (pending.destination)
        pending.destination->PushTaskSourceAndWakeUpWorkers(std::move(*pending.source));
      else
        pending.source.reset();
    }
    group_->RunBatch(batch);
    return next;
  }

  // BlockingCallObserver: only while the worker runs a task.
  void OnBlockingStarted(BlockingType type) override {
    if (!current_priority_)
      return;
    if (worker_)
      worker_->UpdateThreadType();
    Batch batch;
    {
      AutoLock lock(group_->lock_);
      ThreadGroup* g = group_.get();
      blocking_start_time_ = g->clock_->NowTicks();
      if (*current_priority_ == 0)
        ++g->num_unresolved_best_effort_may_block_;
      if (type == BlockingType::kWillBlock) {
        raised_max_tasks_ = true;
        g->IncrementMaxTasks();
        g->EnsureEnoughWorkers(batch);
      } else {
        ++g->num_unresolved_may_block_;
      }
      g->MaybeScheduleAdjustMaxTasks(batch);
    }
    group_->RunBatch(batch);
  }

  // Turns an unresolved MayBlock into a raised cap when the scope becomes WillBlock; does nothing
  // if the cap was already raised for this scope.
  void OnBlockingUpgraded() override {
    if (!current_priority_)
      return;
    Batch batch;
    {
      AutoLock lock(group_->lock_);
      if (!raised_max_tasks_) {
        --group_->num_unresolved_may_block_;
        raised_max_tasks_ = true;
        group_->IncrementMaxTasks();
        group_->EnsureEnoughWorkers(batch);
      }
    }
    group_->RunBatch(batch);
  }

  // Undoes exactly what the scope did: each scope either holds a raised cap or counts as
  // unresolved, never both, and the flags make sure it undoes only that one.
  void OnBlockingEnded() override {
    if (!current_priority_)
      return;
    AutoLock lock(group_->lock_);
    ThreadGroup* g = group_.get();
    // A null start time is what makes MaybeIncrementMaxTasksLocked skip this worker once the scope
    // has ended.
    blocking_start_time_ = TimeTicks();
    if (raised_max_tasks_)
      g->DecrementMaxTasks();
    else
      --g->num_unresolved_may_block_;
    if (*current_priority_ == 0) {
      if (raised_max_best_effort_tasks_)
        g->DecrementMaxBestEffortTasks();
      else
        --g->num_unresolved_best_effort_may_block_;
    }
    raised_max_tasks_ = false;
    raised_max_best_effort_tasks_ = false;
  }

  // Under the group lock, from the adjustment: lends the slot of a task that has been in a
  // may-block scope for at least the threshold.
  void MaybeIncrementMaxTasksLocked(TimeTicks now) {
    // With a 10 ms threshold, a task that entered a MayBlock scope 15 ms before now gets its slot
    // lent; one that entered it 5 ms before waits for a later adjustment.
    if (!current_priority_ || blocking_start_time_.is_null())
      return;
    ThreadGroup* g = group_.get();
    if (now - blocking_start_time_ < g->may_block_threshold_)
      return;
    if (!raised_max_tasks_) {
      --g->num_unresolved_may_block_;
      raised_max_tasks_ = true;
      g->IncrementMaxTasks();
    }
    // The best-effort cap is raised only here, never at the start of a WillBlock scope.
    if (*current_priority_ == 0 && !raised_max_best_effort_tasks_) {
      --g->num_unresolved_best_effort_may_block_;
      raised_max_best_effort_tasks_ = true;
      g->IncrementMaxBestEffortTasks();
    }
  }

 private:
  // Decides, under the lock, whether this worker may take a task now. A worker still counted as
  // idle gets nothing, and an excess worker idle for at least the reclaim time is removed unless
  // cleanup is disallowed. A worker over the cap goes idle: with 5 workers, 1 of them idle, and
  // max_tasks_ 3, the 4 awake exceed 3, so this one is moved to the idle set.
  bool CanGetWork(WorkerThread* worker) {
    ThreadGroup* g = group_.get();
    if (g->IsInIdleSet(worker)) {
      const TimeTicks last_used = worker->GetLastUsedTime();
      if (is_excess_ && !last_used.is_null() &&
          g->clock_->NowTicks() - last_used >= g->reclaim_time_ && !g->worker_cleanup_disallowed_) {
        CleanupWorker(worker);
      }
      return false;
    }
    if (g->workers_.size() - g->idle_set_.size() > g->max_tasks_) {
      g->IdleInsert(worker);
      // Wakes WaitForWorkersIdleForTesting, which waits on the idle set's size.
      g->idle_cv_.Broadcast();
      return false;
    }
    return true;
  }

  // Drops the worker from the idle set and from workers_; the CHECK requires it to still be
  // listed.
  void CleanupWorker(WorkerThread* worker) {
    ThreadGroup* g = group_.get();
    worker->Cleanup();
    if (g->idle_set_.count(worker->sequence_num()))
      g->IdleRemove(worker);
    auto it =
        std::find_if(g->workers_.begin(), g->workers_.end(),
                     [worker](const ScopedRefPtr<WorkerThread>& w) { return w.get() == worker; });
    CHECK(it != g->workers_.end());
    g->workers_.erase(it);
  }

  // Pops sources in priority order until one is runnable. It stops early when the tracker refuses
  // the top priority or when the best-effort cap is full, leaving the rest queued. When nothing is
  // taken, the worker goes idle. On success it records the priority and shutdown behavior that the
  // blocking observer and SwapProcessedTask depend on, then may wake more workers for what remains
  // queued.
  AdmittedTaskSource GetWorkLocked(Batch& batch, WorkerThread* worker) {
    ThreadGroup* g = group_.get();
    if (!CanGetWork(worker))
      return AdmittedTaskSource();
    AdmittedTaskSource source;
    int32_t priority = 0;
    while (!g->queue_.IsEmpty()) {
      priority = g->queue_.PeekSortKey().priority;
      if (!g->tracker_->CanRunPriority(priority))
        break;
      if (priority == 0 && g->num_running_best_effort_tasks_ >= g->max_best_effort_tasks_)
        break;
      // Returns nothing when the top source refused to run; that source has been popped, so the
      // loop moves on to the next.
      source = g->TakeRegisteredTaskSource(batch);
      if (source)
        break;
    }
    if (!source) {
      g->IdleInsert(worker);
      g->idle_cv_.Broadcast();
      return AdmittedTaskSource();
    }
    g->IncrementTasksRunning(priority);
    current_priority_ = priority;
    current_shutdown_behavior_ = source->shutdown_behavior();
    g->EnsureEnoughWorkers(batch);
    return source;
  }

  const TrackedReference<ThreadGroup> group_;
  const bool is_excess_;
  WorkerThread* worker_ = nullptr;
  std::unique_ptr<WinrtMtaInitializer> winrt_initializer_;
  // Set only while a task runs; the blocking observer ignores calls when it is empty.
  std::optional<int32_t> current_priority_;
  std::optional<TaskShutdownBehavior> current_shutdown_behavior_;
  // Null outside a blocking scope.
  TimeTicks blocking_start_time_;
  // True once this scope's blocking has raised max_tasks_, so the end of the scope lowers it
  // again.
  bool raised_max_tasks_ = false;
  bool raised_max_best_effort_tasks_ = false;
};

ThreadGroup::ThreadGroup(std::string label, ThreadType thread_type_hint, TaskTracker* tracker,
                         ThreadGroupChooser* chooser, const TickClock* clock)
    : label_(std::move(label)),
      unnecessary_wakeup_histogram_name_("ThreadPool.UnnecessaryWakeup." + label_),
      thread_type_hint_(thread_type_hint),
      tracker_(tracker),
      chooser_(chooser),
      clock_(clock ? clock : DefaultTickClock::GetInstance()) {}

ThreadGroup::~ThreadGroup() {
  JoinForTesting();
}

void ThreadGroup::Start(const Options& options) {
  Batch batch;
  {
    AutoLock lock(lock_);
    max_tasks_ = options.max_tasks;
    // Zero for either optional cap means it matches max_tasks. Workers created once
    // initial_max_tasks_ exist are excess and can be reclaimed.
    max_best_effort_tasks_ =
        options.max_best_effort_tasks ? options.max_best_effort_tasks : options.max_tasks;
    initial_max_tasks_ = options.initial_max_tasks ? options.initial_max_tasks : options.max_tasks;
    reclaim_time_ = options.reclaim_time;
    worker_environment_ = options.worker_environment;
    service_thread_task_runner_ = options.service_thread_task_runner;
    worker_observer_ = options.worker_observer;
    profiler_ = options.profiler;
    blocked_workers_poll_period_ = options.blocked_workers_poll_period;
    may_block_threshold_ = options.may_block_threshold;
    EnsureEnoughWorkers(batch);
  }
  RunBatch(batch);
}

// Wakes and starts workers before dropping registrations. Dropping a registration can unregister a
// source, which is why all of this waits until the group lock has been released.
void ThreadGroup::RunBatch(Batch& batch) {
  for (auto& worker : batch.to_wake)
    worker->WakeUp();
  for (auto& worker : batch.to_start)
    worker->Start(worker_observer_);
  batch.to_wake.clear();
  batch.to_start.clear();
  if (batch.schedule_adjust_max_tasks)
    ScheduleAdjustMaxTasks();
  batch.to_release.clear();  // Unregisters the sources.
}

// An adjustment is needed only while demand is over a cap and some blocking call is still
// unresolved; otherwise raising the cap would have no blocked task to make up for.
bool ThreadGroup::ShouldPeriodicallyAdjustMaxTasks() {
  const size_t be = WantedWorkers(true);
  const size_t fg = WantedWorkers(false);
  if (num_running_best_effort_tasks_ + be > max_best_effort_tasks_ &&
      num_unresolved_best_effort_may_block_ > 0) {
    return true;
  }
  return num_running_tasks_ + be + fg + 1 > max_tasks_ && num_unresolved_may_block_ > 0;
}

void ThreadGroup::MaybeScheduleAdjustMaxTasks(Batch& batch) {
  // Without a service thread runner, adjustments are never scheduled, and MayBlock calls never
  // raise the cap.
  if (adjust_requested_ || !service_thread_task_runner_ || !ShouldPeriodicallyAdjustMaxTasks())
    return;
  adjust_requested_ = true;
  batch.schedule_adjust_max_tasks = true;
}

void ThreadGroup::ScheduleAdjustMaxTasks() {
  // The tracked reference keeps a join waiting until the adjustment has run or was dropped.
  service_thread_task_runner_->PostDelayedTask(
      FROM_HERE,
      BindOnce([](TrackedReference<ThreadGroup> group) { group->AdjustMaxTasks(); },
               tracked_ref_factory_.Get()),
      blocked_workers_poll_period_);
}

void ThreadGroup::AdjustMaxTasks() {
  Batch batch;
  {
    AutoLock lock(lock_);
    // Cleared first, so MaybeScheduleAdjustMaxTasks below can request the next run.
    adjust_requested_ = false;
    const TimeTicks now = clock_->NowTicks();
    for (const ScopedRefPtr<WorkerThread>& worker : workers_)
      static_cast<WorkerDelegate*>(worker->delegate())->MaybeIncrementMaxTasksLocked(now);
    // Also asks for the next adjustment while blocked workers remain unresolved.
    EnsureEnoughWorkers(batch);
    MaybeScheduleAdjustMaxTasks(batch);
  }
  RunBatch(batch);
}

void ThreadGroup::UpdateSortKey(TaskSource::Transaction& transaction) {
  Batch batch;
  {
    AutoLock lock(lock_);
    TaskSource* source = transaction.source();
    queue_.UpdateSortKey(source, source->GetSortKey());
    EnsureEnoughWorkers(batch);
  }
  RunBatch(batch);
}

AdmittedTaskSource ThreadGroup::RemoveTaskSource(TaskSource* source) {
  AutoLock lock(lock_);
  AdmittedTaskSource removed = queue_.RemoveTaskSource(source);
  UpdateMaxAllowedSortKey();
  return removed;
}

void ThreadGroup::PushTaskSourceAndWakeUpWorkers(RegisteredTaskSourceAndTransaction source) {
  Batch batch;
  {
    AutoLock lock(lock_);
    // A source that already holds a heap handle is not pushed again; the registration passed in is
    // dropped after the lock is released.
    if (source.task_source->immediate_heap_handle() != kInvalidHeapHandle) {
      batch.to_release.push_back(std::move(source.task_source));
    } else {
      const TaskSourceSortKey key = source.task_source->GetSortKey();
      // The transaction is released before the source is handed to the queue.
      source.transaction.Release();
      queue_.Push(std::move(source.task_source), key);
    }
    EnsureEnoughWorkers(batch);
  }
  RunBatch(batch);
}

// Estimates how many workers one class of queued work could use. When the top of the queue is in
// this class, its remaining concurrency is counted in place of its single entry: 3 sources whose
// top has remaining concurrency 4 give 3 + 4 - 1 = 6, never less than 1.
size_t ThreadGroup::WantedWorkers(bool best_effort) {
  const size_t n = best_effort ? queue_.best_effort_count() : queue_.foreground_count();
  if (n == 0 || !tracker_->CanRunPriority(best_effort ? 0 : 2))
    return 0;
  const bool top_in_class = (queue_.PeekSortKey().priority == 0) == best_effort;
  if (!top_in_class)
    return n;
  const size_t remaining = queue_.PeekTaskSource()->GetRemainingConcurrency();
  return std::max<size_t>(1, n + remaining - 1);
}

// Running foreground tasks plus wanted foreground work, plus best-effort work limited by its own
// cap, all limited by max_tasks_ and kMaxWorkers. With 3 running (1 best-effort), fg 2, be 4,
// best-effort cap 2 and max_tasks_ 4: be_awake = max(1, min(2, 5)) = 2, total = 2 + 2 + 2 = 6,
// result 4.
size_t ThreadGroup::GetDesiredNumAwakeWorkers() {
  const size_t be = WantedWorkers(true);
  const size_t fg = WantedWorkers(false);
  const size_t be_awake =
      std::max(num_running_best_effort_tasks_,
               std::min(max_best_effort_tasks_, num_running_best_effort_tasks_ + be));
  const size_t total = (num_running_tasks_ - num_running_best_effort_tasks_) + fg + be_awake;
  return std::min({total, max_tasks_, kMaxWorkers});
}

size_t ThreadGroup::GetDesiredNumAwakeWorkersForTesting() {
  AutoLock lock(lock_);
  return GetDesiredNumAwakeWorkers();
}

// Wakes at most two workers per call: desired 5 with 1 awake wakes 2, and later calls wake the
// rest. Before each take an idle worker is created if none exists, so the take can return a new
// worker that is both started and woken. Once join has started, nothing is woken or created.
void ThreadGroup::EnsureEnoughWorkers(Batch& batch) {
  if (max_tasks_ == 0 || join_started_)
    return;
  const size_t desired = GetDesiredNumAwakeWorkers();
  const size_t awake = workers_.size() - idle_set_.size();
  if (desired > awake) {
    const size_t to_wake = std::min<size_t>(desired - awake, 2);
    for (size_t i = 0; i < to_wake; ++i) {
      MaintainAtLeastOneIdleWorker(batch);
      WorkerThread* worker = IdleTake();
      if (!worker)
        break;
      batch.to_wake.push_back(worker);
    }
  }
  // When demand is exactly met, a spare idle worker is still kept ready for the next post.
  if (desired == awake)
    MaintainAtLeastOneIdleWorker(batch);
  UpdateMaxAllowedSortKey();
  MaybeScheduleAdjustMaxTasks(batch);
}

void ThreadGroup::MaintainAtLeastOneIdleWorker(Batch& batch) {
  if (workers_.size() < kMaxWorkers && idle_set_.empty() && workers_.size() < max_tasks_)
    IdleInsert(CreateAndRegisterWorker(batch));
}

WorkerThread* ThreadGroup::CreateAndRegisterWorker(Batch& batch) {
  const size_t sequence = worker_sequence_++;
  // Sequence numbers only grow, so the idle set, keyed by them, is ordered by creation.
  const bool excess = workers_.size() >= initial_max_tasks_;
  auto worker = MakeRefCounted<WorkerThread>(
      thread_type_hint_, std::make_unique<WorkerDelegate>(tracked_ref_factory_.Get(), excess),
      tracker_->GetTrackedRef(), sequence, clock_);
  workers_.push_back(worker);
  batch.to_start.push_back(worker);
  return worker.get();
}

// Publishes the queue's top sort key for reading outside the lock, or 0 while the group has free
// task slots. The key is priority shifted left by 8, OR'd with worker_count: priority 2 with
// worker_count 1 gives 513.
void ThreadGroup::UpdateMaxAllowedSortKey() {
  if (!queue_.IsEmpty() && num_running_tasks_ >= max_tasks_) {
    const TaskSourceSortKey& key = queue_.PeekSortKey();
    max_allowed_sort_key_.store((static_cast<uint64_t>(static_cast<uint32_t>(key.priority)) << 8) |
                                key.worker_count);
  } else {
    max_allowed_sort_key_.store(0);
  }
}

void ThreadGroup::IncrementMaxTasks() {
  ++max_tasks_;
  UpdateMaxAllowedSortKey();
}

void ThreadGroup::DecrementMaxTasks() {
  --max_tasks_;
  UpdateMaxAllowedSortKey();
}

void ThreadGroup::IncrementMaxBestEffortTasks() {
  ++max_best_effort_tasks_;
  UpdateMaxAllowedSortKey();
}

void ThreadGroup::DecrementMaxBestEffortTasks() {
  --max_best_effort_tasks_;
  UpdateMaxAllowedSortKey();
}

void ThreadGroup::IncrementTasksRunning(int32_t priority) {
  ++num_running_tasks_;
  if (priority == 0)
    ++num_running_best_effort_tasks_;
  UpdateMaxAllowedSortKey();
}

void ThreadGroup::DecrementTasksRunning(int32_t priority) {
  --num_running_tasks_;
  if (priority == 0)
    --num_running_best_effort_tasks_;
  UpdateMaxAllowedSortKey();
}

// Decides how the queue's top source is handed out. A saturated source is popped. An unsaturated
// one stays queued under a fresh registration while the caller gets the old one, and it is popped
// if registering fails. A refused source is popped and its registration dropped after the lock is
// released.
AdmittedTaskSource ThreadGroup::TakeRegisteredTaskSource(Batch& batch) {
  AdmittedTaskSource& top = queue_.PeekTaskSource();
  switch (top->WillRunTask()) {
    case RunStatus::kAllowedSaturated:
      return queue_.PopTaskSource();
    case RunStatus::kAllowedNotSaturated: {
      AdmittedTaskSource again = tracker_->RegisterTaskSource(ScopedRefPtr<TaskSource>(top.get()));
      if (!again)
        return queue_.PopTaskSource();
      std::swap(again, top);
      queue_.UpdateSortKey(top.get(), top->GetSortKey());
      return again;
    }
    case RunStatus::kDisallowed:
      batch.to_release.push_back(queue_.PopTaskSource());
      return AdmittedTaskSource();
  }
  // Reached only for a status the switch does not handle.
  ImmediateCrash();
}

void ThreadGroup::ReEnqueueTaskSource(Batch& batch, PendingReEnqueue& pending,
                                      RegisteredTaskSourceAndTransaction source) {
  TaskSource* task_source = source.task_source.get();
  // The chooser may send the source to another group; a missing chooser or a null choice keeps it
  // here.
  ThreadGroup* destination = chooser_
                                 ? chooser_->ChooseThreadGroup(task_source->GetEffectivePriority(),
                                                               task_source->traits().thread_policy)
                                 : this;
  if (!destination)
    destination = this;
  // WillReEnqueue is called in every case, even when the source then goes to another group.
  const bool ready = task_source->WillReEnqueue(TimeTicks::Now(), &source.transaction);
  if (destination == this) {
    if (task_source->immediate_heap_handle() != kInvalidHeapHandle) {
      batch.to_release.push_back(std::move(source.task_source));
    } else if (ready) {
      const TaskSourceSortKey key = task_source->GetSortKey();
      source.transaction.Release();
      queue_.Push(std::move(source.task_source), key);
    } else {
      source.transaction.Release();
      source.task_source.Reset();  // Unregisters the source.
    }
    EnsureEnoughWorkers(batch);
    return;
  }
  // Handed back to the caller, which pushes it to the destination after releasing this lock.
  pending.source.emplace(std::move(source));
  pending.destination = destination;
}

// Only the lowest-sequence idle worker stays out of a spare period. A newly inserted worker begins
// one unless it becomes the front, in which case the previous front begins one.
void ThreadGroup::IdleInsert(WorkerThread* worker) {
  idle_set_.emplace(worker->sequence_num(), worker);
  auto front = idle_set_.begin();
  if (front->second == worker) {
    if (idle_set_.size() > 1)
      std::next(front)->second->BeginSparePeriod();
  } else {
    worker->BeginSparePeriod();
  }
}

// Takes the lowest-sequence idle worker; the new front ends its spare period, so the front never
// has one.
WorkerThread* ThreadGroup::IdleTake() {
  if (idle_set_.empty())
    return nullptr;
  WorkerThread* worker = idle_set_.begin()->second;
  idle_set_.erase(idle_set_.begin());
  if (!idle_set_.empty())
    idle_set_.begin()->second->EndSparePeriod();
  return worker;
}

void ThreadGroup::IdleRemove(WorkerThread* worker) {
  auto it = idle_set_.find(worker->sequence_num());
  CHECK(it != idle_set_.end());
  const bool was_front = it == idle_set_.begin();
  idle_set_.erase(it);
  if (was_front && !idle_set_.empty())
    idle_set_.begin()->second->EndSparePeriod();
}

bool ThreadGroup::IsInIdleSet(WorkerThread* worker) {
  if (!idle_set_.empty() && idle_set_.begin()->second == worker)
    return true;
  return !worker->GetLastUsedTime().is_null();
}

// Copies the worker list under the lock, then joins the workers without it, because workers need
// the lock to finish GetWork. join_started_ keeps EnsureEnoughWorkers from creating or waking
// workers meanwhile. A second call returns at once.
void ThreadGroup::JoinForTesting() {
  if (joined_)
    return;
  joined_ = true;
  std::vector<ScopedRefPtr<WorkerThread>> workers;
  {
    AutoLock lock(lock_);
    join_started_ = true;
    workers = workers_;
  }
  for (auto& worker : workers)
    worker->JoinForTesting();
  workers.clear();
  {
    AutoLock lock(lock_);
    idle_set_.clear();
    workers_.clear();
  }
  // Reclaimed workers may still be on their way out, and an adjustment may still be queued:
  // each holds a tracked reference until it is done with this group.
  tracked_ref_factory_.DropOwnReferenceAndWait();
}

size_t ThreadGroup::NumberOfWorkersForTesting() {
  AutoLock lock(lock_);
  return workers_.size();
}

size_t ThreadGroup::NumberOfIdleWorkersForTesting() {
  AutoLock lock(lock_);
  return idle_set_.size();
}

size_t ThreadGroup::GetMaxTasksForTesting() {
  AutoLock lock(lock_);
  return max_tasks_;
}

size_t ThreadGroup::GetMaxBestEffortTasksForTesting() {
  AutoLock lock(lock_);
  return max_best_effort_tasks_;
}

// Woken by the broadcasts made when a worker enters the idle set.
void ThreadGroup::WaitForWorkersIdleForTesting(size_t n) {
  AutoLock lock(lock_);
  while (idle_set_.size() < n)
    idle_cv_.Wait();
}

// Checked in CanGetWork, so idle excess workers stay in the group.
void ThreadGroup::DisallowWorkerCleanupForTesting() {
  AutoLock lock(lock_);
  worker_cleanup_disallowed_ = true;
}

}  // namespace internal
}  // namespace base
