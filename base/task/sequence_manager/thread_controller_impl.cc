/*
 * Drives a sequence manager's tasks from a message pump. The pump calls DoWork, which runs a batch
 * of tasks picked from the ControllerTaskSource and reports when it next wants to be called, and
 * DoIdleWork, which sets the high-resolution timer, lets the source do idle work and decides
 * whether the innermost run loop quits. Requests for work from any thread pass through the
 * ScheduleWorkFilter, and the pump is woken only when the filter answers kScheduleNow. Run saves
 * and restores the loop deadline and quit flag around each pump run, including nested ones. Each
 * work item advances the run-level tracker, the hang-watch scope and the work-unit counter at its
 * start and end.
 */
#include "base/task/sequence_manager/thread_controller_impl.h"

#include <utility>

#include "base/check.h"
#include "base/message_loop/current_thread.h"
#include "base/synchronization/lock_contention_recorder.h"
#include "tracing/client/track.h"
#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base::sequence_manager::internal {

namespace {

// A delayed wake-up is never scheduled further ahead than this.
constexpr TimeDelta kMaxDelayedWakeUpAhead = TimeDelta::FromMicroseconds(86400000000);
// A time-limited batch runs tasks for at most this long.
constexpr TimeDelta kBatchDuration = TimeDelta::FromMicroseconds(8000);

// Process-wide switches nothing in the program turns on.
bool g_run_tasks_by_batches = false;
// When set, native work done while tasks are disallowed in a native nested loop marks work as
// started in the filter (see BeginNativeWork).
bool g_avoid_schedule_calls_during_native_event_processing = false;
// Gates both the suspend slice and the suspended flag in PowerObserver; while it stays off,
// is_suspended() stays false, so delayed tasks are not skipped and DoIdleWork may change the
// high-resolution timer.
bool g_power_suspend_tracking = false;

// A precise wake-up reports zero leeway whatever its leeway field holds; for example, a kPrecise
// wake-up with 5 ms leeway reports 0, and a flexible one reports its 5 ms.
TimeDelta LeewayOf(const WakeUp& wake_up) {
  return wake_up.delay_policy == DelayPolicy::kPrecise ? TimeDelta() : wake_up.leeway;
}

}  // namespace

// The ThreadBinding is reference counted and shared with the ScheduleWorkFilter that
// ThreadControllerImpl builds from it.
ThreadController::ThreadController(const TickClock* time_source)
    : thread_binding_(MakeRefCounted<ThreadBinding>()),
      time_source_(time_source),
      run_level_tracker_(this) {}

ThreadController::~ThreadController() = default;

// PowerObserver -----------------------------------------------------------------------------

ThreadControllerImpl::PowerObserver::~PowerObserver() {
  // Unregisters only if BindToCurrentThread registered the observer, so the observer of a
  // controller that was never bound does not touch the PowerMonitor.
  if (is_registered_)
    PowerMonitor::GetInstance()->RemoveObserver(this);
}

void ThreadControllerImpl::PowerObserver::BindToCurrentThread() {
  // InstallDefaultHandlesLocked can call this more than once, for example on each
  // SetDefaultTaskRunner after binding. The earlier registration is removed first, so the observer
  // is registered only once.
  if (is_registered_)
    PowerMonitor::GetInstance()->RemoveObserver(this);
  PowerMonitor::GetInstance()->AddObserver(this);
  is_registered_ = true;
}

// The suspended time is a slice on a child track of the thread's track keyed by the observer.
lumetra::Track ThreadControllerImpl::PowerObserver::SuspendTrack() const {
  // The child track id comes from the observer's address, so the begin and end slices of one
  // observer land on the same track; the test derives it the same way.
  return lumetra::TrackChildUuid(reinterpret_cast<uintptr_t>(this), lumetra::Track::Default());
}

void ThreadControllerImpl::PowerObserver::OnSuspend() {
  if (!g_power_suspend_tracking)
    return;
  if (lumetra::IsCategoryEnabled(lumetra::kCategoryBase)) {
    lumetra::TraceOnTrack(lumetra::kCategoryBase, "ThreadController::Suspended",
                          lumetra::kSliceBegin, SuspendTrack());
  }
  // The flag is set even when the category is off. CurrentSelectionOption uses it to skip delayed
  // tasks, and DoIdleWork uses it to leave the timer alone.
  is_suspended_ = true;
}

