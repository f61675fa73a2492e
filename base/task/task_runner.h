// TaskRunner: where posted work runs. A runner queues once-callbacks to run on its sequence
// (or thread pool), optionally after a delay. SequencedTaskRunner runs its tasks one at a time
// in posting order; a thread that runs one as its current default can be asked for it.
// Runners are reference counted and may be used from any thread.
//
//   if (SequencedTaskRunner::HasCurrentDefault())
//     SequencedTaskRunner::GetCurrentDefault()->PostTask(FROM_HERE, std::move(task));

#ifndef BASE_TASK_TASK_RUNNER_H_
#define BASE_TASK_TASK_RUNNER_H_

#include "base/callback.h"
#include "base/location.h"
#include "base/scoped_refptr.h"
#include "base/time/time.h"

namespace base {

class TaskRunner : public RefCountedThreadSafe<TaskRunner> {
 public:
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues `task` to run no earlier than `delay` from now; returns whether it was queued (a
  // task that was not queued is destroyed).
  virtual bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) = 0;
  // Whether the calling thread is running this runner's sequence now.
  virtual bool RunsTasksInCurrentSequence() const = 0;

  // PostDelayedTask without delay.
  bool PostTask(const Location& from_here, OnceClosure task) {
    return PostDelayedTask(from_here, std::move(task), TimeDelta());
  }

 protected:
  friend class RefCountedThreadSafe<TaskRunner>;
  TaskRunner() = default;
  virtual ~TaskRunner() = default;
};

class SequencedTaskRunner : public TaskRunner {
 public:
  // Whether the calling thread has a current default sequenced runner.
  static bool HasCurrentDefault();
  // The calling thread's current default runner; calling it without one ends the process.
  static ScopedRefPtr<SequencedTaskRunner> GetCurrentDefault();

  // Makes `runner` the calling thread's current default for the scope's life (the thread's
  // loop sets it while it runs the runner's tasks). Scopes nest; they end in reverse order.
  class CurrentDefaultHandle {
   public:
    explicit CurrentDefaultHandle(ScopedRefPtr<SequencedTaskRunner> runner);
    CurrentDefaultHandle(const CurrentDefaultHandle&) = delete;
    CurrentDefaultHandle& operator=(const CurrentDefaultHandle&) = delete;
    ~CurrentDefaultHandle();

   private:
    ScopedRefPtr<SequencedTaskRunner> runner_;
    SequencedTaskRunner* previous_;
  };

 protected:
  SequencedTaskRunner() = default;
  ~SequencedTaskRunner() override = default;
};

}  // namespace base

#endif  // BASE_TASK_TASK_RUNNER_H_
