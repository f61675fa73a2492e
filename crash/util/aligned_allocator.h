// 16-byte aligned memory from the process allocator, for records the system reads with
// aligned loads (the 48-byte memory-map records of another process).

#ifndef CRASH_UTIL_ALIGNED_ALLOCATOR_H_
#define CRASH_UTIL_ALIGNED_ALLOCATOR_H_

#include <stddef.h>

#include <new>
#include <vector>

namespace snagwell {

// `size` bytes aligned to 16; an allocation failure ends the process as out of memory.
void* AlignedAllocate16(size_t size);
void AlignedFree(void* block);

template <class T>
struct AlignedAllocator {
  using value_type = T;
  AlignedAllocator() = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U>&) {}
  T* allocate(size_t count) { return static_cast<T*>(AlignedAllocate16(count * sizeof(T))); }
  void deallocate(T* block, size_t) { AlignedFree(block); }
  template <class U>
  bool operator==(const AlignedAllocator<U>&) const {
    return true;
  }
};

template <class T>
using AlignedVector = std::vector<T, AlignedAllocator<T>>;

}  // namespace snagwell

#endif  // CRASH_UTIL_ALIGNED_ALLOCATOR_H_
