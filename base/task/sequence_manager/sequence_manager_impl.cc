/*
 * Implements the sequence manager behind the thread controller, which it registers itself with as
 * the task source. SelectNextTask reloads queues, moves due delayed tasks in, lets the selector
 * choose, and pushes the task on running_tasks; FinishTask later pops it, and nested run loops
 * grow and shrink that stack. Non-nestable tasks met inside a nested loop are parked in
 * deferred_tasks and requeued when the depth returns to zero. Unregistered queues stay alive in
 * queues_to_delete until a task finishes at depth zero. NextWakeUp and SetNextWakeUp turn delayed
 * work into pump wake-ups, and idle time drives memory reclaim, idle callbacks and an optional
 * simulated clock.
 */
#include "base/task/sequence_manager/sequence_manager_impl.h"

#include <utility>

#include "base/bind.h"
#include "base/check.h"
#include "base/json/values.h"
#include "base/message_loop/current_thread.h"
#include "base/message_loop/message_pump.h"
#include "base/rand_util.h"
#include "base/strings/string_printf.h"
#include "base/task/common/execution_fence_registry.h"
#include "base/task/sequence_manager/thread_controller_impl.h"
#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base::sequence_manager {

ValueDict TimeDomain::AsValue() const {
  ValueDict dict;
  dict.Set("name", GetName());
  return dict;
}

std::unique_ptr<SequenceManager> CreateSequenceManagerOnCurrentThreadWithPump(
    std::unique_ptr<MessagePump> pump, SequenceManagerSettings settings) {
  // The manager is built unbound and then attached, so both factories share one construction path.
  std::unique_ptr<internal::SequenceManagerImpl> manager =
      internal::SequenceManagerImpl::CreateDetached(std::move(settings));
  manager->AttachToMessagePump(std::move(pump));
  return manager;
}

std::unique_ptr<SequenceManager> CreateUnboundSequenceManager(SequenceManagerSettings settings) {
  return internal::SequenceManagerImpl::CreateDetached(std::move(settings));
}

