// File: allocator/runtime_hooks.h
//
// The allocation entry points of the second language's runtime (allocate with a size and an
// alignment, free, reallocate), mapped onto the shim's unchecked functions: its blocks come
// from the same pool as everything else, and a failure is reported to the runtime as null.
//
// Thread-safety: callable from any thread.

#ifndef ALLOCATOR_RUNTIME_HOOKS_H_
#define ALLOCATOR_RUNTIME_HOOKS_H_

#include <stddef.h>

namespace slabwick {

// Null for an alignment above 1 MiB or on failure.
void* RuntimeAllocHook(size_t size, size_t alignment);
// `size` is ignored.
void RuntimeDeallocHook(void* block, size_t size, size_t alignment);
// `old_size` is ignored; a new size of 0 frees the block and gives null.
void* RuntimeReallocHook(void* block, size_t old_size, size_t alignment, size_t new_size);

}  // namespace slabwick

#endif  // ALLOCATOR_RUNTIME_HOOKS_H_