void ThreadControllerImpl::PowerObserver::OnResume() {
  // A resume with no matching suspend writes nothing, so slice ends never outnumber begins.
  if (!g_power_suspend_tracking || !is_suspended_)
    return;
  if (lumetra::IsCategoryEnabled(lumetra::kCategoryBase))
    lumetra::TraceOnTrack(lumetra::kCategoryBase, nullptr, lumetra::kSliceEnd, SuspendTrack());
  is_suspended_ = false;
}

// static
void ThreadControllerImpl::SetPowerSuspendTrackingForTesting(bool on) {
  // A process-wide switch that affects every controller, not only this one.
  g_power_suspend_tracking = on;
}

// ThreadControllerImpl ----------------------------------------------------------------------

std::unique_ptr<ThreadControllerImpl> ThreadControllerImpl::CreateUnbound(
    const SequenceManagerSettings& settings) {
  // The constructor is private, which std::make_unique cannot reach, so the object is made with
  // new and wrapped.
  return std::unique_ptr<ThreadControllerImpl>(new ThreadControllerImpl(settings));
}

ThreadControllerImpl::ThreadControllerImpl(const SequenceManagerSettings& settings)
    : ThreadController(settings.clock),
      work_deduplicator_(thread_binding_),
      batch_by_time_(settings.batch_by_time),
      is_main_thread_(settings.is_main_thread) {
  if (settings.record_lock_contention)
    LockContentionRecorder::GetInstance().SetTargetThread();
}

ThreadControllerImpl::~ThreadControllerImpl() {
  // Turns off a high-resolution timer that DoIdleWork left on. The pump is dropped before the
  // scopes. The runner and its handles are released under task_runner_lock_, the lock
  // GetDefaultTaskRunner takes.
  if (high_res_timer_active_)
    ActivateHighResolutionTimer(false);
  pump_.reset();
  hang_watch_scope_.reset();
  sequence_local_values_scope_.reset();
  work_id_ = nullptr;
  AutoLock hold(task_runner_lock_);
  task_runner_.reset();
  main_thread_default_handle_.reset();
  current_default_handle_.reset();
}

void ThreadControllerImpl::SetWorkBatchSize(int32_t work_batch_size) {
  // Limits tasks per DoWork batch when batching by time is off; a value of zero or less ends each
  // batch before any task runs.
  work_batch_size_ = work_batch_size;
}

void ThreadControllerImpl::WillQueueTask(PendingTask* task) {
  // The post event is named here; the run-task slice later shares its flow id, as the flow test
  // checks.
  task_annotator_.WillQueueTask("SequenceManager PostTask", *task);
}

void ThreadControllerImpl::RestartHangWatchScope(bool reopen) {
  // The old scope ends before the new one is made, so at most one scope is open at a time. With
  // reopen false the thread is left unwatched, as during idle or waiting.
  hang_watch_scope_.reset();
  if (reopen)
    hang_watch_scope_.emplace(TimeDelta::FromMicroseconds(10000000));
}

void ThreadControllerImpl::SetTaskSource(ControllerTaskSource* source) {
  task_source_ = source;
}

MessagePump* ThreadControllerImpl::GetBoundMessagePump() const {
  return pump_.get();
}

bool ThreadControllerImpl::RunsTasksInCurrentSequence() {
  return thread_binding_->IsBoundToCurrentThread();
}

