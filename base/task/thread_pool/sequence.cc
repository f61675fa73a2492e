/*
 * Implements Sequence, a task source that holds an immediate FIFO queue and a delayed min-heap
 * ordered by latest run time. Push calls add tasks under the caller's transaction and refresh the
 * ready times that make up the sort key. When an empty sequence with no worker gets work, the push
 * also takes a reference on the runner. A worker then calls WillRunTask, TakeTask and
 * DidProcessTask, and DidProcessTask or Clear drops the runner reference. Methods given a null
 * Transaction pointer lock the sequence themselves.
 */
#include "base/task/thread_pool/sequence.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/bind.h"
#include "base/check.h"
#include "base/task/single_thread_task_runner.h"

namespace base {
namespace internal {
namespace {

// Whether `a` belongs nearer the top of the delayed heap than `b`.
bool DelayedBefore(const Task& a, const Task& b) {
  // Earlier latest run time comes first; ties go to the lower sequence number.
  const TimeTicks ta = a.latest_run_time(), tb = b.latest_run_time();
  if (ta != tb)
    return ta < tb;
  return a.sequence_num < b.sequence_num;
}

struct DelayedHeapCompare {
  // The arguments are reversed because the std heap functions keep the greatest element on top;
  // reversing them puts the earliest task on top.
  bool operator()(const Task& a, const Task& b) const { return DelayedBefore(b, a); }
};

// Destroys the removed tasks: immediate ones front to back, then delayed ones top by top.
void DestroyQueuedTasks(std::vector<Task> immediate, std::vector<Task> delayed) {
  // Resetting the closure destroys its bound state right away.
  for (Task& task : immediate)
    task.task = OnceClosure();
  while (!delayed.empty()) {
    std::pop_heap(delayed.begin(), delayed.end(), DelayedHeapCompare());
    delayed.pop_back();
  }
}

class OptionalLock {
 public:
  // Locks only when the caller holds no transaction, and the lock lasts as long as this object.
  OptionalLock(TaskSource::Transaction* transaction, TaskSource* source)
      : owned_(transaction ? std::nullopt
                           : std::optional<TaskSource::Transaction>(std::in_place, source)) {}

