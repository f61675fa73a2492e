// WakeUpQueue: the registered next wake-ups of a sequence manager's task queues, one per
// queue, in a heap ordered by latest allowed time. The manager asks it to wake every queue
// whose time has come (moving the queue's due delayed tasks into its delayed work queue), and
// it tells its owner when the earliest wake-up changes.
//
// DefaultWakeUpQueue forwards those changes to the sequence manager, which schedules the
// pump; NonWakingWakeUpQueue never asks for a wake-up (its queues' delayed tasks move only
// when the thread wakes for another reason).
//
// Thread-safety: bound thread of the sequence manager only; every access to a registered task
// queue is checked against the thread binding.

#ifndef BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_

#include <optional>

#include "base/scoped_refptr.h"
#include "base/task/pending_task.h"
#include "base/task/sequence_manager/internal/intrusive_heap.h"
#include "base/task/sequence_manager/thread_binding.h"
#include "base/task/sequence_manager/wake_up.h"

namespace base {
class ValueDict;
}  // namespace base

namespace base::sequence_manager::internal {

class SequenceManagerImpl;
class TaskQueueImpl;

class WakeUpQueue {
 public:
  WakeUpQueue(const WakeUpQueue&) = delete;
  WakeUpQueue& operator=(const WakeUpQueue&) = delete;
  virtual ~WakeUpQueue();

  // Drops `queue`'s registration (the queue is being unregistered).
  virtual void UnregisterQueue(TaskQueueImpl* queue) = 0;
  virtual const char* GetName() const = 0;

  // Registers, moves (`wake_up` set) or removes (nothing) `queue`'s wake-up; tells the owner
  // when the earliest wake-up changed in time, leeway or policy.
  void SetNextWakeUpForQueue(TaskQueueImpl* queue, CachedNow* lazy_now,
                             std::optional<WakeUp> wake_up);
  // Wakes every queue whose earliest time has come; all tasks moved share `enqueue_order`.
  void MoveReadyDelayedTasksToWorkQueues(CachedNow* lazy_now, EnqueueOrder enqueue_order);
  // The earliest registered wake-up.
  std::optional<WakeUp> GetNextDelayedWakeUp() const;
  // Lets the top queues drop cancelled delayed tasks from their heap tops until one has none.
  void RemoveAllCanceledDelayedTasksFromFront(CachedNow* lazy_now);
  // {"name", "registered_delay_count", "next_delay_ms" (only when a wake-up is registered)}.
  ValueDict AsValue(TimeTicks now) const;

  bool has_pending_high_resolution_tasks() const;
  size_t registered_count() const { return heap_.size(); }

 protected:
  explicit WakeUpQueue(ScopedRefPtr<ThreadBinding> thread_binding);
  virtual void OnNextWakeUpChanged(CachedNow* lazy_now, std::optional<WakeUp> wake_up) = 0;

 private:
  struct ScheduledWakeUp {
    WakeUp wake_up;
    TaskQueueImpl* queue;
  };
  struct ScheduledWakeUpGreater {
    bool operator()(const ScheduledWakeUp& a, const ScheduledWakeUp& b) const {
      return a.wake_up.latest_time() > b.wake_up.latest_time();
    }
  };
  struct ScheduledWakeUpIndex {
    static void Set(ScheduledWakeUp& e, size_t index);
  };

  internal::IntrusiveHeap<ScheduledWakeUp, ScheduledWakeUpGreater, ScheduledWakeUpIndex> heap_;
  ScopedRefPtr<ThreadBinding> thread_binding_;
};

class DefaultWakeUpQueue : public WakeUpQueue {
 public:
  DefaultWakeUpQueue(ScopedRefPtr<ThreadBinding> thread_binding,
                     SequenceManagerImpl* sequence_manager);
  ~DefaultWakeUpQueue() override;
  void UnregisterQueue(TaskQueueImpl* queue) override;
  const char* GetName() const override { return "DefaultWakeUpQueue"; }

 private:
  void OnNextWakeUpChanged(CachedNow* lazy_now, std::optional<WakeUp> wake_up) override;
  SequenceManagerImpl* const sequence_manager_;
};

class NonWakingWakeUpQueue : public WakeUpQueue {
 public:
  explicit NonWakingWakeUpQueue(ScopedRefPtr<ThreadBinding> thread_binding);
  ~NonWakingWakeUpQueue() override;
  void UnregisterQueue(TaskQueueImpl* queue) override;
  const char* GetName() const override { return "NonWakingWakeUpQueue"; }

 private:
  void OnNextWakeUpChanged(CachedNow* lazy_now, std::optional<WakeUp> wake_up) override;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_