void ThreadControllerImpl::BindToCurrentThread(std::unique_ptr<MessagePump> pump) {
  // Binding comes first: SetDefaultTaskRunner reads the bound thread id to decide whether to
  // install handles itself.
  thread_binding_->BindToCurrentThread();
  pump_ = std::move(pump);
  work_id_ = WorkUnitCounter::GetForCurrentThread();
  // Makes this controller the thread's RunLoop delegate, which SetNestingObserver later checks
  // for.
  RegisterDelegateForCurrentThread(this);
  // The new scope is made before the previous one ends.
  auto scope = std::make_unique<SequenceLocalValuesScope>(&sequence_local_values_);
  sequence_local_values_scope_ = std::move(scope);
  {
    AutoLock hold(task_runner_lock_);
    // A runner set before binding gets its handles here; a runner set after binding is installed
    // by SetDefaultTaskRunner.
    if (task_runner_)
      InstallDefaultHandlesLocked();
  }
  // Work requested before binding was held back by the filter. If the filter now says schedule,
  // the pump gets one ScheduleWork so those tasks are not left waiting.
  if (work_deduplicator_.BindToCurrentThread() == ScheduleDecision::kScheduleNow && pump_)
    pump_->ScheduleWork();
}

void ThreadControllerImpl::SetDefaultTaskRunner(ScopedRefPtr<SingleThreadTaskRunner> runner) {
  AutoLock hold(task_runner_lock_);
  task_runner_ = std::move(runner);
  // A thread id of zero means the controller is not yet bound; the handles are then installed by
  // BindToCurrentThread instead.
  if (thread_binding_->thread_id() != 0)
    InstallDefaultHandlesLocked();
}

ScopedRefPtr<SingleThreadTaskRunner> ThreadControllerImpl::GetDefaultTaskRunner() {
  AutoLock hold(task_runner_lock_);
  return task_runner_;
}

void ThreadControllerImpl::InstallDefaultHandlesLocked() {
  // The old handle is destroyed before the new one is made, so two current-default handles never
  // exist at once.
  current_default_handle_.reset();
  current_default_handle_ =
      std::make_unique<SingleThreadTaskRunner::CurrentDefaultHandle>(task_runner_);
  if (is_main_thread_) {
    main_thread_default_handle_.reset();
    main_thread_default_handle_ = std::make_unique<MainThreadDefaultHandle>(task_runner_);
  }
  // Registers the power observer on the thread that receives the default handles.
  power_observer_.BindToCurrentThread();
}

void ThreadControllerImpl::ScheduleWork() {
  // Only kScheduleNow reaches the pump; repeat requests are absorbed, which is why the test sees
  // one ScheduleWork for three posts.
  if (work_deduplicator_.OnWorkRequested() != ScheduleDecision::kScheduleNow)
    return;
  // The tracker is told whether the request came from the bound thread or from another one.
  run_level_tracker_.RecordScheduleWork(thread_binding_->IsBoundToCurrentThread());
  if (pump_)
    pump_->ScheduleWork();
}

// Filtered like ScheduleWork, but without the run-level record.
void ThreadControllerImpl::EnsureWorkScheduled() {
  if (work_deduplicator_.OnWorkRequested() != ScheduleDecision::kScheduleNow)
    return;
  if (pump_)
    pump_->ScheduleWork();
}

void ThreadControllerImpl::SetNextDelayedDoWork(CachedNow* lazy_now,
                                                std::optional<WakeUp> wake_up) {
  // When the filter does not answer kScheduleNow, no delayed work is posted, and the pump relies
  // on the report DoWork returns.
  if (work_deduplicator_.OnDelayedWorkRequested() != ScheduleDecision::kScheduleNow)
    return;
  if (!pump_)
    return;
  // With no wake-up the run time stays Max, so the pump may sleep until ScheduleWork.
  TimeTicks run_time = TimeTicks::Max();
  TimeDelta leeway;
  if (wake_up) {
    const TimeTicks adjusted = pump_->AdjustDelayedRunTime(wake_up->earliest_time(), wake_up->time,
                                                           wake_up->latest_time());
    // An adjusted Max stays Max; otherwise the time is capped a day ahead. For example, at now =
    // 100 s a wake-up at 100 s + 3 days becomes 100 s + 1 day.
    if (!adjusted.is_max()) {
      const TimeTicks cap = lazy_now->Now() + kMaxDelayedWakeUpAhead;
      run_time = adjusted < cap ? adjusted : cap;
    }
    leeway = LeewayOf(*wake_up);
  }
  pump_->ScheduleDelayedWork(NextWorkReport{run_time, leeway, lazy_now->Now()});
}