 private:
  std::optional<TaskSource::Transaction> owned_;
};

}  // namespace

Sequence::Sequence(const TaskTraits& traits, TaskRunner* task_runner,
                   TaskSourceExecutionMode execution_mode, int32_t posting_priority)
    : TaskSource(traits, execution_mode, posting_priority),
      token_(SequenceToken::Create()),
      task_runner_(task_runner) {}

Sequence::~Sequence() = default;

void Sequence::PushImmediateTask(Transaction*, Task task) {
  CHECK(!task.task.is_null());
  // Measured before the push: an empty sequence with no worker will need queuing, so it keeps its
  // runner alive until that work is done or cleared.
  const bool should_be_queued = IsEmpty() && !has_worker_;
  const bool was_empty = queue_.empty();
  queue_.push_back(std::move(task));
  // The immediate ready time depends only on the front task, which changes only when the queue was
  // empty.
  if (was_empty)
    UpdateReadyTimes();
  if (should_be_queued && task_runner_ && !holds_runner_reference_) {
    task_runner_->AddRef();
    holds_runner_reference_ = true;
  }
}

void Sequence::PushDelayedTask(Transaction*, Task task) {
  CHECK(!task.task.is_null());
  const bool should_be_queued = IsEmpty() && !has_worker_;
  delayed_.push_back(std::move(task));
  std::push_heap(delayed_.begin(), delayed_.end(), DelayedHeapCompare());
  // Always refreshed, because the pushed task may be the new heap top.
  UpdateReadyTimes();
  if (should_be_queued && task_runner_ && !holds_runner_reference_) {
    task_runner_->AddRef();
    holds_runner_reference_ = true;
  }
}

void Sequence::UpdateReadyTimes() {
  if (queue_.empty()) {
    CHECK(!delayed_.empty());
    // With no immediate task, the delayed top sets both times.
    ready_time_ = delayed_.front().latest_run_time();
    earliest_ready_time_ = delayed_.front().earliest_run_time();
    return;
  }
  // Example: a front task queued at t=5 and a delayed top due by t=3 give a ready time of 3. The
  // earliest ready time is reset because an immediate task can run now.
  ready_time_ = queue_.front().queue_time;
  if (!delayed_.empty())
    ready_time_ = std::min(ready_time_, delayed_.front().latest_run_time());
  earliest_ready_time_ = TimeTicks();
}

ExecutionEnvironment Sequence::GetExecutionEnvironment() {
  ExecutionEnvironment environment{token_, &sequence_local_storage_, nullptr, nullptr};
  if (execution_mode() == TaskSourceExecutionMode::kSingleThread)
    environment.single_thread_task_runner = static_cast<SingleThreadTaskRunner*>(task_runner_);
  else
    environment.sequenced_task_runner = static_cast<SequencedTaskRunner*>(task_runner_);
  // A parallel sequence has no sequenced runner of its own to hand out.
  if (execution_mode() == TaskSourceExecutionMode::kParallel)
    environment.sequenced_task_runner = nullptr;
  return environment;
}

TaskSourceSortKey Sequence::GetSortKey() const {
  // The key always reports zero workers.
  return {GetEffectivePriority(), 0, ready_time_};
}

bool Sequence::OnBecomeReady() {
  // Only the call that flips the flag from false returns true.
  return !is_immediate_.exchange(true);
}

RunStatus Sequence::WillRunTask() {
  has_worker_ = true;
  // Marks this run as taken and reports that the sequence has no room for another worker.
  return RunStatus::kAllowedSaturated;
}

Task Sequence::PopDelayedTop() {
  std::pop_heap(delayed_.begin(), delayed_.end(), DelayedHeapCompare());
  Task task = std::move(delayed_.back());
  delayed_.pop_back();
  return task;
}

Task Sequence::TakeEarliestTask() {
  CHECK(!IsEmpty());
  if (queue_.empty())
    return PopDelayedTop();
  // Ties go to the immediate task: a delayed top due at t=4 beats a task queued at 5, but not one
  // queued at 4.
  if (!delayed_.empty() && delayed_.front().latest_run_time() < queue_.front().queue_time)
    return PopDelayedTop();
  Task task = std::move(queue_.front());
  queue_.pop_front();
  return task;
}

Task Sequence::TakeTask(Transaction* transaction) {
  OptionalLock lock(transaction, this);
  Task task = TakeEarliestTask();
  // UpdateReadyTimes needs at least one task left, so an empty sequence keeps its old times.
  if (!IsEmpty())
    UpdateReadyTimes();
  return task;
}

bool Sequence::DidProcessTask(Transaction* transaction) {
  OptionalLock lock(transaction, this);
  has_worker_ = false;
  // Clearing is_immediate_ lets a later push make the sequence ready again; returning false tells
  // the caller not to re-enqueue it.
  if (IsEmpty()) {
    is_immediate_.store(false);
    ReleaseTaskRunner();
    return false;
  }
  return true;
}

bool Sequence::WillReEnqueue(TimeTicks now, Transaction* transaction) {
  OptionalLock lock(transaction, this);
  const bool ready = HasReadyTasks(now);
  // Not ready means a later OnBecomeReady call will return true again.
  if (!ready)
    is_immediate_.store(false);
  return ready;
}

std::optional<Task> Sequence::Clear(Transaction* transaction) {
  OptionalLock lock(transaction, this);
  // While a worker runs, the runner is kept; DidProcessTask releases it once it finds the sequence
  // empty.
  if (!IsEmpty() && !has_worker_)
    ReleaseTaskRunner();
  std::vector<Task> immediate;
  immediate.reserve(queue_.size());
  while (!queue_.empty()) {
    immediate.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  std::vector<Task> delayed = std::move(delayed_);
  delayed_.clear();
  // The tasks are destroyed only when the caller runs the returned closure, not during this call.
  return Task(Location("Clear", "../../base/task/thread_pool/sequence", 318),
              BindOnce(&DestroyQueuedTasks, std::move(immediate), std::move(delayed)), TimeTicks(),
              TimeDelta(), TimeDelta(), static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)));
}

void Sequence::ReleaseTaskRunner() {
  if (!holds_runner_reference_)
    return;
  holds_runner_reference_ = false;
  // Callers hold a reference to this sequence, so the runner going away cannot take it along.
  task_runner_->Release();
}

bool Sequence::IsEmptyForTesting() {
  // Takes the lock itself because the test has no transaction of its own.
  Transaction transaction(this);
  return IsEmpty();
}

}  // namespace internal
}  // namespace base
