/*
 * Lets several workers run one repeating closure at once as a single task source. state_ packs a
 * canceled bit (bit 0) with the worker count above it, so counts move in steps of 2 and are read
 * with a shift. WillRunTask admits a worker while the count is below the capped concurrency, and
 * DidProcessTask removes it and wakes a waiting CancelAndJoin. Both hold worker_lock_, so the
 * joiner's count check and its wait cannot miss a departure. With the process-wide boost on, each
 * admitted worker keeps a raisable thread-type scope, keyed by its thread id, until it leaves.
 */
#include "base/task/thread_pool/job_task_source.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/check.h"

namespace base {
namespace internal {
namespace {

std::atomic<bool> g_job_priority_boost{false};

}  // namespace

// static
void ParallelJobSource::SetPriorityBoostEnabled(bool enabled) {
  // Relaxed order is enough: the flag guards no other data.
  g_job_priority_boost.store(enabled, std::memory_order_relaxed);
}

// static
bool ParallelJobSource::IsPriorityBoostEnabled() {
  return g_job_priority_boost.load(std::memory_order_relaxed);
}

size_t ParallelJobSource::boostable_workers_for_testing() {
  AutoLock lock(worker_lock_);
  return boostable_workers_.size();
}

ParallelJobSource::ParallelJobSource(const Location& from_here, const TaskTraits& traits,
                                     RepeatingCallback<size_t(size_t)> max_concurrency,
                                     RepeatingClosure worker_task, int32_t posting_priority)
    : TaskSource(traits, TaskSourceExecutionMode::kParallel, posting_priority),
      max_concurrency_(std::move(max_concurrency)),
      primary_task_(std::move(worker_task)),
      task_template_(from_here, OnceClosure(), TimeTicks::Now(), TimeDelta()),
      ready_time_(TimeTicks::Now()) {}

ParallelJobSource::~ParallelJobSource() = default;

size_t ParallelJobSource::MaxConcurrency(size_t worker_count) const {
  // The callback's answer is capped at 32, so a request for 100 workers yields 32. Admission keeps
  // the count at most 32, so it fits the uint8_t cast.
  return std::min(max_concurrency_.Run(static_cast<uint8_t>(worker_count)), kMaxWorkers);
}

ExecutionEnvironment ParallelJobSource::GetExecutionEnvironment() {
  return {SequenceToken::Create(), nullptr, nullptr, nullptr};
}

size_t ParallelJobSource::GetRemainingConcurrency() const {
  const uint32_t state = state_.load();
  if (state & kCanceledMask)
    return 0;
  // Example: state 6 is 3 workers, not canceled; if the callback wants 5, then 2 more can join.
  const size_t workers = state >> 1;
  const size_t max = MaxConcurrency(workers);
  return max > workers ? max - workers : 0;
}

TaskSourceSortKey ParallelJobSource::GetSortKey() const {
  return {GetEffectivePriority(), static_cast<uint8_t>(worker_count()), ready_time_};
}

bool ParallelJobSource::HasReadyTasks(TimeTicks) const {
  ImmediateCrash();
}

RunStatus ParallelJobSource::WillRunTask() {
  AutoLock lock(worker_lock_);
  more_work_ = false;
  const uint32_t state = state_.load();
  if (state & kCanceledMask)
    return RunStatus::kDisallowed;
  const size_t workers = state >> 1;
  const size_t max = MaxConcurrency(workers);
  if (workers >= max)
    return RunStatus::kDisallowed;
  // Adds one worker and leaves the canceled bit untouched.
  state_.fetch_add(kWorkerIncrement);
  if (IsPriorityBoostEnabled()) {
    auto [it, inserted] = boostable_workers_.emplace(PlatformThread::CurrentId(), nullptr);
    CHECK(inserted);  // One admission per worker thread at a time.
    it->second = std::make_unique<RaisableThreadTypeScope>();
  }
  if (max != workers + 1)
    more_work_ = true;
  // With max 4, a worker admitted at count 3 fills the last slot and gets kAllowedSaturated; one
  // admitted at count 1 gets kAllowedNotSaturated.
  return max == workers + 1 ? RunStatus::kAllowedSaturated : RunStatus::kAllowedNotSaturated;
}

Task ParallelJobSource::TakeTask(Transaction*) {
  // The repeating closure is copied into a one-shot wrapper, so each taken task runs primary_task_
  // once while the source keeps its own copy.
  return Task(task_template_, BindOnce([](RepeatingClosure task) { task.Run(); }, primary_task_));
}

bool ParallelJobSource::DidProcessTask(Transaction*) {
  AutoLock lock(worker_lock_);
  const uint32_t before = state_.fetch_sub(kWorkerIncrement);
  // Ending the scope restores the worker's own type (also when the boost was turned off
  // meanwhile: the scope must end on its own thread).
  if (!boostable_workers_.empty())
    boostable_workers_.erase(PlatformThread::CurrentId());
  // Signals only when CancelAndJoin has set the flag, and clears it so that one wait gets one
  // signal.
  if (join_flag_.exchange(0))
    join_cv_.Signal();
  if (before & kCanceledMask)
    return false;
  const size_t old_workers = before >> 1;
  // Asks whether the job, with this worker gone, still wants the old count. For example, with 3
  // workers before and a callback that answers at least 3 for 2 workers, the source wants to be
  // queued again.
  const bool wants_more = MaxConcurrency(old_workers - 1) >= old_workers;
  more_work_ |= wants_more;
  return wants_more;
}

std::optional<Task> ParallelJobSource::Clear(Transaction*) {
  state_.fetch_or(kCanceledMask);
  return std::nullopt;
}

void ParallelJobSource::CancelAndJoin() {
  state_.fetch_or(kCanceledMask);
  AutoLock lock(worker_lock_);
  if (IsPriorityBoostEnabled()) {
    const ThreadType joiner = PlatformThread::GetCurrentThreadType();
    // Each worker still in the job is raised to the joiner's thread type, capped at kHighest.
    for (auto& [thread_id, scope] : boostable_workers_)
      scope->RaiseThreadType(joiner > ThreadType::kHighest ? ThreadType::kHighest : joiner);
  }
  // Wait releases worker_lock_ so that DidProcessTask can run; the loop checks the count again
  // after each wake, because other workers may still be inside.
  while (worker_count() > 0) {
    join_flag_.store(1);
    join_cv_.Wait();
  }
}

}  // namespace internal
}  // namespace base