SelectionOption ThreadControllerImpl::CurrentSelectionOption() const {
  // While suspended, both selection and next-wake-up queries skip delayed tasks, so only immediate
  // work runs or wakes the thread.
  return power_observer_.is_suspended() ? SelectionOption::kSkipDelayed : SelectionOption::kDefault;
}

NextWorkReport ThreadControllerImpl::DoWork() {
  // A high-resolution timer turned on by DoIdleWork lasts only until the next DoWork, as the
  // precise-wake-up test checks.
  if (high_res_timer_active_) {
    high_res_timer_active_ = false;
    ActivateHighResolutionTimer(false);
  }
  NextWorkReport result{TimeTicks(), TimeDelta(), TimeTicks()};
  // Work is marked started before tasks run, so a post made during the batch does not wake the
  // pump; DidCheckForMoreWork below decides what happens afterwards.
  work_deduplicator_.OnWorkStarted();
  CachedNow continuation(time_source_);
  const std::optional<WakeUp> next = DoWorkImpl(&continuation);
  // Any preceding native work is now followed by a DoWork; BeforeWait checks this flag.
  native_work_pending_do_work_ = false;
  const bool immediate = next && next->is_immediate();
  // An argument of 0 tells the filter that immediate work remains. kScheduleNow then returns the
  // zero-initialized result, which the tests see as is_immediate.
  if (work_deduplicator_.DidCheckForMoreWork(immediate ? 0 : 1) == ScheduleDecision::kScheduleNow) {
    return result;
  }
  // With nothing next, Max lets the pump sleep until ScheduleWork.
  if (!next) {
    result.delayed_run_time = TimeTicks::Max();
    return result;
  }
  // Without a pump, the earliest allowed time is used unadjusted.
  TimeTicks run_time =
      pump_ ? pump_->AdjustDelayedRunTime(next->earliest_time(), next->time, next->latest_time())
            : next->earliest_time();
  // A Run with a timeout never sleeps past its deadline. If the deadline has already passed, Max
  // is reported and DoIdleWork, comparing the same deadline, quits the loop.
  if (run_time > quit_runloop_after_) {
    run_time = quit_runloop_after_;
    if (continuation.Now() >= quit_runloop_after_) {
      result.delayed_run_time = TimeTicks::Max();
      return result;
    }
  }
  // Same one-day cap as SetNextDelayedDoWork; recent_now carries the clock reading used for the
  // cap.
  const TimeTicks cap = continuation.Now() + kMaxDelayedWakeUpAhead;
  result.delayed_run_time = run_time < cap ? run_time : cap;
  result.leeway = LeewayOf(*next);
  result.recent_now = continuation.Now();
  return result;
}

