/*
 * Routes the second language's runtime allocation calls to the shim's unchecked functions. The
 * aligned entry points are used only above 8-byte alignment, so each block is freed and resized by
 * the same family that made it.
 */
#include "allocator/runtime_hooks.h"

#include "allocator/allocator_shim.h"

namespace slabwick {

namespace {

// Blocks of alignment above this go through the aligned entry points both ways.
constexpr size_t kPlainAlignment = 8;
constexpr size_t kMaxAlignment = 1024 * 1024;

}  // namespace

void* RuntimeAllocHook(size_t size, size_t alignment) {
  // Above 1 MiB the request is refused here and never reaches the aligned path.
  if (alignment > kMaxAlignment)
    return nullptr;
  if (alignment <= kPlainAlignment)
    return ShimMallocUnchecked(size);
  return ShimAlignedMallocUnchecked(size, alignment);
}

void RuntimeDeallocHook(void* block, size_t, size_t alignment) {
  if (alignment > kPlainAlignment)
    ShimAlignedFree(block);
  else
    ShimFree(block);
}

void* RuntimeReallocHook(void* block, size_t, size_t alignment, size_t new_size) {
  if (alignment > kPlainAlignment)
    return ShimAlignedReallocUnchecked(block, new_size, alignment);
  return ShimReallocUnchecked(block, new_size);
}

}  // namespace slabwick
