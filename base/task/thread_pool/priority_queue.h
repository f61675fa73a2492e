// PriorityQueue: the task sources waiting for a worker of one thread group, as a max-heap of
// registrations by sort key (highest priority, then fewest workers, then earliest ready
// time). Every queued source stores its own index, so a re-keyed source moves in place.
// Per-class counts (foreground, best effort) tell the group how many workers to keep awake.
//
// Thread-safety: none of its own; the owner's lock guards every call.

#ifndef BASE_TASK_THREAD_POOL_PRIORITY_QUEUE_H_
#define BASE_TASK_THREAD_POOL_PRIORITY_QUEUE_H_

#include <stddef.h>

#include <vector>

#include "base/task/thread_pool/task_source.h"

namespace base {
namespace internal {

class PriorityQueue {
 public:
  PriorityQueue() = default;
  PriorityQueue(const PriorityQueue&) = delete;
  PriorityQueue& operator=(const PriorityQueue&) = delete;
  // With flush-on-destroy set, every queued source is cleared (its tasks destroyed unrun)
  // before its registration goes.
  ~PriorityQueue();

  void Push(AdmittedTaskSource source, const TaskSourceSortKey& key);
  // The top entry's key and registration; the queue must not be empty.
  const TaskSourceSortKey& PeekSortKey() const;
  AdmittedTaskSource& PeekTaskSource();
  AdmittedTaskSource PopTaskSource();
  // Takes `source` out of the queue; empty when it is not queued here.
  AdmittedTaskSource RemoveTaskSource(TaskSource* source);
  // Re-keys `source` in place; nothing when it is not queued here.
  void UpdateSortKey(TaskSource* source, const TaskSourceSortKey& key);
  bool IsEmpty() const { return heap_.empty(); }
  size_t Size() const { return heap_.size(); }
  size_t foreground_count() const { return foreground_count_; }
  size_t best_effort_count() const { return best_effort_count_; }
  void EnableFlushOnDestroy() { flush_on_destroy_ = true; }

 private:
  struct Entry {
    AdmittedTaskSource source;
    TaskSourceSortKey key;
  };
  void Place(Entry entry, size_t index);
  void SiftUp(Entry entry, size_t hole);
  void RemoveAt(size_t index);
  void CountIn(const TaskSourceSortKey& key);
  void CountOut(const TaskSourceSortKey& key);

  std::vector<Entry> heap_;
  size_t foreground_count_ = 0;
  size_t best_effort_count_ = 0;
  bool flush_on_destroy_ = false;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_PRIORITY_QUEUE_H_
