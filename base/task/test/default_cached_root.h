// For tests of the task-scheduling code's use of the allocator's per-thread machinery: a
// root with thread caches and an enabled thread-local quarantine, registered as the
// process's default root (thread-cache index 0), and a scope that switches the task-controlled
// quarantine purge on. The root is made on first use and lives for the process (a
// thread-cache index is taken once); every thread gets its own cache of it.

#ifndef BASE_TASK_TEST_DEFAULT_CACHED_ROOT_H_
#define BASE_TASK_TEST_DEFAULT_CACHED_ROOT_H_

#include <stddef.h>

#include "allocator/scheduler_loop_quarantine.h"
#include "allocator/slabwick_root.h"
#include "allocator/thread_cache.h"

namespace base::test {

inline slabwick::SlabwickRoot* DefaultCachedRoot() {
  static slabwick::SlabwickRoot* const root = [] {
    slabwick::SlabwickRootOptions options;
    options.with_thread_cache = true;
    options.thread_cache_index = 0;
    options.thread_local_quarantine.enabled = true;
    options.thread_local_quarantine.capacity_bytes = 1 << 20;
    return new slabwick::SlabwickRoot(options);
  }();
  return root;
}

// Quarantines a fresh block of `size` bytes of the default root in the calling thread's
// branch, as a last release with the quarantine request would.
inline void QuarantineFreshBlock(size_t size) {
  slabwick::SlabwickRoot* root = DefaultCachedRoot();
  slabwick::ThreadCache* cache = slabwick::ThreadCache::GetForDefaultRoot();
  const size_t index = root->BucketIndexFor(size);
  cache->quarantine_branch().Hold(reinterpret_cast<uintptr_t>(root->Allocate(size)), index,
                                  slabwick::BucketSlotSize(index));
}

class ScopedTaskControlledQuarantinePurge {
 public:
  ScopedTaskControlledQuarantinePurge() {
    DefaultCachedRoot();
    slabwick::SetTaskControlledQuarantinePurge(true);
  }
  ~ScopedTaskControlledQuarantinePurge() { slabwick::SetTaskControlledQuarantinePurge(false); }
  ScopedTaskControlledQuarantinePurge(const ScopedTaskControlledQuarantinePurge&) = delete;
  ScopedTaskControlledQuarantinePurge& operator=(const ScopedTaskControlledQuarantinePurge&) =
      delete;
};

}  // namespace base::test

#endif  // BASE_TASK_TEST_DEFAULT_CACHED_ROOT_H_
