// RunLoop: runs the current thread's task loop until told to quit, possibly nested inside a
// task that itself runs in an outer loop. Each thread that can run loops has one
// RunLoopDelegate (its thread controller), which actually runs the tasks and keeps the stack
// of running loops and the nesting observers; RunLoop decides when a run starts and ends,
// whether application tasks may run in a nested run, and how a quit from any thread reaches
// the right loop.
//
//   RunLoop run_loop;
//   runner->PostTask(FROM_HERE, BindOnce(&RunLoop::Quit, Unretained(&run_loop)));
//   run_loop.Run();
//
// Thread-safety: a RunLoop belongs to the thread that made it; only Quit and QuitWhenIdle may
// be called from other threads (they post themselves to the loop's thread).

#ifndef BASE_MESSAGE_LOOP_RUN_LOOP_H_
#define BASE_MESSAGE_LOOP_RUN_LOOP_H_

#include <stdint.h>

#include <vector>

#include "base/callback.h"
#include "base/location.h"
#include "base/observer_list.h"
#include "base/scoped_refptr.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/time.h"
#include "base/weak_ptr.h"

namespace base {

class RunLoop;

// Told when a nested run loop starts and ends on the thread.
class NestingObserver {
 public:
  virtual ~NestingObserver() = default;
  virtual void OnBeginNestedRunLoop() = 0;
  virtual void OnExitNestedRunLoop() = 0;
};

// What runs the tasks of a thread's run loops; one per thread.
class RunLoopDelegate {
 public:
  RunLoopDelegate();
  RunLoopDelegate(const RunLoopDelegate&) = delete;
  RunLoopDelegate& operator=(const RunLoopDelegate&) = delete;
  // Unregisters a bound delegate from its thread.
  virtual ~RunLoopDelegate();

  // Runs tasks (application tasks only when allowed) until Quit.
  virtual void Run(bool application_tasks_allowed, TimeDelta timeout) = 0;
  // Makes the innermost Run return.
  virtual void Quit() = 0;
  // Makes sure the delegate looks for work soon (a nested loop starts).
  virtual void EnsureWorkScheduled() = 0;

  // Whether the innermost running loop asked to quit when idle; ends the process when no loop
  // runs.
  bool ShouldQuitWhenIdle();

  bool bound() const { return bound_; }
  size_t active_run_loop_count() const { return active_run_loops_.size(); }

 private:
  friend class RunLoop;
  friend void RegisterDelegateForCurrentThread(RunLoopDelegate* delegate);
  friend void AddNestingObserverOnCurrentThread(NestingObserver* observer);
  friend void RemoveNestingObserverOnCurrentThread(NestingObserver* observer);
  friend bool IsNestedOnCurrentThread();

  std::vector<RunLoop*> active_run_loops_;
  ObserverList<NestingObserver> nesting_observers_;
  bool bound_ = false;
};

// Makes `delegate` the calling thread's run-loop delegate (its thread controller binding).
void RegisterDelegateForCurrentThread(RunLoopDelegate* delegate);
// The calling thread's delegate, or null.
RunLoopDelegate* GetRunLoopDelegateForCurrentThread();
// Whether more than one loop runs on the calling thread.
bool IsNestedOnCurrentThread();
void AddNestingObserverOnCurrentThread(NestingObserver* observer);
void RemoveNestingObserverOnCurrentThread(NestingObserver* observer);

class RunLoop {
 public:
  enum class Type : int32_t {
    kDefault = 0,
    kNestableTasksAllowed = 1,  // A nested run of this loop runs application tasks.
  };

  // Ends the process on a thread without a current default single-thread runner.
  explicit RunLoop(Type type = Type::kDefault);
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

  // Runs until Quit (or QuitWhenIdle and idle). Returns at once when Quit came first.
  void Run(const Location& location = Location::Current());
  // Any thread. Quits the loop; an outer loop quits once the loops nested in it have ended.
  void Quit();
  // Any thread. Quits the loop the next time it finds no work.
  void QuitWhenIdle();

  bool running() const { return running_; }
  Type type() const { return type_; }

 private:
  friend class RunLoopDelegate;

  bool BeforeRun();
  void AfterRun();

  RunLoopDelegate* const delegate_;
  const Type type_;
  bool quit_called_ = false;
  bool running_ = false;
  bool quit_when_idle_called_ = false;
  bool quit_when_idle_ = false;
  const ScopedRefPtr<SingleThreadTaskRunner> origin_task_runner_;
  WeakPtrFactory<RunLoop> weak_factory_{this};
};

// A timeout for the run loops of the calling thread, for the scope's life: a loop that runs
// longer quits and `on_timeout` runs with the loop's location. Nothing in the program installs
// one; tests do.
class ScopedRunLoopTimeout {
 public:
  ScopedRunLoopTimeout(TimeDelta timeout, RepeatingCallback<void(const Location&)> on_timeout);
  ScopedRunLoopTimeout(const ScopedRunLoopTimeout&) = delete;
  ScopedRunLoopTimeout& operator=(const ScopedRunLoopTimeout&) = delete;
  ~ScopedRunLoopTimeout();

  TimeDelta timeout() const { return timeout_; }
  const RepeatingCallback<void(const Location&)>& on_timeout() const { return on_timeout_; }

 private:
  const TimeDelta timeout_;
  const RepeatingCallback<void(const Location&)> on_timeout_;
  ScopedRunLoopTimeout* const previous_;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_RUN_LOOP_H_
