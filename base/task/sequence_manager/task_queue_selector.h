// TaskQueueSelector: picks the work queue from which a thread's sequence manager takes its
// next task. It serves the highest priority (lowest number) with work; within it, the oldest
// front task across immediate and delayed work, except that delayed work may pass over
// waiting immediate work of the same priority at most three times in a row.
//
// Thread-safety: bound thread of the sequence manager only.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SELECTOR_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SELECTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <vector>

#include "base/scoped_refptr.h"
#include "base/task/sequence_manager/thread_binding.h"
#include "base/task/sequence_manager/work_queue_sets.h"

namespace base {
class ValueDict;
}  // namespace base

namespace base::sequence_manager {

// A queue priority: 0 is served first. At most 64 priorities.
using QueuePriority = uint8_t;

// kSkipDelayed: only immediate work queues are considered.
enum class SelectionOption : int32_t { kDefault = 0, kSkipDelayed = 1 };

namespace internal {

class TaskQueueImpl;

// What the selector tells the sequence manager.
class TaskQueueSelectorObserver {
 public:
  virtual ~TaskQueueSelectorObserver() = default;
  // A disabled queue came back (told when the queue has ready work).
  virtual void QueueEnabled(TaskQueueImpl* queue) = 0;
  // Some set became non-empty after all were empty.
  virtual void WorkAvailable() = 0;
};

class TaskQueueSelector : public WorkQueueSets::Observer {
 public:
  // Delayed selections that may pass over waiting immediate work of the same priority.
  static constexpr int32_t kMaxDelayedStarvationTasks = 3;

  TaskQueueSelector(ScopedRefPtr<ThreadBinding> thread_binding, size_t priority_count);
  TaskQueueSelector(const TaskQueueSelector&) = delete;
  TaskQueueSelector& operator=(const TaskQueueSelector&) = delete;
  ~TaskQueueSelector() override;

  // Files the queue's delayed and immediate work queues under `priority`.
  void AddQueue(TaskQueueImpl* queue, QueuePriority priority);
  // Takes an enabled queue's work queues out of the sets; a disabled queue is in none.
  void RemoveQueue(TaskQueueImpl* queue);
  void SetQueuePriority(TaskQueueImpl* queue, QueuePriority priority);
  // Puts a re-enabled queue's work queues back, or takes a disabled one's out.
  void EnableQueue(TaskQueueImpl* queue);
  void DisableQueue(TaskQueueImpl* queue);

  // The work queue to take the next task from, or null when there is no work.
  WorkQueue* ChooseWorkQueue(SelectionOption option = SelectionOption::kDefault);
  // The most important priority with work, or nothing.
  std::optional<QueuePriority> HighestPendingPriority(
      SelectionOption option = SelectionOption::kDefault) const;

  void SetObserver(TaskQueueSelectorObserver* observer) { observer_ = observer; }
  // {"immediate_starvation_count": int}
  ValueDict AsValue() const;

  // WorkQueueSets::Observer:
  void WorkQueueSetBecameEmpty(size_t set_index) override;
  void WorkQueueSetBecameNonEmpty(size_t set_index) override;

  size_t priority_count() const { return non_empty_set_counts_.size(); }
  WorkQueueSets* delayed_work_queue_sets() { return &delayed_work_queue_sets_; }
  WorkQueueSets* immediate_work_queue_sets() { return &immediate_work_queue_sets_; }
  int32_t immediate_starvation_count() const { return immediate_starvation_count_; }
  uint64_t active_priorities() const { return active_priorities_; }

 private:
  ScopedRefPtr<ThreadBinding> thread_binding_;
  std::vector<int32_t> non_empty_set_counts_;
  uint64_t active_priorities_ = 0;
  WorkQueueSets delayed_work_queue_sets_;
  WorkQueueSets immediate_work_queue_sets_;
  int32_t immediate_starvation_count_ = 0;
  TaskQueueSelectorObserver* observer_ = nullptr;
};

}  // namespace internal
}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SELECTOR_H_
