// The thread pool as platform code reaches it: posting a task with traits, and posting a task
// with a reply that comes back to the posting sequence. The pool itself is an installable
// instance; without one (as in the setup program, which starts no pool) nothing is posted.
// Posting is thread-safe.

#ifndef BASE_TASK_THREAD_POOL_H_
#define BASE_TASK_THREAD_POOL_H_

#include <stdint.h>

#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"

namespace base {

enum class TaskPriority : int32_t { kBestEffort = 0, kUserVisible = 1, kUserBlocking = 2 };
enum class TaskShutdownBehavior : int32_t {
  kContinueOnShutdown = 0,
  kSkipOnShutdown = 1,
  kBlockShutdown = 2,
};

struct TaskTraits {
  TaskPriority priority = TaskPriority::kUserVisible;
  TaskShutdownBehavior shutdown_behavior = TaskShutdownBehavior::kSkipOnShutdown;
  bool may_block = false;
};

// The pool that runs posted work.
class ThreadPoolInstance {
 public:
  virtual ~ThreadPoolInstance() = default;
  // Queues `task` on a pool thread; returns whether it was queued.
  virtual bool PostTask(const Location& from_here, const TaskTraits& traits,
                        OnceClosure task) = 0;

  // The process's pool, or null (never set in the setup program).
  static ThreadPoolInstance* Get();
  // Installs `pool` (null removes it). It must outlive its use.
  static void Set(ThreadPoolInstance* pool);
};

class ThreadPool {
 public:
  ThreadPool() = delete;

  // Runs `task` on the pool, then `reply` on the calling thread's current default sequence.
  // Returns false (dropping both) when there is no pool or it refused the task. The calling
  // thread must have a current default sequence when the post succeeds.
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
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_H_
