/*
 * Implements the priority queue as a binary max-heap in a vector, where the entry at index i has
 * children 2i+1 and 2i+2. Every move goes through Place, which also writes the new index into the
 * source. That stored index lets RemoveTaskSource and UpdateSortKey find a source's slot directly.
 * Removal resets the index to kInvalidHeapHandle. CountIn and CountOut keep the foreground and
 * best-effort totals matched to the keys in the heap.
 */
#include "base/task/thread_pool/priority_queue.h"

#include <utility>

#include "base/check.h"

namespace base {
namespace internal {

PriorityQueue::~PriorityQueue() {
  // Each popped source's clearing task is run, which destroys that source's queued tasks.
  if (flush_on_destroy_) {
    while (!heap_.empty()) {
      AdmittedTaskSource source = PopTaskSource();
      std::optional<Task> clearing = source->Clear(nullptr);
      if (clearing) {
        CHECK(!clearing->task.is_null());
        std::move(clearing->task).Run();
      }
    }
  }
  // Remaining entries lose their index before their registrations are destroyed.
  for (Entry& entry : heap_)
    entry.source->set_immediate_heap_handle(kInvalidHeapHandle);
  while (!heap_.empty())
    heap_.pop_back();
}

void PriorityQueue::CountIn(const TaskSourceSortKey& key) {
  // Priority 0 counts as best effort; any other priority counts as foreground.
  if (key.priority == 0)
    ++best_effort_count_;
  else
    ++foreground_count_;
}

void PriorityQueue::CountOut(const TaskSourceSortKey& key) {
  if (key.priority == 0)
    --best_effort_count_;
  else
    --foreground_count_;
}

void PriorityQueue::Place(Entry entry, size_t index) {
  entry.source->set_immediate_heap_handle(index);
  heap_[index] = std::move(entry);
}

// Moves parents down into the hole while they rank below the entry; an equal parent stops the
// climb. Example: a hole at 5 compares with parent 2, then with 0.
void PriorityQueue::SiftUp(Entry entry, size_t hole) {
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    if (!heap_[parent].key.RanksBelow(entry.key))
      break;
    Place(std::move(heap_[parent]), hole);
    hole = parent;
  }
  Place(std::move(entry), hole);
}

void PriorityQueue::Push(AdmittedTaskSource source, const TaskSourceSortKey& key) {
  CountIn(key);
  // The new empty slot at the end is the first hole.
  heap_.emplace_back();
  SiftUp(Entry{std::move(source), key}, heap_.size() - 1);
}

const TaskSourceSortKey& PriorityQueue::PeekSortKey() const {
  CHECK(!heap_.empty());
  return heap_.front().key;
}

AdmittedTaskSource& PriorityQueue::PeekTaskSource() {
  CHECK(!heap_.empty());
  return heap_.front().source;
}

AdmittedTaskSource PriorityQueue::PopTaskSource() {
  CHECK(!heap_.empty());
  CountOut(heap_.front().key);
  heap_.front().source->set_immediate_heap_handle(kInvalidHeapHandle);
  AdmittedTaskSource source = std::move(heap_.front().source);
  RemoveAt(0);
  return source;
}

AdmittedTaskSource PriorityQueue::RemoveTaskSource(TaskSource* source) {
  // A source that is not queued has an invalid handle, and the caller gets an empty registration.
  if (heap_.empty() || source->immediate_heap_handle() == kInvalidHeapHandle)
    return AdmittedTaskSource();
  const size_t index = source->immediate_heap_handle();
  CHECK(index < heap_.size());
  CountOut(heap_[index].key);
  source->set_immediate_heap_handle(kInvalidHeapHandle);
  AdmittedTaskSource removed = std::move(heap_[index].source);
  RemoveAt(index);
  return removed;
}

void PriorityQueue::RemoveAt(size_t index) {
  const size_t last = heap_.size() - 1;
  if (index != last) {
    Entry moved = std::move(heap_[last]);
    size_t hole = index;
    // Move the hole down to a leaf along the children that rank first, then sift up.
    while (2 * hole + 1 < last) {
      // Only slots below last are compared, because last holds the entry being moved. Example:
      // with 6 entries, removing index 0 gives last = 5. The hole goes to the better of 1 and 2,
      // then to 3 or 4 if those are below 5, and the moved entry is sifted up from there.
      size_t child = 2 * hole + 1;
      if (child + 1 < last && heap_[child].key.RanksBelow(heap_[child + 1].key))
        ++child;
      Place(std::move(heap_[child]), hole);
      hole = child;
    }
    SiftUp(std::move(moved), hole);
  }
  // The last slot is now spare: either its entry was moved into place, or it was the removed entry
  // itself.
  heap_.pop_back();
}

void PriorityQueue::UpdateSortKey(TaskSource* source, const TaskSourceSortKey& key) {
  if (heap_.empty() || source->immediate_heap_handle() == kInvalidHeapHandle)
    return;
  const size_t index = source->immediate_heap_handle();
  CHECK(index < heap_.size());
  CountOut(heap_[index].key);
  CountIn(key);
  // A lower key can only sink, and a higher or equal key can only rise.
  const bool down = key.RanksBelow(heap_[index].key);
  Entry entry{std::move(heap_[index].source), key};
  size_t hole = index;
  if (down) {
    for (;;) {
      size_t child = 2 * hole + 1;
      if (child >= heap_.size())
        break;
      if (child + 1 < heap_.size() && heap_[child].key.RanksBelow(heap_[child + 1].key))
        ++child;
      // The entry sinks while its higher-ranked child outranks the new key.
      if (!key.RanksBelow(heap_[child].key))
        break;
      Place(std::move(heap_[child]), hole);
      hole = child;
    }
    Place(std::move(entry), hole);
  } else {
    SiftUp(std::move(entry), hole);
  }
}

}  // namespace internal
}  // namespace base
