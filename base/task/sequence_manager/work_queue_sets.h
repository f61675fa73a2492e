// WorkQueueSets: one min-heap per priority of the work queues whose front task may run,
// keyed by that task's QueueOrderKey; the top of a set is the work queue whose front task was
// enqueued first. The task-queue selector owns two ("delayed" and "immediate") and learns
// through its Observer whenever a set turns empty or non-empty.
//
// Thread-safety: bound thread of the sequence manager only.

#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SETS_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SETS_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/task/pending_task.h"
#include "base/task/sequence_manager/internal/intrusive_heap.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base::sequence_manager::internal {

class WorkQueueSets {
 public:
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void WorkQueueSetBecameEmpty(size_t set_index) = 0;
    virtual void WorkQueueSetBecameNonEmpty(size_t set_index) = 0;
  };

  // `set_count` is the manager's priority count (at most 64).
  WorkQueueSets(const char* name, Observer* observer, size_t set_count);
  WorkQueueSets(const WorkQueueSets&) = delete;
  WorkQueueSets& operator=(const WorkQueueSets&) = delete;
  ~WorkQueueSets();

  void AddQueue(WorkQueue* work_queue, size_t set_index);
  void RemoveQueue(WorkQueue* work_queue);
  // Moves `work_queue` to another set (never its current one).
  void ChangeSetIndex(WorkQueue* work_queue, size_t set_index);

  // Notifications from the work queues.
  void OnTaskPushedToEmptyQueue(WorkQueue* work_queue);
  void OnQueuesFrontTaskChanged(WorkQueue* work_queue);
  void OnPopMinQueueInSet(WorkQueue* work_queue);
  void OnQueueBlocked(WorkQueue* work_queue);

  // The top of set `set_index` and its key, or nothing.
  std::optional<std::pair<WorkQueue*, QueueOrderKey>> GetOldestQueueAndTaskOrderInSet(
      size_t set_index) const;
  bool IsSetEmpty(size_t set_index) const;
  size_t set_count() const { return sets_.size(); }
  const char* name() const { return name_; }

 private:
  struct Element {
    QueueOrderKey key;
    WorkQueue* queue;
  };
  struct ElementGreater {
    bool operator()(const Element& a, const Element& b) const { return a.key > b.key; }
  };
  struct ElementIndex {
    static void Set(Element& e, size_t index) { e.queue->heap_index_ = index; }
  };
  using Heap = internal::IntrusiveHeap<Element, ElementGreater, ElementIndex>;

  Heap& SetAt(size_t index);
  void EraseFromSet(WorkQueue* work_queue, size_t set_index);

  const char* const name_;
  std::vector<Heap> sets_;
  Observer* const observer_;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SETS_H_
