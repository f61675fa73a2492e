// File: allocator/thread_cache.h
//
// ThreadCache: for one thread and one root, short lists of free slots of the small buckets
// (up to 512 bytes), so that most allocations and frees of small blocks take no lock. A
// cache refills itself from its root in batches (a limit / 8 slots under one lock) and gives
// slots back in batches when a bucket passes its limit. Cached slots are chained like span
// freelists (encoded link, inverse shadow) with the pool base copied from the root.
//
// Each thread's caches live in one block from the internal root, whose address is the
// thread's value of a TLS index. The allocation paths find a cache through the thread's fast
// table instead: four cache pointers in the executable's static TLS block (see
// ThreadCacheFastTable). Neither goes through the language's thread_local, which mingw
// emulates with blocks from malloc. The allocator's TLS callback, placed after every other
// callback of the executable, tears the caches down at thread exit, after which the thread
// never gets a cache again.
//
// Thread-safety: a cache is used only by its own thread; transfers to and from the spans
// take the root's lock; the registry of all caches has its own lock.

#ifndef ALLOCATOR_THREAD_CACHE_H_
#define ALLOCATOR_THREAD_CACHE_H_

#include <stddef.h>
#include <stdint.h>

#include "allocator/scheduler_loop_quarantine.h"
#include "allocator/slabwick_lock.h"

namespace slabwick {

class SlabwickRoot;

inline constexpr size_t kThreadCacheBuckets = 72;
inline constexpr size_t kMaxThreadCacheIndex = 4;
inline constexpr uint16_t kLargestCachedBucket = 23;  // Slot size 512.

// Fast-table entry values other than a cache's address.
inline constexpr uintptr_t kNoThreadCache = 0;
inline constexpr uintptr_t kThreadCachesTornDown = 1;  // Entry 0 only.

namespace thread_cache_internal {
// The template of the fast table in the image's TLS data (section .tls$SLB, between the
// runtime's _tls_start and _tls_end); the loader copies it into each thread's static TLS
// block, so every thread starts with four zero entries.
extern uintptr_t g_fast_table_template[kMaxThreadCacheIndex];
}  // namespace thread_cache_internal

}  // namespace slabwick

// The image's TLS index and the start of its TLS template, from the runtime's TLS directory.
extern "C" unsigned long _tls_index;
extern "C" char _tls_start;

namespace slabwick {

// The calling thread's fast table, indexed by thread-cache index: kNoThreadCache,
// kThreadCachesTornDown or the cache. mingw's compiler has no native thread-local storage
// (thread_local is emulated through malloc), so the table is reached as the platform's own
// compilers reach static TLS: the TEB's TLS array (gs:0x58) at the image's TLS index, plus
// the table's offset in the image's TLS template. No call, lock or atomic operation.
inline uintptr_t* ThreadCacheFastTable() {
  char** tls_array;
  asm("movq %%gs:0x58, %0" : "=r"(tls_array));
  return reinterpret_cast<uintptr_t*>(
      tls_array[_tls_index] +
      (reinterpret_cast<char*>(thread_cache_internal::g_fast_table_template) - &_tls_start));
}

struct ThreadCacheBucket {
  uintptr_t head;
  uint8_t count;
  uint8_t limit;
  uint16_t slot_size;
};

struct ThreadCacheCounters {
  uint64_t alloc_count;
  uint64_t alloc_hits;
  uint64_t alloc_misses;
  uint64_t alloc_miss_empty;
  uint64_t alloc_miss_too_large;
  uint64_t free_count;
  uint64_t free_hits;
  uint64_t free_miss_too_large;
  uint64_t batch_fill_count;
};

struct ThreadCacheStats {
  ThreadCacheCounters counters;
  uint32_t cached_bytes;
  uint32_t metadata_bytes;
};

class ThreadCache {
 public:
  // The calling thread's cache for thread-cache index `index`, or null (none yet, or the
  // thread's caches were torn down): its fast-table entry.
  static ThreadCache* Get(int64_t index) {
    const uintptr_t entry = ThreadCacheFastTable()[index];
    return entry > kThreadCachesTornDown ? reinterpret_cast<ThreadCache*>(entry) : nullptr;
  }
  // Creates the calling thread's cache for `root`; null once the thread was torn down.
  static ThreadCache* Create(SlabwickRoot* root, int64_t index);
  // Registers `root` (with the thread-cache option) at its index; crashes on a taken index
  // or a bucket geometry the cache does not fit.
  static void InitForRoot(SlabwickRoot* root);
  // Whether the calling thread's caches were torn down.
  static bool TornDown() { return ThreadCacheFastTable()[0] == kThreadCachesTornDown; }
  // Returns every cached slot of the calling thread's caches to their spans.
  static void PurgeCallingThread();
  // Whether the default root (the one registered at thread-cache index 0) caches.
  static bool IsDefaultRootEnabled();
  // The calling thread's cache of the default root, created (waiting for the root's creation
  // lock) when absent; null when the default root does not cache or the thread's caches were
  // torn down.
  static ThreadCache* GetForDefaultRoot();

