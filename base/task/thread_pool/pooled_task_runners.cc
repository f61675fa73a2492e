/*
 * Implements the sequenced and parallel pooled runners. Each post becomes a Task stamped with the
 * current time, and the Task is handed with a Sequence to the delegate only if that delegate is
 * still the current pool. A sequenced runner keeps one Sequence for its whole life and passes
 * itself as that sequence's runner. A parallel runner builds a new Sequence with no runner for
 * each post.
 */
#include "base/task/thread_pool/pooled_task_runners.h"

#include <utility>

#include "base/message_loop/message_pump.h"
#include "base/sequence_token.h"
#include "base/task/thread_pool/running_task_priority.h"

namespace base {
namespace internal {

// The sequence's posting priority is read once, on the thread that constructs the runner.
PooledSequencedTaskRunner::PooledSequencedTaskRunner(const TaskTraits& traits,
                                                     PooledTaskRunnerDelegate* delegate)
    : delegate_(delegate),
      sequence_(MakeRefCounted<Sequence>(traits, this, TaskSourceExecutionMode::kSequenced,
                                         GetPostingPriority())) {}

PooledSequencedTaskRunner::~PooledSequencedTaskRunner() = default;

bool PooledSequencedTaskRunner::Post(Task task) {
  // A stale or missing pool refuses the post, and the task is destroyed when it leaves this call.
  if (!PooledTaskRunnerDelegate::IsCurrentDelegate(delegate_))
    return false;
  return delegate_->PostTaskWithSequence(std::move(task), sequence_);
}

bool PooledSequencedTaskRunner::PostDelayedTask(const Location& from_here, OnceClosure task,
                                                TimeDelta delay) {
  // The delay counts from now, and the leeway comes from GetTaskLeeway.
  return Post(Task(from_here, std::move(task), TimeTicks::Now(), delay, GetTaskLeeway()));
}

bool PooledSequencedTaskRunner::PostDelayedTaskAt(const Location& from_here, OnceClosure task,
                                                  TimeTicks delayed_run_time,
                                                  DelayPolicy delay_policy) {
  // Takes an absolute run time and a delay policy instead of a relative delay.
  return Post(Task(from_here, std::move(task), TimeTicks::Now(), delayed_run_time, GetTaskLeeway(),
                   delay_policy));
}

bool PooledSequencedTaskRunner::RunsTasksInCurrentSequence() const {
  const SequenceToken token = sequence_->token();
  // An invalid token never matches, even on a thread whose own token is also invalid.
  return token.IsValid() && token == SequenceToken::GetForCurrentThread();
}

void PooledSequencedTaskRunner::UpdatePriority(TaskPriority priority) {
  delegate_->UpdatePriority(sequence_, priority);
}

PooledParallelTaskRunner::PooledParallelTaskRunner(const TaskTraits& traits,
                                                   PooledTaskRunnerDelegate* delegate)
    : traits_(traits), delegate_(delegate) {}

PooledParallelTaskRunner::~PooledParallelTaskRunner() = default;

bool PooledParallelTaskRunner::PostDelayedTask(const Location& from_here, OnceClosure task,
                                               TimeDelta delay) {
  if (!PooledTaskRunnerDelegate::IsCurrentDelegate(delegate_))
    return false;
  // Each post gets its own sequence with no runner, so posts share no ordering. The priority is
  // read at each post and the leeway is zero.
  auto sequence = MakeRefCounted<Sequence>(traits_, nullptr, TaskSourceExecutionMode::kParallel,
                                           GetPostingPriority());
  return delegate_->PostTaskWithSequence(
      Task(from_here, std::move(task), TimeTicks::Now(), delay, TimeDelta()), std::move(sequence));
}

}  // namespace internal
}  // namespace base