namespace internal {

namespace {

// Memory of cancelled tasks is reclaimed at most this often.
constexpr TimeDelta kReclaimMemoryInterval = TimeDelta::FromMicroseconds(30000000);
// A task longer than this (at depth 0, timed) is reported as a long task.
constexpr int64_t kLongTaskTraceEventThresholdUs = 50000;
// With sampling enabled, about 1 task in 1,000 records thread time as well as wall time.
constexpr double kThreadTimeSamplingProbability = 0.001;
// Process-wide switch that makes every task write its async stack into the crash key; nothing
// in the program turns it on.
bool g_async_stacks_enabled = false;

// Set only when a manager is bound to a pump; a manager attached without a pump leaves it null.
thread_local SequenceManagerImpl* g_current_manager = nullptr;

// Writes "0x<hex>" right-aligned ending at `end` and returns where it starts.
char* WriteHexBackwards(char* end, uint64_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char* p = end;
  do {
    *--p = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  *--p = 'x';
  *--p = '0';
  return p;
}

}  // namespace

SequenceManagerImpl::RunningTask::RunningTask(PendingTask task_in, TaskQueueImpl* queue,
                                              bool records_wall, bool records_thread,
                                              QueuePriority priority_in)
    : task(std::move(task_in)),
      task_queue(queue),
      queue_name_number(static_cast<int32_t>(queue->GetQueueName())),
      task_timing(records_wall, records_thread),
      priority(priority_in),
      task_type(task.task_type) {}

// Only the waking wake-up queue is given the manager; the non-waking one gets the binding alone.
SequenceManagerImpl::MainThreadOnly::MainThreadOnly(SequenceManagerImpl* manager,
                                                    const ScopedRefPtr<ThreadBinding>& binding,
                                                    const SequenceManagerSettings& settings)
    : selector(binding, settings.priority_count),
      default_clock(settings.clock),
      wake_up_queue(std::make_unique<DefaultWakeUpQueue>(binding, manager)),
      non_waking_wake_up_queue(std::make_unique<NonWakingWakeUpQueue>(binding)) {}

SequenceManagerImpl::MainThreadOnly::~MainThreadOnly() = default;

std::unique_ptr<SequenceManagerImpl> SequenceManagerImpl::CreateDetached(
    SequenceManagerSettings settings) {
  std::unique_ptr<ThreadController> controller = ThreadControllerImpl::CreateUnbound(settings);
  return std::make_unique<SequenceManagerImpl>(std::move(controller), std::move(settings));
}

SequenceManagerImpl::SequenceManagerImpl(std::unique_ptr<ThreadController> controller,
                                         SequenceManagerSettings settings)
    : thread_binding_(controller->thread_binding()),
      controller_(std::move(controller)),
      settings_(std::move(settings)),
      stamp_queue_time_(settings_.stamp_queue_time),
      main_thread_(this, thread_binding_, settings_),
      clock_(settings_.clock) {
  // The creation event starts the flow that later trace events, such as the selection snapshot,
  // step through.
  lumetra::TraceInstantWithFlow(lumetra::kCategoryDisabledByDefaultSequenceManager,
                                "SequenceManager:created", lumetra::SequenceManagerFlowId(this),
                                lumetra::FlowDirection::kStep);
  main_thread_.selector.SetObserver(this);
  // The first reclaim can be flagged no sooner than one interval after construction.
  main_thread_.next_reclaim_time = clock_->NowTicks() + kReclaimMemoryInterval;
  controller_->SetTaskSource(this);
  if (settings_.register_with_execution_fences)
    ExecutionFenceRegistry::Add(this);
}

// Teardown order: queues are removed from the selector before they are unregistered, observers are
// told before the thread-local pointer is cleared, and weak pointers are invalidated before the
// remaining task containers are dropped.
SequenceManagerImpl::~SequenceManagerImpl() {
  lumetra::TraceInstantWithFlow(lumetra::kCategoryDisabledByDefaultSequenceManager,
                                "SequenceManager:deleted", lumetra::SequenceManagerFlowId(this),
                                lumetra::FlowDirection::kEnd);
  if (settings_.register_with_execution_fences)
    ExecutionFenceRegistry::Remove(this);
  // Unregistering a queue may destroy tasks that touch the set; walk a copy.
  std::vector<TaskQueueImpl*> queues(main_thread_.active_queues.begin(),
                                     main_thread_.active_queues.end());
  for (TaskQueueImpl* queue : queues) {
    main_thread_.selector.RemoveQueue(queue);
    queue->UnregisterTaskQueue();
  }
  main_thread_.active_queues.clear();
  main_thread_.selector.SetObserver(nullptr);
  if (main_thread_.nesting_hook_registered)
    controller_->ClearNestingObserver();
  for (DestructionObserver& observer : main_thread_.destruction_observers)
    observer.WillDestroyCurrentMessageLoop();
  // Clears the thread's current manager only if this manager was the one installed by
  // CompleteInitializationOnBoundThread.
  if (controller_->GetBoundMessagePump() && g_current_manager == this) {
    g_current_manager = nullptr;
    base::internal::SetCurrentThreadSequenceManager(nullptr, nullptr, MessagePumpType::kDefault);
  }
  weak_factory_.InvalidateWeakPtrs();
  main_thread_.idle_callbacks.clear();
  main_thread_.running_tasks.clear();
  main_thread_.queues_to_delete.clear();
  main_thread_.deferred_tasks.clear();
}

SequenceManagerImpl* SequenceManagerImpl::CurrentForThread() {
  return g_current_manager;
}

void SequenceManagerImpl::AttachToCurrentThread() {
  thread_binding_->BindToCurrentThread();
  CompleteInitializationOnBoundThread();
}

void SequenceManagerImpl::AttachToMessagePump(std::unique_ptr<MessagePump> pump) {
  controller_->BindToCurrentThread(std::move(pump));
  CompleteInitializationOnBoundThread();
}

// Shared by both attach paths. The nesting observer is always registered here, so the destructor
// knows to clear it.
void SequenceManagerImpl::CompleteInitializationOnBoundThread() {
  controller_->SetNestingObserver(this);
  main_thread_.nesting_hook_registered = true;
  // Without a pump, as after AttachToCurrentThread, the thread-local current manager is not set.
  if (MessagePump* pump = controller_->GetBoundMessagePump()) {
    g_current_manager = this;
    base::internal::SetCurrentThreadSequenceManager(this, pump, settings_.pump_type);
  }
}

MessagePump* SequenceManagerImpl::GetBoundPump() const {
  return controller_->GetBoundMessagePump();
}

void SequenceManagerImpl::SetManagerObserver(SequenceManagerObserver* observer) {
  main_thread_.observer = observer;
}

void SequenceManagerImpl::AddTimingObserver(TaskTimingObserver* observer) {
  main_thread_.timing_observers.AddObserver(observer);
}

void SequenceManagerImpl::RemoveTimingObserver(TaskTimingObserver* observer) {
  main_thread_.timing_observers.RemoveObserver(observer);
}

void SequenceManagerImpl::AddTaskRunObserver(TaskObserver* observer) {
  main_thread_.run_observers.AddObserver(observer);
}

void SequenceManagerImpl::RemoveTaskRunObserver(TaskObserver* observer) {
  main_thread_.run_observers.RemoveObserver(observer);
}

void SequenceManagerImpl::AddDestructionObserver(DestructionObserver* observer) {
  main_thread_.destruction_observers.AddObserver(observer);
}

void SequenceManagerImpl::RemoveDestructionObserver(DestructionObserver* observer) {
  main_thread_.destruction_observers.RemoveObserver(observer);
}

void SequenceManagerImpl::AddIdleCallback(OnceClosure callback) {
  main_thread_.idle_callbacks.push_back(std::move(callback));
}

void SequenceManagerImpl::SetTimeDomain(TimeDomain* time_domain) {
  // The domain is told first. The controller and the manager then switch clocks together, so
  // NowTicks and the controller's timing read the same simulated time.
  time_domain->AttachedToManager(this);
  controller_->SetTickClock(time_domain);
  clock_ = time_domain;
  main_thread_.time_domain = time_domain;
}

void SequenceManagerImpl::ClearTimeDomain() {
  controller_->SetTickClock(main_thread_.default_clock);
  clock_ = main_thread_.default_clock;
  main_thread_.time_domain = nullptr;
}

const TickClock* SequenceManagerImpl::GetClock() const {
  return clock_;
}

TimeTicks SequenceManagerImpl::NowTicks() const {
  return clock_->NowTicks();
}

std::optional<WakeUp> SequenceManagerImpl::GetNextDelayedWakeUp() const {
  return main_thread_.wake_up_queue->GetNextDelayedWakeUp();
}

void SequenceManagerImpl::SetDefaultRunnerFromQueue(TaskQueueImpl* queue) {
  InstallDefaultTaskRunner(queue->GetDefaultTaskRunner(), queue->GetQueuePriority());
}

void SequenceManagerImpl::InstallDefaultTaskRunner(ScopedRefPtr<SingleThreadTaskRunner> runner,
                                                   QueuePriority) {
  controller_->SetDefaultTaskRunner(std::move(runner));
}

// Returns whatever the controller holds, which InstallDefaultTaskRunner set.
ScopedRefPtr<SingleThreadTaskRunner> SequenceManagerImpl::DefaultTaskRunner() {
  return controller_->GetDefaultTaskRunner();
}

// Reads and clears the flag in one call. Example: with no monitored task run, two calls give true,
// true; after one runs, the next call gives false and the one after that gives true.
bool SequenceManagerImpl::TakeQuiescenceBit() {
  const bool ran = main_thread_.monitored_queue_ran_task;
  main_thread_.monitored_queue_ran_task = false;
  return !ran;
}

void SequenceManagerImpl::SetTasksPerWorkBatch(int32_t tasks) {
  controller_->SetWorkBatchSize(tasks);
}

void SequenceManagerImpl::EnableAsyncStackCrashKey(const char* async_stack_key) {
  main_thread_.async_stack_key = AllocateCrashKey(async_stack_key, 64);
}

uint8_t SequenceManagerImpl::PriorityCount() const {
  return settings_.priority_count;
}

// Keeps only the queues whose task-priority mapping yields 0. With DefaultPriorityMapping, which
// always returns 5, the result is empty.
std::vector<TaskQueueImpl*> SequenceManagerImpl::GetLowestPriorityQueues() {
  std::vector<TaskQueueImpl*> result;
  for (TaskQueueImpl* queue : main_thread_.active_queues) {
    if (settings_.task_priority_mapping(queue->GetQueuePriority()) == 0)
      result.push_back(queue);
  }
  return result;
}

// Non-waking queues get the non-waking wake-up queue, so their delayed tasks never make NextWakeUp
// schedule a pump wake-up. Every new queue enters the selector at the settings' default priority.
TaskQueueHandle SequenceManagerImpl::NewTaskQueue(const TaskQueueOptions& options) {
  WakeUpQueue* wake_up_queue = options.non_waking ? main_thread_.non_waking_wake_up_queue.get()
                                                  : main_thread_.wake_up_queue.get();
  auto queue = std::make_unique<TaskQueueImpl>(this, wake_up_queue, options);
  main_thread_.active_queues.insert(queue.get());
  main_thread_.selector.AddQueue(queue.get(), settings_.default_priority);
  return TaskQueueHandle(std::move(queue));
}

// The queue is parked in queues_to_delete rather than freed, because running_tasks may still hold
// a raw pointer to it. FinishTask clears the map only at nesting depth 0.
void SequenceManagerImpl::UnregisterTaskQueue(std::unique_ptr<TaskQueueImpl> queue) {
  TaskQueueImpl* raw = queue.get();
  // The mask is read once, so the begin and end events are either both written or both skipped.
  const uint8_t mask = lumetra::CategoryMask(lumetra::kCategorySequenceManager);
  if (mask) {
    const char* name = raw->GetName();
    lumetra::TrackEventDataSource::TraceEventWith(
        mask, lumetra::kCategorySequenceManager, "SequenceManagerImpl::UnregisterTaskQueue",
        lumetra::kSliceBegin, [name](lumetra::EventContext& context) {
          lumetra::AddStringAnnotation(context, "queue_name", name ? name : "NULL");
        });
  }
  main_thread_.selector.RemoveQueue(raw);
  raw->UnregisterTaskQueue();
  main_thread_.active_queues.erase(raw);
  main_thread_.queues_to_delete[raw] = std::move(queue);
  if (mask) {
    lumetra::TrackEventDataSource::TraceEvent(mask, lumetra::kCategorySequenceManager, nullptr,
                                              lumetra::kSliceEnd);
  }
}

// The callback is run later by ReloadEmptyWorkQueues, through the flags collection.
base::internal::CallbackFlag SequenceManagerImpl::CreateReloadFlag(TaskQueueImpl* queue) {
  return reload_flags_.AddFlag(BindRepeating(&TaskQueueImpl::ReloadImmediateWorkQueue, queue));
}

// Called at the start of SelectNextTask, NextWakeUp and IsIdle, so each of them sees tasks posted
// since the last reload.
void SequenceManagerImpl::ReloadEmptyWorkQueues() {
  work_tracker_.OnReloadStarting();
  reload_flags_.RunActiveCallbacks();
}

void SequenceManagerImpl::WillQueueTask(PendingTask* task) {
  controller_->WillQueueTask(task);
}

void SequenceManagerImpl::ScheduleWork() {
  controller_->ScheduleWork();
}

// With a time domain, no leeway is applied, and the task keeps the leeway it already has.
void SequenceManagerImpl::ApplyPumpLeeway(PendingTask* task) {
  if (!main_thread_.time_domain)
    task->leeway = GetTaskLeewayForCurrentThread();
}

void SequenceManagerImpl::AllowSynchronousRuns(bool allowed) {
  work_tracker_.SetSyncWorkAllowed(allowed);
}

void SequenceManagerImpl::WorkStarted() {
  work_tracker_.OnWorkStarted();
}

void SequenceManagerImpl::WorkAvailable() {
  work_tracker_.OnWorkStarted();
}

// Work is scheduled only when the re-enabled queue has a ready task and no fence blocks it, which
// avoids a pointless pump wake-up.
void SequenceManagerImpl::QueueEnabled(TaskQueueImpl* queue) {
  if (queue->HasReadyTask() && !queue->BlockedByFence())
    ScheduleWork();
}

// Timing is recorded if the queue asks for it, or if timing observers exist and no nested loop is
// running.
bool SequenceManagerImpl::RecordsTiming(TaskQueueImpl* queue) const {
  return queue->RequiresTaskTiming() ||
         (main_thread_.nesting_depth == 0 && !main_thread_.timing_observers.empty());
}

std::optional<ChosenTask> SequenceManagerImpl::SelectNextTask(CachedNow& lazy_now,
                                                              SelectionOption option) {
  lumetra::ScopedTraceEvent trace(lumetra::kCategoryDisabledByDefaultSequenceManager,
                                  "SequenceManagerImpl::SelectNextTask");
  ReloadEmptyWorkQueues();
  {
    lumetra::ScopedTraceEvent move_trace(lumetra::kCategoryDisabledByDefaultSequenceManager,
                                         "SequenceManagerImpl::MoveReadyDelayedTasksToWorkQueues");
    // Delayed tasks made ready in one pass all share this single enqueue order, across both
    // wake-up queues.
    const EnqueueOrder order = NextEnqueueOrder();
    main_thread_.wake_up_queue->MoveReadyDelayedTasksToWorkQueues(&lazy_now, order);
    main_thread_.non_waking_wake_up_queue->MoveReadyDelayedTasksToWorkQueues(&lazy_now, order);
  }
  // `has_value` is checked so this test never forces a clock read of its own; the reclaim itself
  // waits for OnThreadIdle.
  if (lazy_now.has_value() && lazy_now.Now() >= main_thread_.next_reclaim_time)
    main_thread_.reclaim_pending = true;
  for (;;) {
    WorkQueue* work_queue = main_thread_.selector.ChooseWorkQueue(option);
    EmitSelectionSnapshot(work_queue);
    if (!work_queue)
      return std::nullopt;
    // If cancelled tasks were removed from the front, the selector is asked again, because this
    // queue may now be empty or lose its place.
    if (work_queue->RemoveCancelledTasks(/*whole_queue=*/false))
      continue;
    TaskQueueImpl* queue = work_queue->task_queue();
    // Inside a nested loop, a non-nestable task is taken out and parked, and selection continues.
    // NestedLoopEnded puts it back.
    if (!work_queue->GetFrontTask()->nestable && main_thread_.nesting_depth > 0) {
      main_thread_.deferred_tasks.push_back(
          {work_queue->TakeTaskFromWorkQueue(), queue, work_queue->queue_type()});
      continue;
    }
    const bool records_wall = RecordsTiming(queue);
    const bool records_thread = records_wall && CpuHasInvariantTsc() &&
                                settings_.sample_thread_time &&
                                ShouldSampleOnThisThread(kThreadTimeSamplingProbability);
    main_thread_.running_tasks.emplace_back(work_queue->TakeTaskFromWorkQueue(), queue,
                                            records_wall, records_thread,
                                            queue->GetQueuePriority());
    RunningTask& top = main_thread_.running_tasks.back();
    NotifyWillProcessTaskObservers(top, &lazy_now);
    // A task that declines to run is still returned, with its body replaced by DoNothing. That way
    // FinishTask still pops its running_tasks entry and the observer calls stay paired.
    if (!top.task.WillRunTask())
      top.task.task = base::DoNothing();
    work_tracker_.AssertHasWork();
    return ChosenTask{&top.task, queue->task_execution_trace_logger(), top.priority,
                      settings_.task_priority_mapping(top.priority), top.queue_name_number};
  }
}

// The crash-key value is "0x<posted_from pc> 0x<first backtrace entry>". It is built right to left
// from the end of async_stack_text, so no allocation or formatting call is made on the task path.
void SequenceManagerImpl::WriteAsyncStackCrashKey(const PendingTask& task) {
  if (!g_async_stacks_enabled || !main_thread_.async_stack_key)
    return;
  char* const end = main_thread_.async_stack_text + sizeof(main_thread_.async_stack_text);
  char* p = WriteHexBackwards(end, reinterpret_cast<uintptr_t>(task.task_backtrace[0]));
  *--p = ' ';
  p = WriteHexBackwards(p, reinterpret_cast<uintptr_t>(task.posted_from.program_counter()));
  SetCrashKeyValue(main_thread_.async_stack_key, std::string_view(p, end - p));
}

void SequenceManagerImpl::NotifyWillProcessTaskObservers(RunningTask& running,
                                                         CachedNow* lazy_now) {
  lumetra::ScopedTraceEvent trace(lumetra::kCategoryDisabledByDefaultSequenceManager,
                                  "SequenceManagerImpl::NotifyWillProcessTaskObservers");
  WriteAsyncStackCrashKey(running.task);
  TaskQueueImpl* queue = running.task_queue;
  // Set even for queues that do not notify observers, so the quiescence bit reflects every task of
  // a monitored queue.
  if (queue->monitors_quiescence())
    main_thread_.monitored_queue_ran_task = true;
  const bool record = RecordsTiming(queue);
  // The start is marked before the check below, so the timing has a start even when observers are
  // skipped.
  if (record)
    running.task_timing.MarkStart(lazy_now);
  if (!queue->notifies_task_observers())
    return;
  const bool was_held_back = queue->WasBlockedOrLowPriority(running.task.enqueue_order);
  {
    lumetra::ScopedTraceEvent step(lumetra::kCategoryDisabledByDefaultSequenceManager,
                                   "SequenceManager.WillProcessTaskObservers");
    for (TaskObserver& observer : main_thread_.run_observers)
      observer.WillProcessTask(running.task, was_held_back);
  }
  {
    lumetra::ScopedTraceEvent step(lumetra::kCategoryDisabledByDefaultSequenceManager,
                                   "SequenceManager.QueueNotifyWillProcessTask");
    queue->NotifyWillProcessTask(running.task, was_held_back);
  }
  if (!record)
    return;
  // Timing observers hear only about tasks at depth 0. Per-queue OnTaskStarted is called at any
  // depth.
  if (main_thread_.nesting_depth == 0) {
    lumetra::ScopedTraceEvent step(lumetra::kCategoryDisabledByDefaultSequenceManager,
                                   "SequenceManager.WillProcessTaskTimeObservers");
    for (TaskTimingObserver& observer : main_thread_.timing_observers)
      observer.WillProcessTask(running.task_timing.start_time);
  }
  lumetra::ScopedTraceEvent step(lumetra::kCategoryDisabledByDefaultSequenceManager,
                                 "SequenceManager.QueueOnTaskStarted");
  queue->OnTaskStarted(running.task, running.task_timing);
}

// Must follow a SelectNextTask that returned a task. The running_tasks entry is popped only after
// the DidProcess observers have seen it.
void SequenceManagerImpl::FinishTask(CachedNow& lazy_now) {
  work_tracker_.AssertHasWork();
  CHECK(!main_thread_.running_tasks.empty());
  NotifyDidProcessTaskObservers(main_thread_.running_tasks.back(), &lazy_now);
  main_thread_.running_tasks.pop_back();
  // Deleted queues are freed only when no outer task can still be running one of their tasks.
  if (main_thread_.nesting_depth == 0)
    main_thread_.queues_to_delete.clear();
}

void SequenceManagerImpl::NotifyDidProcessTaskObservers(RunningTask& running, CachedNow* lazy_now) {
  lumetra::ScopedTraceEvent trace(lumetra::kCategoryDisabledByDefaultSequenceManager,
                                  "SequenceManagerImpl::NotifyDidProcessTaskObservers");
  TaskQueueImpl* queue = running.task_queue;
  if (!queue->notifies_task_observers())
    return;
  TaskRunTiming& timing = running.task_timing;
  {
    lumetra::ScopedTraceEvent step(lumetra::kCategoryDisabledByDefaultSequenceManager,
                                   "SequenceManager.QueueOnTaskCompleted");
    if (timing.has_wall_time)
      queue->OnTaskCompleted(running.task, &timing, lazy_now);
  }
  const bool record = RecordsTiming(queue);
  if (record && timing.state != TaskRunTiming::State::kNotStarted)
    timing.MarkEnd(lazy_now);
  if (timing.state != TaskRunTiming::State::kNotStarted && timing.has_wall_time &&
      main_thread_.nesting_depth == 0) {
    lumetra::ScopedTraceEvent step(lumetra::kCategoryDisabledByDefaultSequenceManager,
                                   "SequenceManager.DidProcessTaskTimeObservers");
    for (TaskTimingObserver& observer : main_thread_.timing_observers)
      observer.DidProcessTask(timing.start_time, timing.end_time);
  }
  {
    lumetra::ScopedTraceEvent step(lumetra::kCategoryDisabledByDefaultSequenceManager,
                                   "SequenceManager.DidProcessTaskObservers");
    for (TaskObserver& observer : main_thread_.run_observers)
      observer.DidProcessTask(running.task);
  }
  {
    lumetra::ScopedTraceEvent step(lumetra::kCategoryDisabledByDefaultSequenceManager,
                                   "SequenceManager.QueueNotifyDidProcessTask");
    queue->NotifyDidProcessTask(running.task);
  }
  // Long tasks are reported only for timed, depth-0 tasks longer than 50,000 µs. Example: a 60 ms
  // task is traced with duration 0.06 (seconds).
  if (timing.has_wall_time && record && main_thread_.nesting_depth == 0 &&
      timing.wall_duration().InMicroseconds() > kLongTaskTraceEventThresholdUs &&
      lumetra::IsCategoryEnabled(lumetra::kCategorySchedulerLongTasks)) {
    lumetra::TraceEventWithDouble(lumetra::kCategorySchedulerLongTasks, "LongTask",
                                  lumetra::kInstant, "duration",
                                  timing.wall_duration().InSecondsF());
  }
}

// Past-due or current wake-ups become WakeUp{}, the same value NextWakeUp uses for pending work.
// With a time domain, a future wake-up gives no pump timer; OnThreadIdle hands the next wake-up to
// the domain instead.
std::optional<WakeUp> SequenceManagerImpl::AdjustWakeUp(std::optional<WakeUp> wake_up,
                                                        CachedNow* lazy_now) {
  if (!wake_up)
    return std::nullopt;
  if (lazy_now->Now() >= wake_up->earliest_time())
    return WakeUp{};
  if (main_thread_.time_domain)
    return std::nullopt;
  return wake_up;
}

std::optional<WakeUp> SequenceManagerImpl::NextWakeUp(CachedNow* lazy_now, SelectionOption option) {
  // Cancelled delayed tasks are dropped from the fronts first, so they cannot produce a wake-up.
  main_thread_.wake_up_queue->RemoveAllCanceledDelayedTasksFromFront(lazy_now);
  main_thread_.non_waking_wake_up_queue->RemoveAllCanceledDelayedTasksFromFront(lazy_now);
  // The selector is checked before reloading, so work that is already visible skips the reload
  // cost.
  if (main_thread_.selector.HighestPendingPriority(option))
    return WakeUp{};
  ReloadEmptyWorkQueues();
  if (main_thread_.selector.HighestPendingPriority(option))
    return WakeUp{};
  // kSkipDelayed ignores delayed work, so when nothing is pending nothing is scheduled. Only the
  // waking wake-up queue is consulted.
  if (option == SelectionOption::kSkipDelayed)
    return std::nullopt;
  return AdjustWakeUp(main_thread_.wake_up_queue->GetNextDelayedWakeUp(), lazy_now);
}

// An immediate result posts work. Anything else, including nullopt, goes to the controller as the
// next delayed wake-up.
void SequenceManagerImpl::SetNextWakeUp(CachedNow* lazy_now, std::optional<WakeUp> wake_up) {
  const std::optional<WakeUp> adjusted = AdjustWakeUp(wake_up, lazy_now);
  if (adjusted && adjusted->is_immediate()) {
    ScheduleWork();
  } else {
    controller_->SetNextDelayedDoWork(lazy_now, adjusted);
  }
}

bool SequenceManagerImpl::NeedsHighResolutionTimer() {
  return main_thread_.wake_up_queue->has_pending_high_resolution_tasks();
}

// Returns true only when the time domain produced work. In that case reclaim, idle callbacks and
// the idle notice are skipped, so the thread keeps running.
bool SequenceManagerImpl::OnThreadIdle() {
  if (main_thread_.time_domain) {
    if (main_thread_.time_domain->FastForwardToWakeUp(
            main_thread_.wake_up_queue->GetNextDelayedWakeUp(),
            controller_->ShouldQuitRunLoopWhenIdle())) {
      return true;
    }
  }
  MaybeReclaimMemory();
  // The callbacks are moved out before they run, so a callback that adds another one queues it for
  // the next idle period instead of this one.
  std::vector<OnceClosure> callbacks = std::move(main_thread_.idle_callbacks);
  main_thread_.idle_callbacks.clear();
  for (OnceClosure& callback : callbacks)
    std::move(callback).Run();
  // Idle inside a nested loop, while a task is still running, is not reported to the work tracker.
  if (main_thread_.running_tasks.empty())
    work_tracker_.OnIdle();
  return false;
}

void SequenceManagerImpl::MaybeReclaimMemory() {
  if (!main_thread_.reclaim_pending)
    return;
  lumetra::ScopedTraceEvent trace(lumetra::kCategorySequenceManager,
                                  "SequenceManagerImpl::MaybeReclaimMemory");
  ReclaimMemory();
  // The next interval is measured from the end of the reclaim, not from the moment it was flagged.
  main_thread_.next_reclaim_time = NowTicks() + kReclaimMemoryInterval;
  main_thread_.reclaim_pending = false;
}

void SequenceManagerImpl::ReclaimMemory() {
  CachedNow lazy_now(clock_);
  auto& queues = main_thread_.active_queues;
  for (auto it = queues.begin(); it != queues.end();) {
    TaskQueueImpl* queue = *it++;
    thread_binding_->CheckValidSequence();
    queue->ReclaimMemory(lazy_now.Now());
    if (WorkQueue* delayed = queue->delayed_work_queue()) {
      delayed->RemoveCancelledTasks(/*whole_queue=*/false);
      queue->immediate_work_queue()->RemoveCancelledTasks(/*whole_queue=*/false);
    }
  }
}

// Reloads and strips cancelled tasks first, so a queue holding only cancelled tasks counts as
// idle.
bool SequenceManagerImpl::IsIdle() {
  ReloadEmptyWorkQueues();
  for (TaskQueueImpl* queue : main_thread_.active_queues) {
    queue->delayed_work_queue()->RemoveCancelledTasks(/*whole_queue=*/false);
    queue->immediate_work_queue()->RemoveCancelledTasks(/*whole_queue=*/false);
  }
  return !main_thread_.selector.HighestPendingPriority(SelectionOption::kDefault);
}

size_t SequenceManagerImpl::GetPendingTaskCount() const {
  size_t count = 0;
  for (TaskQueueImpl* queue : main_thread_.active_queues)
    count += queue->GetPendingTaskCount();
  return count;
}

void SequenceManagerImpl::NestedLoopStarted() {
  ++main_thread_.nesting_depth;
  if (main_thread_.observer)
    main_thread_.observer->NestedLoopStarted();
}

void SequenceManagerImpl::NestedLoopEnded() {
  // Deferred tasks are requeued only after the outermost nested loop ends, when depth returns to
  // 0.
  --main_thread_.nesting_depth;
  if (main_thread_.nesting_depth == 0) {
    CachedNow lazy_now(clock_);
    // Newest first, so the oldest deferred task ends up in front.
    while (!main_thread_.deferred_tasks.empty()) {
      TaskQueueImpl::DeferredTask deferred = std::move(main_thread_.deferred_tasks.back());
      main_thread_.deferred_tasks.pop_back();
      // Only tasks that already carried a queue time are restamped, to the time they are requeued.
      if (!deferred.task.queue_time.is_null())
        deferred.task.queue_time = lazy_now.Now();
      deferred.task_queue->RequeueDeferredNonNestableTask(std::move(deferred));
    }
  }
  if (main_thread_.observer)
    main_thread_.observer->NestedLoopEnded();
}

}  // namespace internal
}  // namespace base::sequence_manager
