// File: allocator/allocator_dispatch.h
//
// The dispatch table behind the process's allocation functions and the malloc root that
// serves it. Every entry point of the shim reads the chain head, picks one slot of the
// AllocatorDispatch it names and calls it: the forwarding table, whose entries call the same
// slot of the allocator table, whose functions allocate from the malloc root.
//
// Thread-safety: every function may be called from any thread at any time; the first call
// builds the malloc root.

#ifndef ALLOCATOR_ALLOCATOR_DISPATCH_H_
#define ALLOCATOR_ALLOCATOR_DISPATCH_H_

#include <stddef.h>
#include <stdint.h>

namespace slabwick {

class SlabwickRoot;

// Slots that return a block take two trailing opaque words, all others one; the shim passes
// zeros and the allocator ignores them.
struct AllocatorDispatch {
  void* (*allocate)(size_t size, void*, void*);                                  // 0
  void* (*allocate_or_null)(size_t size, void*, void*);                          // 1
  void* (*allocate_zeroed)(size_t count, size_t size, void*, void*);             // 2
  void* (*allocate_zeroed_or_null)(size_t count, size_t size, void*, void*);     // 3
  void* (*allocate_aligned_first)(size_t alignment, size_t size, void*, void*);  // 4
  void* (*reallocate)(void* block, size_t size, void*, void*);                   // 5
  void* (*reallocate_or_null)(void* block, size_t size, void*, void*);           // 6
  void (*release)(void* block, void*);                                           // 7
  void (*release_with_size)(void* block, size_t size, void*);                    // 8
  void (*release_with_alignment)(void* block, size_t alignment, void*);          // 9
  void (*release_with_size_and_alignment)(void* block, size_t size, size_t alignment,
                                          void*);                                  // 10
  size_t (*estimate_size)(void* block, void*);                                     // 11
  void (*unused12)(void*, void*);                                                  // 12
  void (*unused13)(void*, void*);                                                  // 13
  uint32_t (*allocate_batch)(size_t size, void** results, uint32_t count, void*);  // 14
  void (*release_batch)(void** blocks, uint32_t count, void*);                     // 15
  void (*unused16)(void*, void*);                                                  // 16
  void* (*allocate_aligned)(size_t size, size_t alignment, void*, void*);          // 17
  void* (*allocate_aligned_or_null)(size_t size, size_t alignment, void*, void*);  // 18
  void* (*reallocate_aligned)(void* block, size_t size, size_t alignment, void*,
                              void*);  // 19
  void* (*reallocate_aligned_or_null)(void* block, size_t size, size_t alignment, void*,
                                      void*);   // 20
  void (*release_aligned)(void* block, void*);  // 21
  const AllocatorDispatch* next;
};

// The first table of the chain (the forwarding table; nothing changes it).
const AllocatorDispatch* GetChainHead();
// The table of the allocator's own functions.
const AllocatorDispatch* GetAllocatorTable();

// The malloc root, built on the first call.
SlabwickRoot* GetMallocRoot();
SlabwickRoot* GetMallocRootForDiagnostics();
// Entry `index` (0-8) of the root-pointer table; entry 8 is the malloc root once built.
SlabwickRoot* GetRootSlot(size_t index);

// Free-path hooks (none installed in this program): an observer of every hooked free and an
// override that may take the block.
struct FreeHooks {
  bool enabled;
  void (*observer)(void* const* block);
  bool (*override_free)(void* block);
};
void SetFreeHooks(const FreeHooks& hooks);
// Runs the hooks (when enabled), then frees `block` to its root.
void FreeWithHooks(void* block);

}  // namespace slabwick

#endif  // ALLOCATOR_ALLOCATOR_DISPATCH_H_
