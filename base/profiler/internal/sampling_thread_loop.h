// The sampling thread's run loop: a named thread that runs posted tasks in the order of their
// run times, read from a tick clock. The task-scheduling library's Thread sits above this
// library, so the sampling profiler runs this small loop on a SimpleThread instead.
//
// Thread-safety: the runner may be posted to from any thread; Start, Stop and the destructor
// belong to the owner; StopSoon may also be called on the thread itself.

#ifndef BASE_PROFILER_INTERNAL_SAMPLING_THREAD_LOOP_H_
#define BASE_PROFILER_INTERNAL_SAMPLING_THREAD_LOOP_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/simple_thread.h"
#include "base/time/tick_clock.h"

namespace base::profiler_internal {

// The loop's queue: tasks by (run time, posting order).
class SamplingLoopTaskRunner : public SingleThreadTaskRunner {
 public:
  explicit SamplingLoopTaskRunner(const TickClock* clock);

  bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) override;
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  TimeDelta delay) override;
  bool RunsTasksInCurrentSequence() const override;

  // Runs tasks on the calling thread until Quit; then refuses posts and drops what is queued.
  void Run();
  // Makes Run return after the task it runs now.
  void Quit();
  // Makes the loop read the clock again (after a test moved it).
  void Wake() { wake_.Signal(); }

 private:
  ~SamplingLoopTaskRunner() override;

  const TickClock* const clock_;
  Lock lock_;
  std::map<std::pair<TimeTicks, uint64_t>, OnceClosure> queue_;
  uint64_t next_sequence_ = 0;
  bool quit_ = false;
  bool accepting_ = true;
  std::atomic<PlatformThreadId> thread_id_{0};
  WaitableEvent wake_{WaitableEvent::ResetPolicy::kAutomatic};
};

class SamplingThreadLoop : public SimpleThread {
 public:
  SamplingThreadLoop(const std::string& name, const TickClock* clock);
  ~SamplingThreadLoop() override;

  // Starts the thread; its runner takes posts from now on.
  void StartLoop();
  // The loop leaves after its current task; returns at once.
  void StopSoon() { runner_->Quit(); }
  // StopSoon, then waits for the thread to end.
  void Stop();

  ScopedRefPtr<SingleThreadTaskRunner> task_runner() const { return runner_; }
  SamplingLoopTaskRunner* loop_runner() const { return runner_.get(); }

 private:
  void Run() override;

  const ScopedRefPtr<SamplingLoopTaskRunner> runner_;
};

}  // namespace base::profiler_internal

#endif  // BASE_PROFILER_INTERNAL_SAMPLING_THREAD_LOOP_H_
