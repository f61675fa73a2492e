// The client-facing types of a sequence manager's task queues: creation options, queue names,
// observers and the optional throttler, the timing record of a running task and the small
// handles (posted-task handler, enabled voter) a client owns.
//
// Thread-safety: plain types; see each interface for the thread it is called on.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/scoped_refptr.h"
#include "base/task/pending_task.h"
#include "base/task/sequence_manager/thread_binding.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/time/time.h"
#include "base/weak_ptr.h"
#include "tracing/client/track_event.h"

namespace base::sequence_manager {

namespace internal {
class TaskQueueImpl;
class ThreadBinding;
}  // namespace internal

// A queue's name: an index into a fixed table of names (see GetQueueNameText).
using QueueNameId = uint32_t;
inline constexpr QueueNameId kQueueNameCount = 68;
// The name text of `id`; a placeholder text for a value outside the table.
const char* GetQueueNameText(QueueNameId id);

struct TaskQueueOptions {
  QueueNameId name = 0;
  // The manager records that a task of this queue ran (TakeQuiescenceBit).
  bool monitors_quiescence = false;
  // The manager calls the queue's and its own task observers around its tasks.
  bool notifies_task_observers = false;
  // Every immediate task posted to the queue gets a queue time.
  bool stamps_queue_time = false;
  // Kept and returned by GetSpareFlag; no other effect.
  bool spare_flag = false;
  // Wake-ups go to the manager's non-waking wake-up queue.
  bool non_waking = false;
};

enum class FencePosition : int32_t { kNow = 0, kBeginningOfTime = 1 };

// The timing of one running task; wall and thread times only when asked for.
struct TaskRunTiming {
  enum class State : int32_t { kNotStarted = 0, kRunning = 1, kFinished = 2 };

  TaskRunTiming(bool has_wall_time, bool has_thread_time)
      : has_wall_time(has_wall_time), has_thread_time(has_thread_time) {}
  void MarkStart(CachedNow* lazy_now);
  void MarkEnd(CachedNow* lazy_now);
  TimeDelta wall_duration() const { return end_time - start_time; }

  State state = State::kNotStarted;
  bool has_wall_time;
  bool has_thread_time;
  TimeTicks start_time;
  TimeTicks end_time;
  ThreadTicks start_thread_time;
  ThreadTicks end_thread_time;
};

// Told around the tasks of a queue (and, for the manager's own list, of every queue).
class TaskObserver {
 public:
  virtual ~TaskObserver() = default;
  virtual void WillProcessTask(const PendingTask& task, bool was_blocked_or_low_priority) = 0;
  virtual void DidProcessTask(const PendingTask& task) = 0;
};

// Optional policy a client attaches to a queue to move or drop its wake-ups.
class TaskQueueThrottler {
 public:
  virtual ~TaskQueueThrottler() = default;
  // The queue was woken for its delayed tasks.
  virtual void OnWakeUp(CachedNow* lazy_now) = 0;
  // The queue's immediate work queue was refilled while enabled.
  virtual void OnHasImmediateTask() = 0;
  // The wake-up to register instead of `desired` (nothing drops it).
  virtual std::optional<WakeUp> GetNextAllowedWakeUp(CachedNow* lazy_now,
                                                     std::optional<WakeUp> desired,
                                                     bool has_ready_task) = 0;
};

using OnTaskStartedHandler = RepeatingCallback<void(const PendingTask&, const TaskRunTiming&)>;
using OnTaskCompletedHandler =
    RepeatingCallback<void(const PendingTask&, TaskRunTiming*, CachedNow*)>;
// Runs under the queue's lock, on the posting thread: it must not call into the same queue.
using OnTaskPostedHandler = RepeatingCallback<void(const PendingTask&)>;
// Writes the queue's own typed fields into the open "ThreadControllerImpl::RunTask" event of a
// task about to run (after the task's fields, before the scheduler's block). Called only
// while that event is being written, on the bound thread.
using TaskExecutionTraceLogger =
    RepeatingCallback<void(lumetra::EventContext&, const PendingTask&)>;

// Keeps an on-task-posted handler registered with its queue for the handle's life. May be
// destroyed on any thread, also after the queue was unregistered.
class OnTaskPostedHandle {
 public:
  OnTaskPostedHandle(internal::TaskQueueImpl* queue,
                     ScopedRefPtr<internal::ThreadBinding> thread_binding);
  OnTaskPostedHandle(const OnTaskPostedHandle&) = delete;
  OnTaskPostedHandle& operator=(const OnTaskPostedHandle&) = delete;
  virtual ~OnTaskPostedHandle();

 private:
  friend class internal::TaskQueueImpl;
  internal::TaskQueueImpl* queue_;  // Cleared under the queue's lock when it unregisters.
  ScopedRefPtr<internal::ThreadBinding> thread_binding_;
};

// One vote on whether a queue runs; owned by whoever asked for it.
class QueueEnabledVoter {
 public:
  explicit QueueEnabledVoter(WeakPtr<internal::TaskQueueImpl> queue);
  QueueEnabledVoter(const QueueEnabledVoter&) = delete;
  QueueEnabledVoter& operator=(const QueueEnabledVoter&) = delete;
  ~QueueEnabledVoter();
  bool enabled() const { return enabled_; }

 private:
  WeakPtr<internal::TaskQueueImpl> queue_;
  bool enabled_ = true;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
