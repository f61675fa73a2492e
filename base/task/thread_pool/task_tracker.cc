/*
 * Admits, numbers, registers and runs every thread-pool task while keeping shutdown ordered. One
 * atomic word holds the shutdown state: bit 0 is "shutdown started", and each blocking item (a
 * registered block-shutdown source or a running skip-on-shutdown task) adds 2. StartShutdown sets
 * the bit. The last blocking item to leave after that signals shutdown_event_, and
 * CompleteShutdown waits on that event. A second counter of registered sources drives the flush
 * waits and callbacks. RunAndPopNextTask picks, by shutdown behaviour, whether the next task runs
 * or the source is cleared, then installs the task's scopes and records a trace slice around the
 * run.
 */
#include "base/task/thread_pool/task_tracker.h"

#include <optional>
#include <utility>

#include "base/bind.h"
#include "base/check.h"
#include "base/logging.h"
#include "base/sequence_token.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/running_task_priority.h"
#include "tracing/client/trace_site_fields.h"
#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base {
namespace internal {
namespace {

constexpr int32_t kShutdownHasStartedMask = 1;
constexpr int32_t kBlockingItemIncrement = 2;

// Keeps the marker alive on the caller's stack so that the three run functions stay apart.
__attribute__((noinline)) void KeepMarker(const volatile int* marker) {
  __asm__ volatile("" : : "r"(marker) : "memory");
}

}  // namespace

TaskTracker::TaskTracker() : shutdown_state_(std::make_unique<std::atomic<int32_t>>(0)) {}

TaskTracker::~TaskTracker() = default;

bool TaskTracker::IncrementBlockingItems() {
  // Returns whether the started bit was already set, so a caller that raced with StartShutdown can
  // undo the increment. Example: with state 1, the add returns 1 and the state becomes 3.
  const int32_t before = shutdown_state_->fetch_add(kBlockingItemIncrement);
  return (before & kShutdownHasStartedMask) != 0;
}

void TaskTracker::DecrementBlockingItems() {
  // Only the item that turns state 3 (started, one item) into 1 signals. Example: one skip task
  // runs (state 2), then shutdown starts (state 3); when the task ends, fetch_sub returns 3 and
  // the event is signalled. Before shutdown starts, no decrement can match 3 because bit 0 is
  // clear.
  const int32_t before = shutdown_state_->fetch_sub(kBlockingItemIncrement);
  if (before != (kShutdownHasStartedMask | kBlockingItemIncrement))
    return;
  AutoLock lock(shutdown_lock_);
  CHECK(shutdown_event_);
  shutdown_event_->Signal();
}

bool TaskTracker::WillPostTask(Task& task, TaskShutdownBehavior shutdown_behavior) {
  // Every task gets a number, including one refused below.
  task.sequence_num = next_sequence_num_.fetch_add(1, std::memory_order_relaxed);
  if (IsShutdownStarted()) {
    // Once shutdown has started, only an immediate block-shutdown task posted outside a
    // continue-on-shutdown task gets through.
    if (shutdown_behavior != TaskShutdownBehavior::kBlockShutdown ||
        !task.delayed_run_time.is_null() || IsDroppingBlockShutdownTasksOnThread()) {
      return false;
    }
    // Orders this post after a concurrent holder of the lock (the shutdown starter).
    AutoLock lock(shutdown_lock_);
  }
  // The annotator fills in the queueing context (IPC context, backtrace of the running task) on
  // the view, and WriteAnnotationsBack copies it into `task`.
  AnnotatorTaskView view(task);
  annotator_.WillQueueTask("ThreadPool_PostTask", *view);
  view.WriteAnnotationsBack();
  return true;
}

bool TaskTracker::WillPostTaskNow(const Task& task, TaskPriority priority) const {
  if (!task.delayed_run_time.is_null() && IsShutdownStarted())
    return false;
  // Priority 0 in the low seven bits is best effort; the upper bit is a flag, so it is masked off
  // before the compare.
  if (log_best_effort_tasks_.load(std::memory_order_relaxed) &&
      (static_cast<int32_t>(priority) & 0x7F) == 0 && ShouldCreateLogMessage(LOGGING_INFO)) {
    LogMessage("base/task/thread_pool/task_tracker", 335, LOGGING_INFO).stream()
        << task.posted_from.ToString();
  }
  return true;
}

AdmittedTaskSource TaskTracker::RegisterTaskSource(ScopedRefPtr<TaskSource> source) {
  // A block-shutdown source always counts as a blocking item, even during shutdown. If shutdown
  // had started, taking the lock waits for any StartShutdown still inside it, so shutdown_event_
  // is in place before this source can later signal it.
  if (source->shutdown_behavior() == TaskShutdownBehavior::kBlockShutdown) {
    if (IncrementBlockingItems())
      AutoLock lock(shutdown_lock_);
  } else if (IsShutdownStarted()) {
    return AdmittedTaskSource();
  }
  // Counts every admitted source for the flush waits, whatever its behaviour.
  num_incomplete_task_sources_.fetch_add(1);
  return AdmittedTaskSource(std::move(source), this);
}

ScopedRefPtr<TaskSource> TaskTracker::UnregisterTaskSource(ScopedRefPtr<TaskSource> source) {
  if (source->shutdown_behavior() == TaskShutdownBehavior::kBlockShutdown)
    DecrementBlockingItems();
  // fetch_sub returns the old count, so 1 means this was the last registered source.
  if (num_incomplete_task_sources_.fetch_sub(1) == 1) {
    {
      AutoLock lock(flush_lock_);
      flush_cv_.Broadcast();
    }
    // Callbacks run after the broadcast and outside its lock.
    RunFlushCallbacks();
  }
  return source;
}

void TaskTracker::RunFlushCallbacks() {
  std::vector<OnceClosure> callbacks;
  {
    // Swaps the list out under the lock and runs it after release, so a callback may take
    // flush_lock_ again (for example through FlushAsyncForTesting). Callbacks queued during the
    // run wait for the next time the count reaches zero.
    AutoLock lock(flush_lock_);
    callbacks.swap(flush_callbacks_);
  }
  for (OnceClosure& callback : callbacks)
    std::move(callback).Run();
}

bool TaskTracker::CanRunPriority(int32_t priority) const {
  switch (static_cast<CanRunPolicy>(can_run_policy_.load(std::memory_order_relaxed))) {
    case CanRunPolicy::kAll:
      return true;
    case CanRunPolicy::kForegroundOnly:
      // Priority 0 (best effort) is refused; anything above it runs.
      return priority > 0;
    case CanRunPolicy::kNone:
      return false;
  }
  // A stored value outside the three policies runs nothing.
  return false;
}

void TaskTracker::SetCanRunPolicy(CanRunPolicy policy) {
  can_run_policy_.store(static_cast<int32_t>(policy), std::memory_order_relaxed);
}

bool TaskTracker::IsShutdownStarted() const {
  return (shutdown_state_->load() & kShutdownHasStartedMask) != 0;
}

bool TaskTracker::IsShutdownComplete() const {
  AutoLock lock(shutdown_lock_);
  // False before StartShutdown, because the event does not exist until then.
  return shutdown_event_ && shutdown_event_->IsSignaled();
}

void TaskTracker::StartShutdown() {
  AutoLock lock(shutdown_lock_);
  // A repeat call keeps the first event, so waiters and signallers all share one event.
  if (shutdown_event_)
    return;  // Started before.
  shutdown_event_ = std::make_unique<WaitableEvent>();
  // The event is created before the bit is set, so any thread that sees the bit finds the event.
  const int32_t before = shutdown_state_->fetch_or(kShutdownHasStartedMask);
  if (before == 0)
    shutdown_event_->Signal();  // Nothing blocks shutdown.
}

void TaskTracker::CompleteShutdown() {
  StartShutdown();
  WaitableEvent* event;
  {
    // The pointer is read under the lock and the wait happens without it, since
    // DecrementBlockingItems must take shutdown_lock_ to signal; waiting with the lock held would
    // never end. StartShutdown never replaces the event, so the pointer stays valid.
    AutoLock lock(shutdown_lock_);
    event = shutdown_event_.get();
  }
  event->Wait();
}

void TaskTracker::FlushForTesting() {
  AutoLock lock(flush_lock_);
  // The loop re-checks after each wake, so spurious wakeups and broadcasts for other waiters are
  // harmless.
  while (num_incomplete_task_sources_.load() != 0)
    flush_cv_.Wait();
}

void TaskTracker::FlushAsyncForTesting(OnceClosure callback) {
  {
    AutoLock lock(flush_lock_);
    // The check and the push share the lock with RunFlushCallbacks's swap, so a callback queued
    // here is not lost when the last source leaves.
    if (num_incomplete_task_sources_.load() != 0) {
      flush_callbacks_.push_back(std::move(callback));
      return;
    }
  }
  std::move(callback).Run();
}

AdmittedTaskSource TaskTracker::RunAndPopNextTask(AdmittedTaskSource source) {
  const TaskShutdownBehavior behavior = source->shutdown_behavior();
  bool can_run;
  switch (behavior) {
    case TaskShutdownBehavior::kContinueOnShutdown:
      // Continue-on-shutdown tasks are never waited for, so once shutdown starts they just stop
      // being started.
      can_run = !IsShutdownStarted();
      break;
    case TaskShutdownBehavior::kBlockShutdown:
      can_run = true;
      break;
    case TaskShutdownBehavior::kSkipOnShutdown:
      // A skip task runs as a blocking item, so shutdown waits for it to return. If shutdown
      // already started, the item is given back at once and the task is not run.
      if (IncrementBlockingItems()) {
        DecrementBlockingItems();
        can_run = false;
      } else {
        can_run = true;
      }
      break;
    default:
      ImmediateCrash();
  }

  std::optional<Task> task;
  TaskTraits traits;
  int32_t effective_priority;
  {
    TaskSource::Transaction transaction(source.get());
    // A source that may not run is cleared. The Task that Clear returns, if any, still goes
    // through the run path below.
    if (can_run)
      task.emplace(source->TakeTask(&transaction));
    else
      task = source->Clear(&transaction);
    // Traits and effective priority are read inside the transaction, so they match the task just
    // taken.
    traits = source->traits();
    effective_priority = source->GetEffectivePriority();
  }

  if (task) {
    if (!task->delayed_run_time.is_null() && IsShutdownStarted()) {
      // A delayed task that comes due during shutdown is destroyed, not run.
      task->task = BindOnce([](OnceClosure) {}, std::move(task->task));
    }
    RunTaskWithShutdownBehavior(*task, source.get(), traits, effective_priority);
  }

  // Gives back the item taken above; when shutdown started meanwhile, this may be the one that
  // signals.
  if (can_run && behavior == TaskShutdownBehavior::kSkipOnShutdown)
    DecrementBlockingItems();

  // DidProcessTask tells whether the source still has work and must be re-enqueued; if not, the
  // empty result drops the registration.
  if (source->DidProcessTask(nullptr))
    return source;
  return AdmittedTaskSource();
}

void TaskTracker::RunTaskWithShutdownBehavior(Task& task, TaskSource* source,
                                              const TaskTraits& traits,
                                              int32_t effective_priority) {
  const ExecutionEnvironment environment = source->GetExecutionEnvironment();
  const bool continue_on_shutdown =
      traits.shutdown_behavior == TaskShutdownBehavior::kContinueOnShutdown;
  // While a continue-on-shutdown task runs, block-shutdown posts from this thread are refused
  // during shutdown (see WillPostTask), since shutdown will not wait for this task.
  if (continue_on_shutdown)
    BeginDroppingBlockShutdownTasksOnThread();
  {
    const bool single_thread = source->execution_mode() == TaskSourceExecutionMode::kSingleThread;
    TaskScope task_scope(environment.token, single_thread, single_thread);
    TaskPriorityScope priority_scope(traits.priority);
    ScopedRunningTaskPriority running_priority(effective_priority);
    std::optional<SequenceLocalValues> local_values;
    SequenceLocalValues* values = environment.sequence_local_storage;
    // A source with no sequence-local storage gets a fresh, per-task storage that ends with this
    // block.
    if (!values)
      values = &local_values.emplace();
    SequenceLocalValuesScope values_scope(values);
    std::optional<SequencedTaskRunner::CurrentDefaultHandle> sequenced_handle;
    std::optional<SingleThreadTaskRunner::CurrentDefaultHandle> single_thread_handle;
    // At most one default-runner handle is installed: the sequenced one wins when both are set.
    if (environment.sequenced_task_runner) {
      sequenced_handle.emplace(
          ScopedRefPtr<SequencedTaskRunner>(environment.sequenced_task_runner));
    } else if (environment.single_thread_task_runner) {
      single_thread_handle.emplace(
          ScopedRefPtr<SingleThreadTaskRunner>(environment.single_thread_task_runner));
    }

    const RunTaskDetails details{environment.token, traits, source->execution_mode()};
    // Dispatch goes through one function per behaviour, so the behaviour is visible as a distinct
    // frame on the stack.
    switch (traits.shutdown_behavior) {
      case TaskShutdownBehavior::kContinueOnShutdown:
        RunContinueOnShutdown(task, details);
        break;
      case TaskShutdownBehavior::kSkipOnShutdown:
        RunSkipOnShutdown(task, details);
        break;
      case TaskShutdownBehavior::kBlockShutdown:
        RunBlockShutdown(task, details);
        break;
    }
    // The closure goes while the task's scopes are still in force.
    task.task = OnceClosure();
  }
  if (continue_on_shutdown)
    EndDroppingBlockShutdownTasksOnThread();
}

// The three Run* functions differ only in their marker value. That difference, together with
// noinline, keeps them from being folded into one function.
__attribute__((noinline)) void TaskTracker::RunContinueOnShutdown(Task& task,
                                                                  const RunTaskDetails& details) {
  const volatile int marker = 666;
  KeepMarker(&marker);
  RunTaskBody(task, details);
}

__attribute__((noinline)) void TaskTracker::RunSkipOnShutdown(Task& task,
                                                              const RunTaskDetails& details) {
  const volatile int marker = 674;
  KeepMarker(&marker);
  RunTaskBody(task, details);
}

__attribute__((noinline)) void TaskTracker::RunBlockShutdown(Task& task,
                                                             const RunTaskDetails& details) {
  const volatile int marker = 682;
  KeepMarker(&marker);
  RunTaskBody(task, details);
}

void TaskTracker::RunTaskBody(Task& task, const RunTaskDetails& details) {
  // The run-task slice: the task's own fields (location, delay, the post's flow, IPC hash),
  // then the pool's block: the sequence's flow, which links the tasks of one sequence, and the
  // task's scheduling details.
  // The annotator runs the task as a PendingTask; the view takes the closure, which the run
  // consumes.
  AnnotatorTaskView view(task, AnnotatorTaskView::Closure::kTake);
  // The mask is read once, so the slice's begin and end stay paired even if tracing categories
  // change while the task runs.
  const uint8_t mask = lumetra::CategoryMask(lumetra::kCategoryToplevel);
  if (mask) {
    auto run_fields = [&](lumetra::EventContext& context) {
      annotator_.WriteRunTaskFields(context, *view);
      const bool has_token = details.token.IsValid();
      if (has_token && lumetra::CategoryMask(lumetra::kCategorySchedulerFlow))
        lumetra::WriteFlowStep(context, SequenceFlowId(details.token));
      if (lumetra::CategoryMask(lumetra::kCategoryScheduler)) {
        lumetra::ProtoMessage* pool_task = context.event()->BeginNestedMessage(1029);
        // Bit 7 of the priority and of the shutdown behaviour are flags, not values.
        pool_task->AppendVarInt(1, (static_cast<uint64_t>(details.traits.priority) & 0x7F) + 1);
        pool_task->AppendVarInt(2, static_cast<uint64_t>(details.execution_mode) + 1);
        pool_task->AppendVarInt(
            4, (static_cast<uint64_t>(details.traits.shutdown_behavior) & 0x7F) + 1);
        // The token comes last (field 3 after field 4), and only when it is valid.
        if (has_token) {
          pool_task->AppendVarInt(
              3, static_cast<uint64_t>(static_cast<int64_t>(details.token.ToInternalValue())));
        }
      }
    };
    lumetra::TrackEventDataSource::TraceEventWith(
        mask, lumetra::kCategoryToplevel, "ThreadPool_RunTask", lumetra::kSliceBegin, run_fields);
  }
  // Runs the task between the slice's begin and end, so the slice covers exactly the run.
  annotator_.RunTask(*view);
  if (mask) {
    lumetra::TrackEventDataSource::TraceEvent(mask, lumetra::kCategoryToplevel, nullptr,
                                              lumetra::kSliceEnd);
  }
}

uint64_t TaskTracker::SequenceFlowId(SequenceToken token) const {
  // The token sign-extended, so every task of one sequence shares the id.
  return reinterpret_cast<uintptr_t>(this) ^
         static_cast<uint64_t>(static_cast<int64_t>(token.ToInternalValue()));
}

}  // namespace internal
}  // namespace base