std::optional<WakeUp> ThreadControllerImpl::DoWorkImpl(CachedNow* continuation) {
  lumetra::ScopedTraceEvent trace(lumetra::kCategoryDisabledByDefaultSequenceManager,
                                  "ThreadControllerImpl::DoWork");
  // In a loop that disallows application tasks, no task is selected. The only wake-up is the
  // loop's deadline, flexible and no sooner, or none if the loop has no deadline.
  if (!task_execution_allowed_) {
    lumetra::ScopedTraceEvent disallowed(lumetra::kCategoryBase,
                                         "ThreadController: application tasks disallowed");
    if (quit_runloop_after_.is_max())
      return std::nullopt;
    return WakeUp{quit_runloop_after_, TimeDelta(), DelayPolicy::kFlexibleNoSooner};
  }
  // Time batching needs both the manager setting and the process switch; otherwise
  // work_batch_size_ bounds the batch.
  const bool time_limited = batch_by_time_ && g_run_tasks_by_batches;
  // A recent clock reading reused for the next selection, when there is one.
  bool has_recent_time = false;
  TimeTicks recent_time;
  TimeTicks batch_end;
  if (time_limited) {
    recent_time = time_source_->NowTicks();
    has_recent_time = true;
    // For example, a batch starting at 10 ms stops at the first check at or after 18 ms, so the
    // last task may run past that end.
    batch_end = recent_time + kBatchDuration;
  }
  int32_t tasks_run = 0;
  for (;;) {
    if (time_limited ? recent_time >= batch_end : tasks_run >= work_batch_size_)
      break;
    CachedNow select_now(time_source_);
    // Reuses the reading taken after the previous task instead of reading the clock again for
    // selection.
    if (has_recent_time)
      select_now.Set(recent_time);
    RestartHangWatchScope(true);
    if (work_id_)
      work_id_->IncrementWorkId();
    run_level_tracker_.OnWorkStarted(&select_now);
    task_source_->WorkStarted();
    // Depth is captured before the task runs, so OnWorkEnded matches the same run level even if
    // the task runs nested loops.
    const int32_t depth = RunDepth();
    std::optional<ChosenTask> chosen =
        task_source_->SelectNextTask(select_now, CurrentSelectionOption());
    CachedNow selected_now(time_source_);
    TimeTicks queue_time;
    // Only immediate tasks (null delayed_run_time) report their queue time; delayed tasks pass a
    // null time.
    if (chosen && chosen->task->delayed_run_time.is_null())
      queue_time = chosen->task->queue_time;
    run_level_tracker_.OnApplicationTaskSelected(queue_time, &selected_now);
    // Nothing to run: the work item opened above is closed at once and the batch ends.
    if (!chosen) {
      RestartHangWatchScope(true);
      if (work_id_)
        work_id_->IncrementWorkId();
      run_level_tracker_.OnWorkEnded(&selected_now, depth);
      break;
    }
    // Cleared while the task runs, so a nested RunLoop that does not allow application tasks sees
    // them disallowed; restored after the bookkeeping below.
    task_execution_allowed_ = false;
    // The timeline's slice spans the task and the bookkeeping after it.
    const uint8_t timeline_mask =
        lumetra::CategoryMask(lumetra::kCategoryDisabledByDefaultDevtoolsTimeline);
    if (timeline_mask) {
      lumetra::TrackEventDataSource::TraceEvent(timeline_mask,
                                                lumetra::kCategoryDisabledByDefaultDevtoolsTimeline,
                                                "RunTask", lumetra::kSliceBegin);
    }
    {
      PendingTask& task = *chosen->task;
      LongTaskTracker long_task_tracker(time_source_, task, &task_annotator_, selected_now.Now());
      // The task priority mapping may give values outside the task priorities; they are
      // clamped to the nearest one.
      const int32_t priority = chosen->task_priority < 0   ? 0
                               : chosen->task_priority > 2 ? 2
                                                           : chosen->task_priority;
      // For example, a mapped priority of 5 runs as 2, and -1 runs as 0.
      TaskPriorityScope priority_scope(static_cast<TaskPriority>(priority));
      // The run-task slice: the task's own fields, the queue's trace hook (it writes its own
      // typed fields), then the task source's block.
      const uint8_t run_mask = lumetra::CategoryMask(lumetra::kCategoryToplevel);
      // With the category off the lambda is never passed on, so the queue's hook is not called, as
      // the all-categories-off test checks.
      if (run_mask) {
        auto run_fields = [&](lumetra::EventContext& context) {
          task_annotator_.WriteRunTaskFields(context, task);
          if (!chosen->trace_logger.is_null())
            chosen->trace_logger.Run(context, task);
          task_source_->AddTaskTraceDetails(context, *chosen);
        };
        lumetra::TrackEventDataSource::TraceEventWith(run_mask, lumetra::kCategoryToplevel,
                                                      "ThreadControllerImpl::RunTask",
                                                      lumetra::kSliceBegin, run_fields);
      }
      task_annotator_.RunTask(task);
      if (run_mask) {
        lumetra::TrackEventDataSource::TraceEvent(run_mask, lumetra::kCategoryToplevel, nullptr,
                                                  lumetra::kSliceEnd);
      }
    }
    chosen.reset();
    CachedNow after_now(time_source_);
    task_source_->FinishTask(after_now);
    RestartHangWatchScope(true);
    if (work_id_)
      work_id_->IncrementWorkId();
    run_level_tracker_.OnWorkEnded(&after_now, depth);
    // The reading is kept for the next selection whenever the batch is time-limited, where the end
    // check needs it; otherwise only if after_now holds a reading.
    has_recent_time = time_limited || after_now.has_value();
    if (has_recent_time)
      recent_time = after_now.Now();
    // Read before tasks are re-allowed. A Quit from inside the task ends the batch after that
    // task, leaving the rest queued.
    const bool quit = quit_pending_;
    if (timeline_mask) {
      lumetra::TrackEventDataSource::TraceEvent(timeline_mask,
                                                lumetra::kCategoryDisabledByDefaultDevtoolsTimeline,
                                                nullptr, lumetra::kSliceEnd);
    }
    task_execution_allowed_ = true;
    ++tasks_run;
    if (quit)
      break;
  }
  // A pending quit reports no wake-up, so the pump's next step is quitting rather than scheduling.
  if (quit_pending_)
    return std::nullopt;
  work_deduplicator_.OnWorkStarted();
  return task_source_->NextWakeUp(continuation, CurrentSelectionOption());
}

