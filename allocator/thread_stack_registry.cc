/*
 * Keeps a sorted array of thread-id and stack-address pairs, one entry per id, in storage taken
 * from the allocator's internal root. Every public method takes the lock and then calls
 * LowerBound, a binary search for the first entry whose id is not below the key. It then reads,
 * inserts or removes at that position, shifting the later entries. When the array is full, an
 * insert builds a new block of twice the capacity (at least one slot), copies the entries around
 * the new one into it and frees the old block.
 */
#include "allocator/thread_stack_registry.h"

#include <windows.h>

#include "allocator/slabwick_root.h"
#include "base/immediate_crash.h"

namespace slabwick {

ThreadStackRegistry& ThreadStackRegistry::Get() {
  static constinit ThreadStackRegistry registry;
  return registry;
}

// Returns the first entry whose id is not less than thread_id, or end_ when every id is smaller;
// on an empty registry both ends are null, so count is 0 and null comes back. Example: ids
// {10,20,30} with key 20 gives half 1, and first[1] is not less, so count becomes 1; then
// first[0]=10 is less, so first moves to index 1.
ThreadStackRegistry::Entry* ThreadStackRegistry::LowerBound(uint32_t thread_id) {
  Entry* first = begin_;
  size_t count = static_cast<size_t>(end_ - begin_);
  while (count > 0) {
    const size_t half = count / 2;
    if (first[half].thread_id < thread_id) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

void ThreadStackRegistry::Register(void* stack_address) {
  RegisterThread(::GetCurrentThreadId(), stack_address);
}

void ThreadStackRegistry::Unregister() {
  UnregisterThread(::GetCurrentThreadId());
}

void ThreadStackRegistry::RegisterThread(uint32_t thread_id, void* stack_address) {
  ScopedSlabwickLock guard(lock_);
  Entry* position = LowerBound(thread_id);
  if (position != end_ && position->thread_id == thread_id)
    return;
  const Entry entry = {thread_id, stack_address};
  // With room left, entries from position onward move up one slot, back to front, so none is
  // overwritten before it is copied.
  if (end_ != capacity_end_) {
    for (Entry* p = end_; p != position; --p)
      p[0] = p[-1];
    *position = entry;
    ++end_;
    return;
  }
  const size_t size = static_cast<size_t>(end_ - begin_);
  const size_t old_capacity = static_cast<size_t>(capacity_end_ - begin_);
  // Capping the count at half of SIZE_MAX divided by the entry size keeps capacity * sizeof(Entry)
  // from overflowing, even after doubling.
  constexpr size_t kMaxEntries = SIZE_MAX / sizeof(Entry) / 2;
  if (size + 1 > kMaxEntries)
    base::ImmediateCrash();
  // Doubling an empty capacity of zero gives zero, so the first insert gets one slot; capacities
  // then run 1, 2, 4, 8.
  size_t capacity = old_capacity * 2;
  if (capacity < size + 1)
    capacity = size + 1;
  Entry* storage = static_cast<Entry*>(InternalAllocatorRoot()->Allocate(capacity * sizeof(Entry)));
  const size_t before = static_cast<size_t>(position - begin_);
  for (size_t i = 0; i < before; ++i)
    storage[i] = begin_[i];
  storage[before] = entry;
  for (size_t i = before; i < size; ++i)
    storage[i + 1] = begin_[i];
  if (begin_)
    InternalAllocatorRoot()->Free(begin_);
  begin_ = storage;
  end_ = storage + size + 1;
  capacity_end_ = storage + capacity;
}

void ThreadStackRegistry::UnregisterThread(uint32_t thread_id) {
  ScopedSlabwickLock guard(lock_);
  Entry* position = LowerBound(thread_id);
  if (position == end_ || position->thread_id != thread_id)
    return;
  // Later entries move down one slot; capacity never shrinks.
  for (Entry* p = position; p + 1 != end_; ++p)
    p[0] = p[1];
  --end_;
}

void* ThreadStackRegistry::GetStackAddress(uint32_t thread_id) {
  ScopedSlabwickLock guard(lock_);
  Entry* position = LowerBound(thread_id);
  return position != end_ && position->thread_id == thread_id ? position->stack_address : nullptr;
}

size_t ThreadStackRegistry::size() {
  ScopedSlabwickLock guard(lock_);
  return static_cast<size_t>(end_ - begin_);
}

size_t ThreadStackRegistry::capacity() {
  ScopedSlabwickLock guard(lock_);
  return static_cast<size_t>(capacity_end_ - begin_);
}

size_t ThreadStackRegistry::CopyEntries(Entry* out, size_t max) {
  ScopedSlabwickLock guard(lock_);
  size_t n = 0;
  for (Entry* p = begin_; p != end_ && n < max; ++p)
    out[n++] = *p;
  return n;
}

}  // namespace slabwick
