/*
 * Keeps a process-wide vector of (thread id, stack top) pairs sorted by id, so that Add, Remove
 * and GetStackTop each find a thread's slot with one binary search. Writers take the SRW lock
 * exclusively through a scoped holder, and readers take it shared. Add and Remove act only on the
 * calling thread's own id.
 */
#include "allocator/stack_top_registry.h"

#include <algorithm>
#include <new>

namespace slabwick {

namespace {

// Holds the SRW lock exclusively for the holder's lifetime, so every return path in Add and Remove
// releases it.
class ScopedExclusive {
 public:
  explicit ScopedExclusive(SRWLOCK* lock) : lock_(lock) { ::AcquireSRWLockExclusive(lock_); }
  ScopedExclusive(const ScopedExclusive&) = delete;
  ScopedExclusive& operator=(const ScopedExclusive&) = delete;
  ~ScopedExclusive() { ::ReleaseSRWLockExclusive(lock_); }

 private:
  SRWLOCK* lock_;
};

// Orders an entry against a bare id so that lower_bound can search the pair vector by thread id.
bool IdLess(const std::pair<DWORD, void*>& entry, DWORD id) {
  return entry.first < id;
}

}  // namespace

AllocatorStackTopRegistry& AllocatorStackTopRegistry::Get() {
  // Never destroyed: threads may end after static destructors have run.
  alignas(AllocatorStackTopRegistry) static unsigned char storage[sizeof(
      AllocatorStackTopRegistry)];
  // Placement new into static storage builds the table once, and no destructor is ever registered
  // for it.
  static AllocatorStackTopRegistry* const instance = new (storage) AllocatorStackTopRegistry();
  return *instance;
}

void AllocatorStackTopRegistry::Add(void* stack_top) {
  const DWORD id = ::GetCurrentThreadId();
  ScopedExclusive hold(&lock_);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id, IdLess);
  // A second Add from the same thread keeps the first stack top. Inserting at the lower_bound
  // position keeps the vector sorted.
  if (it != entries_.end() && it->first == id) return;
  entries_.insert(it, {id, stack_top});
}

void AllocatorStackTopRegistry::Remove() {
  const DWORD id = ::GetCurrentThreadId();
  ScopedExclusive hold(&lock_);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id, IdLess);
  if (it != entries_.end() && it->first == id) entries_.erase(it);
}

void* AllocatorStackTopRegistry::GetStackTop(DWORD thread_id) const {
  ::AcquireSRWLockShared(&lock_);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), thread_id, IdLess);
  void* top = (it != entries_.end() && it->first == thread_id) ? it->second : nullptr;
  ::ReleaseSRWLockShared(&lock_);
  return top;
}

size_t AllocatorStackTopRegistry::size() const {
  ::AcquireSRWLockShared(&lock_);
  size_t count = entries_.size();
  ::ReleaseSRWLockShared(&lock_);
  return count;
}

}  // namespace slabwick
