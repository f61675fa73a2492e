/*
 * Runs delayed tasks on one thread: SamplingThreadLoop's thread body calls
 * SamplingLoopTaskRunner::Run, which takes the earliest due task from a time-ordered map under
 * lock_, runs it outside the lock, and otherwise sleeps on wake_ until the next run time or a
 * post. Quit ends the loop; after that, posts are refused and pending tasks are dropped.
 */
#include "base/profiler/internal/sampling_thread_loop.h"

#include <vector>

namespace base::profiler_internal {

SamplingLoopTaskRunner::SamplingLoopTaskRunner(const TickClock* clock) : clock_(clock) {}

SamplingLoopTaskRunner::~SamplingLoopTaskRunner() = default;

bool SamplingLoopTaskRunner::PostDelayedTask(const Location&, OnceClosure task, TimeDelta delay) {
  {
    AutoLock hold(lock_);
    if (accepting_) {
      // A negative delay runs as soon as possible, like a zero one.
      const TimeTicks run_time = clock_->NowTicks() + (delay.is_negative() ? TimeDelta() : delay);
      // The sequence number keeps tasks with the same run time in posting order and their keys
      // distinct.
      queue_.emplace(std::make_pair(run_time, next_sequence_++), std::move(task));
      wake_.Signal();
      return true;
    }
  }
  return false;  // The refused task is destroyed outside the lock.
}

bool SamplingLoopTaskRunner::PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                                        TimeDelta delay) {
  return PostDelayedTask(from_here, std::move(task), delay);
}

bool SamplingLoopTaskRunner::RunsTasksInCurrentSequence() const {
  const PlatformThreadId id = thread_id_.load();
  // thread_id_ stays 0 until Run starts, so no thread counts as the sequence before then.
  return id != 0 && PlatformThread::CurrentId() == id;
}

void SamplingLoopTaskRunner::Quit() {
  AutoLock hold(lock_);
  quit_ = true;
  wake_.Signal();
}

void SamplingLoopTaskRunner::Run() {
  thread_id_ = PlatformThread::CurrentId();
  SingleThreadTaskRunner::CurrentDefaultHandle handle{ScopedRefPtr<SingleThreadTaskRunner>(this)};
  while (true) {
    OnceClosure task;
    TimeDelta wait = TimeDelta::Max();
    {
      AutoLock hold(lock_);
      if (quit_)
        break;
      if (!queue_.empty()) {
        const TimeTicks now = clock_->NowTicks();
        auto first = queue_.begin();
        if (first->first.first <= now) {
          task = std::move(first->second);
          queue_.erase(first);
        } else {
          wait = first->first.first - now;
        }
      }
    }
    if (task) {
      // Run outside the lock so the task can post further tasks without deadlock.
      std::move(task).Run();
      continue;
    }
    if (wait == TimeDelta::Max())
      wake_.Wait();
    else
      wake_.TimedWait(wait);
  }
  std::map<std::pair<TimeTicks, uint64_t>, OnceClosure> dropped;
  {
    AutoLock hold(lock_);
    accepting_ = false;
    // Pending tasks are moved out under the lock and destroyed with dropped after the lock is
    // released.
    dropped.swap(queue_);
  }
}

SamplingThreadLoop::SamplingThreadLoop(const std::string& name, const TickClock* clock)
    : SimpleThread(name), runner_(MakeRefCounted<SamplingLoopTaskRunner>(clock)) {}

SamplingThreadLoop::~SamplingThreadLoop() {
  if (HasBeenStarted() && !HasBeenJoined())
    Stop();
}

void SamplingThreadLoop::StartLoop() {
  Start();
}

void SamplingThreadLoop::Stop() {
  StopSoon();
  if (HasBeenStarted() && !HasBeenJoined())
    Join();
}

void SamplingThreadLoop::Run() {
  runner_->Run();
}

}  // namespace base::profiler_internal