void ThreadControllerImpl::DoIdleWork() {
  std::optional<CachedNow> now;
  {
    lumetra::ScopedTraceEvent trace(lumetra::kCategorySequenceManager,
                                    "SequenceManager::DoIdleWork");
    // The timer is left as it is while suspended; otherwise it follows the source's need, and
    // DoWork turns it off again.
    if (!power_observer_.is_suspended()) {
      const bool want = task_source_->NeedsHighResolutionTimer();
      if (want != high_res_timer_active_) {
        high_res_timer_active_ = want;
        ActivateHighResolutionTimer(want);
      }
    }
    ReportLockContentionHistograms();
    const bool more = task_source_->OnThreadIdle();
    if (work_id_)
      work_id_->IncrementWorkId();
    // More work after idle wakes the pump, and the quit checks below wait for the next idle.
    if (more) {
      if (pump_)
        pump_->ScheduleWork();
      return;
    }
    // Idle time is not hang-watched, so the scope is closed without reopening.
    RestartHangWatchScope(false);
    now.emplace(time_source_);
    // The loop deadline is checked first; otherwise only a running loop that asked to quit when
    // idle quits.
    if (!quit_runloop_after_.is_max() && now->Now() >= quit_runloop_after_) {
      Quit();
    } else if (active_run_loop_count() > 0 && ShouldQuitWhenIdle()) {
      Quit();
    }
  }
  // The early return above is the only path that skips emplace, so now is engaged here.
  run_level_tracker_.OnIdle(&*now);
}

void ThreadControllerImpl::BeforeWait() {
  // Native work must be followed by a DoWork before the pump waits; only DoWork clears this flag.
  CHECK(!native_work_pending_do_work_);
  RestartHangWatchScope(false);
  if (work_id_)
    work_id_->IncrementWorkId();
  CachedNow now(time_source_);
  run_level_tracker_.OnIdle(&now);
}

void ThreadControllerImpl::BeginNativeWork() {
  native_work_pending_do_work_ = true;
  // With the switch on and tasks disallowed in a native nested loop, native work marks work
  // started in the filter.
  if (g_avoid_schedule_calls_during_native_event_processing &&
      !task_execution_allowed_in_native_nested_loop_) {
    work_deduplicator_.OnWorkStarted();
  }
}

int32_t ThreadControllerImpl::RunDepth() {
  return static_cast<int32_t>(run_level_tracker_.num_run_levels());
}

// OnBeginWorkItem and OnEndWorkItem bracket a pump's own work items the same way DoWorkImpl
// brackets a task: a new hang-watch scope, a new work id, and tracker start and end.
void ThreadControllerImpl::OnBeginWorkItem() {
  CachedNow now(time_source_);
  RestartHangWatchScope(true);
  if (work_id_)
    work_id_->IncrementWorkId();
  run_level_tracker_.OnWorkStarted(&now);
  task_source_->WorkStarted();
}

void ThreadControllerImpl::OnEndWorkItem(int32_t run_depth) {
  CachedNow now(time_source_);
  RestartHangWatchScope(true);
  if (work_id_)
    work_id_->IncrementWorkId();
  run_level_tracker_.OnWorkEnded(&now, run_depth);
}

