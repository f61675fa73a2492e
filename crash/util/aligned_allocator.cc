/*
 * Backs AlignedAllocator with the C runtime's aligned heap, ending the process when an allocation
 * fails.
 */
#include "crash/util/aligned_allocator.h"

#include <malloc.h>

#include "base/process/memory.h"

namespace snagwell {

void* AlignedAllocate16(size_t size) {
  // A zero size asks for one byte.
  void* block = _aligned_malloc(size ? size : 1, 16);
  if (!block)
    base::TerminateBecauseOutOfMemory(size);
  return block;
}

void AlignedFree(void* block) {
  _aligned_free(block);
}

}  // namespace snagwell