  explicit ThreadCache(SlabwickRoot* root);
  ~ThreadCache();
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // A cached slot of root bucket `index`, refilling an empty bucket; 0 on a miss.
  uintptr_t Take(size_t index);
  // Caches `slot` of root bucket `index`; false when the bucket is not cached.
  bool Put(uintptr_t slot, size_t index);
  // Counts an allocation or free the root served without the cache.
  void CountAllocation(size_t usable) {
    ++thread_alloc_count_;
    thread_alloc_bytes_ += usable;
  }
  void CountFree(size_t usable) {
    ++thread_free_count_;
    thread_freed_bytes_ += usable;
  }
  void ReturnAllBuckets();
  // Whether `slot` sits in bucket `index`, and where (0 for the head).
  bool FindInBucket(uintptr_t slot, size_t index, size_t* position);

  const ThreadCacheBucket& bucket(size_t index) const { return buckets_[index]; }
  const ThreadCacheCounters& counters() const { return counters_; }
  uint32_t cached_bytes() const { return cached_bytes_; }
  SlabwickRoot* root() const { return root_; }
  uint64_t thread_alloc_count() const { return thread_alloc_count_; }
  SchedulerLoopQuarantineBranch& quarantine_branch() { return quarantine_; }
  uint64_t thread_free_count() const { return thread_free_count_; }

  // Sums the counters of the calling thread's cache at `index` (this_thread_only) or of
  // every cache of every root.
  static void DumpStats(bool this_thread_only, ThreadCacheStats* stats, int64_t index);

 private:
  friend class ThreadCacheRegistry;
  void RefillBucket(size_t index);
  void TrimBucket(ThreadCacheBucket& bucket, uint8_t target);
  uintptr_t DecodeLink(uintptr_t slot, uint16_t slot_size) const;
  void PushSlot(ThreadCacheBucket& bucket, uintptr_t slot);
  void ReturnChain(uintptr_t head, uint16_t slot_size);
  void VerifyList(uintptr_t head, uint16_t slot_size);

  uint32_t cached_bytes_ = 0;
  bool should_purge_ = false;
  uintptr_t pool_base_ = 0;
  uintptr_t pool_base_mask_ = 0;
  ThreadCacheCounters counters_ = {};
  uint64_t thread_alloc_count_ = 0;
  uint64_t thread_alloc_bytes_ = 0;
  uint64_t thread_free_count_ = 0;
  uint64_t thread_freed_bytes_ = 0;
  ThreadCacheBucket buckets_[kThreadCacheBuckets] = {};
  SlabwickRoot* root_ = nullptr;
  uint32_t thread_id_ = 0;
  ThreadCache* next_ = nullptr;
  ThreadCache* previous_ = nullptr;
  SchedulerLoopQuarantineBranch quarantine_;
};

// Tears down the calling thread's caches (what the TLS callback does at thread exit).
void DestroyThreadCachesOfCallingThread();

// The registry marker word, for tests of its check.
uint64_t* ThreadCacheRegistryMarkerForTesting();

}  // namespace slabwick

#endif  // ALLOCATOR_THREAD_CACHE_H_