void ThreadControllerImpl::Run(bool application_tasks_allowed, TimeDelta timeout) {
  // Synchronous runs are allowed from the first run level and turned off only when the run levels
  // return to zero below.
  task_source_->AllowSynchronousRuns(true);
  CachedNow now(time_source_);
  // For example, a 50 ms timeout at now = 1 s gives a deadline of 1.05 s. The outer loop's
  // deadline is saved and restored, so a nested Run does not change it for the outer loop.
  const TimeTicks deadline = timeout.is_max() ? TimeTicks::Max() : now.Now() + timeout;
  const TimeTicks saved_quit_after = quit_runloop_after_;
  quit_runloop_after_ = deadline;
  run_level_tracker_.OnRunLoopStarted(RunLevelState::kSelectingTask, &now);
  // A quit left from an outer loop must not end this one at once; it is cleared again on exit so
  // the outer loop keeps running.
  quit_pending_ = false;
  RestartHangWatchScope(true);
  CHECK(pump_);
  // Tasks are allowed only while a loop that permits them runs inside a task that disallowed them,
  // and are switched back off for the rest of that task.
  if (application_tasks_allowed && !task_execution_allowed_) {
    task_execution_allowed_ = true;
    pump_->Run(this);
    task_execution_allowed_ = false;
  } else {
    pump_->Run(this);
  }
  run_level_tracker_.OnRunLoopEnded();
  quit_pending_ = false;
  // A scope is reopened only if this Run returned into an outer loop.
  RestartHangWatchScope(IsNestedOnCurrentThread());
  if (work_id_)
    work_id_->IncrementWorkId();
  if (run_level_tracker_.num_run_levels() == 0)
    task_source_->AllowSynchronousRuns(false);
  quit_runloop_after_ = saved_quit_after;
}

void ThreadControllerImpl::Quit() {
  // DoWorkImpl checks this flag after each task, so a Quit from inside a task ends the batch
  // there.
  quit_pending_ = true;
  if (pump_)
    pump_->Quit();
}

bool ThreadControllerImpl::ShouldQuitRunLoopWhenIdle() {
  // Outside any run loop there is nothing to quit.
  if (run_level_tracker_.num_run_levels() == 0)
    return false;
  return active_run_loop_count() > 0 && ShouldQuitWhenIdle();
}

void ThreadControllerImpl::SetTaskExecutionAllowedInNativeNestedLoop(bool allowed) {
  // Allowing tasks requests work through the filter; disallowing marks work started. If the pump
  // does not handle the nested native loop itself, allowing tasks schedules work directly.
  if (allowed)
    (void)work_deduplicator_.OnWorkRequested();
  else
    work_deduplicator_.OnWorkStarted();
  const bool handled = pump_ && pump_->HandleNestedNativeLoop(allowed);
  if (allowed && !handled && pump_)
    pump_->ScheduleWork();
  task_execution_allowed_in_native_nested_loop_ = allowed;
  // Both flags follow allowed; BeginNativeWork consults the native-loop one.
  task_execution_allowed_ = allowed;
}

bool ThreadControllerImpl::IsTaskExecutionAllowed() const {
  return task_execution_allowed_;
}

void ThreadControllerImpl::SetNestingObserver(RunLoopNestingObserver* observer) {
  nesting_observer_ = observer;
  // A manager attached without a pump has no run-loop delegate on its thread.
  if (GetRunLoopDelegateForCurrentThread())
    AddNestingObserverOnCurrentThread(this);
}

void ThreadControllerImpl::ClearNestingObserver() {
  nesting_observer_ = nullptr;
  if (GetRunLoopDelegateForCurrentThread())
    RemoveNestingObserverOnCurrentThread(this);
}

void ThreadControllerImpl::OnBeginNestedRunLoop() {
  if (nesting_observer_)
    nesting_observer_->NestedLoopStarted();
}

void ThreadControllerImpl::OnExitNestedRunLoop() {
  if (nesting_observer_)
    nesting_observer_->NestedLoopEnded();
}

}  // namespace base::sequence_manager::internal
