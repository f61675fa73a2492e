// SingleThreadTaskRunner: a sequenced runner bound to one thread, with the thread's current
// default handle (which also makes the runner the thread's sequenced default) and the
// process-wide main-thread default.
//
//   SingleThreadTaskRunner::CurrentDefaultHandle handle(runner);
//   SingleThreadTaskRunner::GetCurrentDefault()->PostTask(FROM_HERE, std::move(task));
//
// Thread-safety: runners may be used from any thread; handles belong to the thread (or, for
// the main-thread handle, the binding code) that made them.

#ifndef BASE_TASK_SINGLE_THREAD_TASK_RUNNER_H_
#define BASE_TASK_SINGLE_THREAD_TASK_RUNNER_H_

#include "base/task/task_runner.h"

namespace base {

class SingleThreadTaskRunner : public SequencedTaskRunner {
 public:
  // Whether the calling thread is the runner's thread; by default RunsTasksInCurrentSequence.
  virtual bool BelongsToCurrentThread() const { return RunsTasksInCurrentSequence(); }

  // Whether the calling thread has a current default single-thread runner.
  static bool HasCurrentDefault();
  // The calling thread's current default; calling it without one ends the process.
  static ScopedRefPtr<SingleThreadTaskRunner> GetCurrentDefault();

  // Makes `runner` (which may be null, hiding an outer default) the thread's current
  // single-thread and sequenced default for the scope's life. Handles end in reverse order.
  class CurrentDefaultHandle {
   public:
    // Ends the process when an enclosing single-thread handle holds a runner.
    explicit CurrentDefaultHandle(ScopedRefPtr<SingleThreadTaskRunner> runner);
    struct MayAlreadyExist {};
    // Accepts (and hides) an existing default.
    CurrentDefaultHandle(ScopedRefPtr<SingleThreadTaskRunner> runner, MayAlreadyExist);
    CurrentDefaultHandle(const CurrentDefaultHandle&) = delete;
    CurrentDefaultHandle& operator=(const CurrentDefaultHandle&) = delete;
    ~CurrentDefaultHandle();

   private:
    friend class SingleThreadTaskRunner;
    ScopedRefPtr<SingleThreadTaskRunner> task_runner_;
    CurrentDefaultHandle* const previous_;
    SequencedTaskRunner::CurrentDefaultHandle sequenced_handle_;
  };

 protected:
  SingleThreadTaskRunner() = default;
  ~SingleThreadTaskRunner() override = default;
};

// Installs the process's main-thread default runner for its life. Only one may be installed
// at a time: a second ends the process.
class MainThreadDefaultHandle {
 public:
  explicit MainThreadDefaultHandle(ScopedRefPtr<SingleThreadTaskRunner> runner);
  MainThreadDefaultHandle(const MainThreadDefaultHandle&) = delete;
  MainThreadDefaultHandle& operator=(const MainThreadDefaultHandle&) = delete;
  ~MainThreadDefaultHandle();

 private:
  friend ScopedRefPtr<SingleThreadTaskRunner> GetMainThreadDefaultTaskRunner();
  friend bool HasMainThreadDefaultTaskRunner();
  ScopedRefPtr<SingleThreadTaskRunner> task_runner_;
  MainThreadDefaultHandle* const previous_;
};

// The installed main-thread default; ends the process when there is none.
ScopedRefPtr<SingleThreadTaskRunner> GetMainThreadDefaultTaskRunner();
bool HasMainThreadDefaultTaskRunner();

}  // namespace base

#endif  // BASE_TASK_SINGLE_THREAD_TASK_RUNNER_H_
