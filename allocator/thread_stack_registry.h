// File: allocator/thread_stack_registry.h
//
// ThreadStackRegistry: the process-wide list of the threads the platform thread layer
// started, each with an address near the top of its stack. The thread start routine
// registers the new thread before it runs the thread's work and unregisters it afterwards.
// The list is kept sorted by thread id, one entry per id, in storage from the allocator's
// internal root (never through the shim).
//
// Thread-safety: every operation may be called from any thread and holds the registry's lock
// for its whole duration.

#ifndef ALLOCATOR_THREAD_STACK_REGISTRY_H_
#define ALLOCATOR_THREAD_STACK_REGISTRY_H_

#include <stddef.h>
#include <stdint.h>

#include "allocator/slabwick_lock.h"

namespace slabwick {

class ThreadStackRegistry {
 public:
  struct Entry {
    uint32_t thread_id;
    void* stack_address;
  };

  // The process-wide registry, created on first use and never destroyed.
  static ThreadStackRegistry& Get();

  constexpr ThreadStackRegistry() = default;
  ThreadStackRegistry(const ThreadStackRegistry&) = delete;
  ThreadStackRegistry& operator=(const ThreadStackRegistry&) = delete;

  // Adds the calling thread with `stack_address`; a thread already registered keeps its
  // first address.
  void Register(void* stack_address);
  // Removes the calling thread; does nothing when it is not registered.
  void Unregister();

  // The same for an explicit thread id (tests).
  void RegisterThread(uint32_t thread_id, void* stack_address);
  void UnregisterThread(uint32_t thread_id);

  // The address registered for `thread_id`, or null.
  void* GetStackAddress(uint32_t thread_id);
  size_t size();
  size_t capacity();
  // Copies up to `max` entries in order; returns how many were copied (tests).
  size_t CopyEntries(Entry* out, size_t max);

 private:
  Entry* LowerBound(uint32_t thread_id);

  SlabwickLock lock_;
  Entry* begin_ = nullptr;
  Entry* end_ = nullptr;
  Entry* capacity_end_ = nullptr;
};

// An address inside the caller's stack frame.
#define SLABWICK_CURRENT_STACK_ADDRESS() __builtin_frame_address(0)

}  // namespace slabwick

#endif  // ALLOCATOR_THREAD_STACK_REGISTRY_H_
