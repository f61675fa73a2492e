// The allocator's table of thread stack tops: each thread started by the platform thread layer
// registers the top of its stack when it starts and removes it when it ends, so that the
// allocator's scanners know where every registered thread's stack begins.
//
// Thread-safety: all operations may be called from any thread; they take the table's own lock.

#ifndef ALLOCATOR_STACK_TOP_REGISTRY_H_
#define ALLOCATOR_STACK_TOP_REGISTRY_H_

#include <windows.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace slabwick {

class AllocatorStackTopRegistry {
 public:
  // The process-wide table, created on first use and never destroyed.
  static AllocatorStackTopRegistry& Get();

  AllocatorStackTopRegistry() = default;
  AllocatorStackTopRegistry(const AllocatorStackTopRegistry&) = delete;
  AllocatorStackTopRegistry& operator=(const AllocatorStackTopRegistry&) = delete;

  // Records `stack_top` for the calling thread unless the thread already has an entry.
  void Add(void* stack_top);
  // Forgets the calling thread's entry, if any.
  void Remove();
  // The stack top recorded for `thread_id`, or null.
  void* GetStackTop(DWORD thread_id) const;
  size_t size() const;

 private:
  mutable SRWLOCK lock_ = SRWLOCK_INIT;
  // Sorted by thread id.
  std::vector<std::pair<DWORD, void*>> entries_;
};

}  // namespace slabwick

#endif  // ALLOCATOR_STACK_TOP_REGISTRY_H_
