// The thread pool as code outside the pool reaches it: posting a task with traits, posting a
// task with a reply that comes back to the posting sequence, and making pooled runners. The
// pool itself is an installable instance; while none is installed (as in the setup program,
// which starts no pool) every post is refused and returns false.
//
//   ThreadPool::PostTaskAndReply(FROM_HERE, {TaskPriority::kBestEffort}, std::move(work),
//                                std::move(done));
//
// Thread-safety: posting may be done from any thread; installing an instance happens before
// other threads post.

#ifndef BASE_TASK_THREAD_POOL_H_
#define BASE_TASK_THREAD_POOL_H_

#include <stdint.h>

#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/scoped_refptr.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"

namespace base {

enum class TaskPriority : int32_t { kBestEffort = 0, kUserVisible = 1, kUserBlocking = 2 };
enum class TaskShutdownBehavior : int32_t {
  kContinueOnShutdown = 0,
  kSkipOnShutdown = 1,
  kBlockShutdown = 2,
};

// How a pooled task is scheduled. Priorities share their numbers with the thread types
// (0-5): 0 is best effort, larger runs first.
struct TaskTraits {
  TaskPriority priority = TaskPriority::kUserVisible;
  TaskShutdownBehavior shutdown_behavior = TaskShutdownBehavior::kSkipOnShutdown;
  bool may_block = false;
  // The task may wait on events and condition variables.
  bool with_sync_primitives = false;
  // 0 prefers background threads for priorities 0 and 1; non-zero requires foreground ones.
  uint8_t thread_policy = 0;
  // Bit 7 set: the effective priority is the lesser of the posting thread's priority and
  // bits 0-6; clear: the effective priority is `priority`.
  uint8_t inherited_priority_cap = 0;
};

// The pool that runs posted work.
class ThreadPoolInstance {
 public:
  virtual ~ThreadPoolInstance() = default;
  // Queues `task` to run on the pool in a one-off parallel sequence after `delay`; returns
  // whether it was queued.
  virtual bool PostDelayedTask(const Location& from_here, const TaskTraits& traits,
                               OnceClosure task, TimeDelta delay) = 0;
  // A new pooled sequenced runner with `traits`; null when the pool makes none.
  virtual ScopedRefPtr<SequencedTaskRunner> CreateTaskRunner(const TaskTraits& traits) {
    (void)traits;
    return nullptr;
  }
  // While the calling thread's depth is positive, block-shutdown tasks it posts after shutdown
  // began are refused. Ending below depth zero ends the process.
  virtual void BeginDroppingBlockShutdownTasks() {}
  virtual void EndDroppingBlockShutdownTasks() {}

  // The process's pool, or null (never set in the setup program).
  static ThreadPoolInstance* Get();
  // Installs `pool` (null removes it). It must outlive its use.
  static void Set(ThreadPoolInstance* pool);
};

class ThreadPool {
 public:
  ThreadPool() = delete;

  // The installed pool, or null.
  static ThreadPoolInstance* GetInstance() { return ThreadPoolInstance::Get(); }

  // Runs `task` on the pool with the default traits after `delay`. False (the task destroyed)
  // when no pool is installed or it refused the task.
  static bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay);
  static bool PostTask(const Location& from_here, OnceClosure task) {
    return PostDelayedTask(from_here, std::move(task), TimeDelta());
  }

  // Runs `task` on the pool, then `reply` on the calling thread's current default sequence.
  // Returns false (dropping both) when there is no pool or it refused the task. A successful
  // post from a thread without a current default sequence ends the process.
  static bool PostTaskAndReply(const Location& from_here, const TaskTraits& traits,
                               OnceClosure task, OnceClosure reply);

  // As PostTaskAndReply, handing the task's result to the reply. The result waits in a heap
  // cell between the two.
  template <typename R>
  static bool PostTaskAndReplyWithResult(const Location& from_here, const TaskTraits& traits,
                                         OnceCallback<R()> task, OnceCallback<void(R)> reply) {
    auto cell = std::make_unique<R>();
    R* result = cell.get();
    return PostTaskAndReply(
        from_here, traits,
        BindOnce([](OnceCallback<R()> task, R* result) { *result = std::move(task).Run(); },
                 std::move(task), result),
        BindOnce([](OnceCallback<void(R)> reply,
                    std::unique_ptr<R> cell) { std::move(reply).Run(std::move(*cell)); },
                 std::move(reply), std::move(cell)));
  }

  // A new pooled sequenced runner; null when no pool is installed.
  static ScopedRefPtr<SequencedTaskRunner> CreateTaskRunner(const TaskTraits& traits);
};

// Sets the calling thread's current task priority for the scope.
class TaskPriorityScope {
 public:
  explicit TaskPriorityScope(TaskPriority priority);
  TaskPriorityScope(const TaskPriorityScope&) = delete;
  TaskPriorityScope& operator=(const TaskPriorityScope&) = delete;
  ~TaskPriorityScope();

 private:
  const TaskPriority previous_;
};

// The priority of the task the calling thread runs; kUserBlocking outside any scope.
TaskPriority CurrentThreadTaskPriority();

// Whether threads can be switched between the background (utility) type and the default one.
bool BackgroundThreadTypeAvailable();
bool UtilityThreadTypeAvailable();

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_H_
