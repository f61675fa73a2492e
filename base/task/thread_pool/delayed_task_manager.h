// DelayedTaskManager: holds the pool's delayed tasks in one time-ordered heap until they are
// due, then hands each to the callback that posts it for real. Whenever the earliest task
// changes it asks the service thread to look again; ripe tasks are processed there.
//
// Thread-safety: AddDelayedTask may be called from any thread; the heap is guarded by a lock
// and callbacks run outside it.

#ifndef BASE_TASK_THREAD_POOL_DELAYED_TASK_MANAGER_H_
#define BASE_TASK_THREAD_POOL_DELAYED_TASK_MANAGER_H_

#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/task.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace base {
namespace internal {

class DelayedTaskManager {
 public:
  using PostTaskNowCallback = OnceCallback<void(Task task)>;
  // `clock` null: the default clock.
  explicit DelayedTaskManager(const TickClock* clock = nullptr);
  DelayedTaskManager(const DelayedTaskManager&) = delete;
  DelayedTaskManager& operator=(const DelayedTaskManager&) = delete;
  ~DelayedTaskManager();

  // Starts posting processing requests to `service_runner`; tasks added before wait until then.
  void Start(ScopedRefPtr<TaskRunner> service_runner);
  // Stops posting to the service runner (tasks still waiting are destroyed with the manager).
  void Shutdown();
  // Holds `task` until its run time, then runs `post_task_now` with it. A task without a
  // closure ends the process.
  void AddDelayedTask(Task task, PostTaskNowCallback post_task_now);
  // Posts every due task now and schedules the next look (runs on the service thread).
  void ProcessRipeTasks();

  size_t NumPendingForTesting();
  // The precise delay at or above which a precise task is made flexible.
  void set_max_precise_delay(TimeDelta delay) { max_precise_delay_ = delay; }

 private:
  struct DelayedTask {
    Task task;
    PostTaskNowCallback post_task_now;
  };
  struct Compare {
    bool operator()(const DelayedTask& a, const DelayedTask& b) const;
  };
  std::pair<TimeTicks, DelayPolicy> NextWakeUpLocked() const;
  void ScheduleProcessing(TimeTicks run_time);

  const TickClock* const clock_;
  Lock lock_;
  ScopedRefPtr<TaskRunner> service_runner_;
  std::vector<DelayedTask> heap_;
  TimeDelta max_precise_delay_ = TimeDelta::FromDays(1);
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_DELAYED_TASK_MANAGER_H_
