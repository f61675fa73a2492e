// ServiceThread: the thread pool's own helper thread, a single-thread task runner that runs
// immediate and delayed closures in run-time order. The delayed task manager processes ripe
// tasks on it.
//
// Thread-safety: posting may be done from any thread; Stop from the owner.

#ifndef BASE_TASK_THREAD_POOL_SERVICE_THREAD_H_
#define BASE_TASK_THREAD_POOL_SERVICE_THREAD_H_

#include <windows.h>

#include <vector>

#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/platform_thread.h"

namespace base {
namespace internal {

class ServiceThread : public SingleThreadTaskRunner, private PlatformThread::Delegate {
 public:
  ServiceThread();

  bool Start();
  // Stops the thread after the closure that runs now; queued closures are destroyed unrun.
  void Stop();

  bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) override;
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  TimeDelta delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override;

 private:
  struct Entry {
    TimeTicks run_time;
    uint64_t order;
    OnceClosure task;
  };
  ~ServiceThread() override;
  void ThreadMain() override;

  Lock lock_;
  std::vector<Entry> heap_;
  uint64_t next_order_ = 0;
  bool stopping_ = false;
  WaitableEvent wake_up_{WaitableEvent::ResetPolicy::kAutomatic,
                         WaitableEvent::InitialState::kNotSignaled};
  HANDLE thread_ = nullptr;
  PlatformThreadId thread_id_ = 0;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_SERVICE_THREAD_H_
