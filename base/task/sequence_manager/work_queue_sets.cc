/*
 * Keeps one min-heap per set of the work queues that have a front task, ordered by that task's
 * key, and tells the observer when a set gains its first entry or loses its last. The heap writes
 * each queue's slot into its heap_index_ through ElementIndex, so a queue can be erased or
 * re-keyed in place. A queue without a front task is assigned its set but kept out of the heap
 * until a later push inserts it.
 */
#include "base/task/sequence_manager/work_queue_sets.h"

#include "base/check.h"

namespace base::sequence_manager::internal {

WorkQueueSets::WorkQueueSets(const char* name, Observer* observer, size_t set_count)
    : name_(name), sets_(set_count), observer_(observer) {}

// Clears heap_index_ on every queue still held, so no queue keeps an index into a heap that is
// being destroyed.
WorkQueueSets::~WorkQueueSets() {
  for (Heap& heap : sets_) {
    for (const Element& e : heap.data())
      e.queue->heap_index_ = internal::kNoIndex;
  }
}

WorkQueueSets::Heap& WorkQueueSets::SetAt(size_t index) {
  CHECK_LT(index, sets_.size());
  return sets_[index];
}

void WorkQueueSets::EraseFromSet(WorkQueue* work_queue, size_t set_index) {
  Heap& heap = SetAt(set_index);
  // The queue must currently sit in this set; heap_index_ is the slot the heap last recorded for
  // it.
  heap.EraseAt(work_queue->heap_index_);
  if (heap.empty())
    observer_->WorkQueueSetBecameEmpty(set_index);
}

void WorkQueueSets::AddQueue(WorkQueue* work_queue, size_t set_index) {
  // With no front task the queue is registered and given its set but not inserted;
  // OnTaskPushedToEmptyQueue inserts it later.
  const std::optional<QueueOrderKey> key = work_queue->GetFrontTaskOrder();
  work_queue->AssignToWorkQueueSets(this);
  work_queue->AssignSetIndex(set_index);
  if (!key)
    return;
  Heap& heap = SetAt(set_index);
  const bool was_empty = heap.empty();
  heap.Insert({*key, work_queue});
  if (was_empty)
    observer_->WorkQueueSetBecameNonEmpty(set_index);
}

void WorkQueueSets::RemoveQueue(WorkQueue* work_queue) {
  // The queue is detached even when it sits in no heap.
  work_queue->AssignToWorkQueueSets(nullptr);
  if (work_queue->heap_index_ == internal::kNoIndex)
    return;
  EraseFromSet(work_queue, work_queue->work_queue_set_index_);
}

void WorkQueueSets::ChangeSetIndex(WorkQueue* work_queue, size_t set_index) {
  const std::optional<QueueOrderKey> key = work_queue->GetFrontTaskOrder();
  const size_t old_index = work_queue->work_queue_set_index_;
  // The new index is checked before anything changes, so a bad index fails with the queue
  // untouched.
  CHECK_LT(set_index, sets_.size());
  work_queue->AssignSetIndex(set_index);
  if (!key)
    return;
  Heap& old_heap = SetAt(old_index);
  old_heap.EraseAt(work_queue->heap_index_);
  Heap& new_heap = SetAt(set_index);
  const bool new_was_empty = new_heap.empty();
  new_heap.Insert({*key, work_queue});
  if (new_was_empty)
    observer_->WorkQueueSetBecameNonEmpty(set_index);
  // The old set's empty notice comes after the new set's non-empty notice.
  if (old_heap.empty())
    observer_->WorkQueueSetBecameEmpty(old_index);
}

void WorkQueueSets::OnTaskPushedToEmptyQueue(WorkQueue* work_queue) {
  const std::optional<QueueOrderKey> key = work_queue->GetFrontTaskOrder();
  // A push must have just given the queue a front task, and the queue must not already be in its
  // heap.
  CHECK(key.has_value());
  const size_t index = work_queue->work_queue_set_index_;
  Heap& heap = SetAt(index);
  const bool was_empty = heap.empty();
  heap.Insert({*key, work_queue});
  if (was_empty)
    observer_->WorkQueueSetBecameNonEmpty(index);
}

void WorkQueueSets::OnQueuesFrontTaskChanged(WorkQueue* work_queue) {
  const size_t index = work_queue->work_queue_set_index_;
  const std::optional<QueueOrderKey> key = work_queue->GetFrontTaskOrder();
  // The queue must be in its heap: a new key re-sorts it in place, and no front task removes it
  // from the set.
  CHECK_NE(work_queue->heap_index_, internal::kNoIndex);
  if (key) {
    SetAt(index).ReplaceAt(work_queue->heap_index_, {*key, work_queue});
  } else {
    EraseFromSet(work_queue, index);
  }
}

void WorkQueueSets::OnPopMinQueueInSet(WorkQueue* work_queue) {
  const size_t index = work_queue->work_queue_set_index_;
  Heap& heap = SetAt(index);
  CHECK(!heap.empty());
  // Only the top queue may report a pop; with keys 3 and 5, if queue 3's new front has key 7,
  // ReplaceTop moves it below 5.
  CHECK_EQ(heap.top().queue, work_queue);
  const std::optional<QueueOrderKey> key = work_queue->GetFrontTaskOrder();
  if (key) {
    heap.ReplaceTop({*key, work_queue});
  } else {
    heap.EraseAt(0);
    if (heap.empty())
      observer_->WorkQueueSetBecameEmpty(index);
  }
}

void WorkQueueSets::OnQueueBlocked(WorkQueue* work_queue) {
  // A blocked queue that holds no heap slot has nothing to remove.
  if (work_queue->heap_index_ == internal::kNoIndex)
    return;
  EraseFromSet(work_queue, work_queue->work_queue_set_index_);
}

std::optional<std::pair<WorkQueue*, QueueOrderKey>> WorkQueueSets::GetOldestQueueAndTaskOrderInSet(
    size_t set_index) const {
  CHECK_LT(set_index, sets_.size());
  const Heap& heap = sets_[set_index];
  if (heap.empty())
    return std::nullopt;
  // ElementGreater makes each heap a min-heap, so the top holds the smallest key.
  return std::make_pair(heap.top().queue, heap.top().key);
}

bool WorkQueueSets::IsSetEmpty(size_t set_index) const {
  CHECK_LT(set_index, sets_.size());
  return sets_[set_index].empty();
}

}  // namespace base::sequence_manager::internal
