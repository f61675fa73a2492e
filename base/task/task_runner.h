// TaskRunner: where posted work runs. A runner queues once-callbacks to run on its executor
// (a thread pool, a sequence, a task queue of a thread's sequence manager), optionally after a
// delay. SequencedTaskRunner runs its tasks one at a time in posting order and adds
// non-nestable, cancelable and absolute-time posting and deletion on the sequence; a thread
// that runs one as its current default can be asked for it.
//
//   if (SequencedTaskRunner::HasCurrentDefault())
//     SequencedTaskRunner::GetCurrentDefault()->PostTask(FROM_HERE, std::move(task));
//
// Runners are reference counted and may be used from any thread; a refused post returns false
// and destroys the task. The current-default handles are per thread.

#ifndef BASE_TASK_TASK_RUNNER_H_
#define BASE_TASK_TASK_RUNNER_H_

#include "base/callback.h"
#include "base/location.h"
#include "base/scoped_refptr.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/pending_task.h"
#include "base/time/time.h"

namespace base {

class ThreadPoolInstance;

class TaskRunner {
 public:
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues `task` to run no earlier than `delay` from now; returns whether it was queued (a
  // task that was not queued is destroyed).
  virtual bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) = 0;

  // PostDelayedTask without delay.
  bool PostTask(const Location& from_here, OnceClosure task) {
    return PostDelayedTask(from_here, std::move(task), TimeDelta());
  }

  // Runs `task` through this runner, then `reply` on the calling thread's current default
  // sequence. The reply is always destroyed on that sequence, also when the task never runs.
  // Returns the post's result; a successful post from a thread without a current default
  // sequenced runner ends the process (the reply would have nowhere to go).
  bool PostTaskAndReply(const Location& from_here, OnceClosure task, OnceClosure reply);

  // Reference counting: a new runner has no reference; the last Release destroys it through
  // OnDestruct. A count overflow ends the process.
  void AddRef() const { ref_count_.Increment(); }
  void AddRefOnLiveObject() const { ref_count_.IncrementOnLiveObject(); }
  void Release() const {
    if (ref_count_.Decrement())
      Destruct(this);
  }
  bool HasOneRef() const { return ref_count_.IsOne(); }

 protected:
  TaskRunner() = default;
  virtual ~TaskRunner() = default;
  // Destroys the runner once its last reference is gone; by default deletes it.
  virtual void OnDestruct() const { delete this; }

 private:
  static void Destruct(const TaskRunner* runner) { runner->OnDestruct(); }

  mutable subtle::AtomicRefCount ref_count_;
};

class SequencedTaskRunner : public TaskRunner {
 public:
  // As PostDelayedTask, but the task never runs inside a nested run loop.
  virtual bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                          TimeDelta delay) = 0;
  // Posts `task` and returns a handle that can cancel it until it runs. When the post is
  // refused the handle is invalid at once. A cancelled task is dropped without running.
  virtual DelayedTaskHandle PostCancelableDelayedTask(const Location& from_here, OnceClosure task,
                                                      TimeDelta delay);
  // As PostCancelableDelayedTask, posting through PostDelayedTaskAt.
  virtual DelayedTaskHandle PostCancelableDelayedTaskAt(const Location& from_here, OnceClosure task,
                                                        TimeTicks delayed_run_time,
                                                        DelayPolicy delay_policy);
  // Posts to run at `delayed_run_time` (null: now). This default converts the time into a
  // delay from TimeTicks::Now and ignores the policy; a past time gives a negative delay.
  virtual bool PostDelayedTaskAt(const Location& from_here, OnceClosure task,
                                 TimeTicks delayed_run_time, DelayPolicy delay_policy);
  // Runs the task synchronously where the runner allows it; by default posts it.
  virtual bool RunOrPostTask(const Location& from_here, OnceClosure task);
  // Whether the calling thread is running this runner's sequence now.
  virtual bool RunsTasksInCurrentSequence() const = 0;
  // Posts a non-nestable task that calls deleter(object). When the post is refused the object
  // is neither deleted nor released. Block-shutdown tasks are dropped during the post.
  virtual bool DeleteOrReleaseSoon(const Location& from_here, void (*deleter)(const void*),
                                   const void* object);

  bool PostNonNestableTask(const Location& from_here, OnceClosure task) {
    return PostNonNestableDelayedTask(from_here, std::move(task), TimeDelta());
  }
  // Deletes `object` on this sequence (see DeleteOrReleaseSoon).
  template <class T>
  bool DeleteSoon(const Location& from_here, const T* object) {
    return DeleteOrReleaseSoon(
        from_here, [](const void* p) { delete static_cast<const T*>(p); }, object);
  }
  template <class T>
  bool DeleteSoon(const Location& from_here, std::unique_ptr<T> object) {
    return DeleteSoon(from_here, object.release());
  }

  // Whether the calling thread has a current default sequenced runner (a handle holding a
  // runner; a handle with a null runner does not count).
  static bool HasCurrentDefault();
  // The calling thread's current default runner; calling it without one ends the process.
  static ScopedRefPtr<SequencedTaskRunner> GetCurrentDefault();

  // Makes `runner` the calling thread's current default for the scope's life. Handles nest
  // and must end in reverse order of construction.
  class CurrentDefaultHandle {
   public:
    // Ends the process when an enclosing handle holds a runner.
    explicit CurrentDefaultHandle(ScopedRefPtr<SequencedTaskRunner> runner);
    struct MayAlreadyExist {};
    // Accepts (and hides) an existing default.
    CurrentDefaultHandle(ScopedRefPtr<SequencedTaskRunner> runner, MayAlreadyExist);
    CurrentDefaultHandle(const CurrentDefaultHandle&) = delete;
    CurrentDefaultHandle& operator=(const CurrentDefaultHandle&) = delete;
    ~CurrentDefaultHandle();

   private:
    friend class SequencedTaskRunner;
    ScopedRefPtr<SequencedTaskRunner> task_runner_;
    CurrentDefaultHandle* const previous_;
  };

 protected:
  SequencedTaskRunner() = default;
  ~SequencedTaskRunner() override = default;
};

// Opened around posts that must not keep the thread pool's shutdown waiting: while one is open
// on a thread (and a pool exists), block-shutdown tasks posted from that thread after shutdown
// began are refused. Without a pool it does nothing.
class ScopedDropBlockShutdownTasks {
 public:
  ScopedDropBlockShutdownTasks();
  ScopedDropBlockShutdownTasks(const ScopedDropBlockShutdownTasks&) = delete;
  ScopedDropBlockShutdownTasks& operator=(const ScopedDropBlockShutdownTasks&) = delete;
  ~ScopedDropBlockShutdownTasks();

 private:
  ThreadPoolInstance* const pool_;  // The pool told at construction, or null.
};

namespace internal {

// Builds the task/reply pair of a post-task-and-reply: the returned closure runs `task` and
// then posts `reply` back to the calling thread's current default sequence. `has_sequence`
// tells whether there is one; a successful post without one must end the process.
OnceClosure BindTaskAndReply(const Location& from_here, OnceClosure task, OnceClosure reply,
                             bool* has_sequence);

}  // namespace internal

}  // namespace base

#endif  // BASE_TASK_TASK_RUNNER_H_
