/*
 * Keeps per-thread caches of free small slots for up to four roots and moves slots between those
 * caches and the roots' spans. Create builds a thread's cache inside a zeroed per-thread block
 * found through a TLS index, then publishes it in the thread's fast table. Take and Put serve
 * allocations and frees from singly linked, encoded bucket lists: they refill in batches under the
 * root's lock and trim a list back to half its limit when it overflows. InitForRoot must run for a
 * root before its caches are created, since it registers the root and sets the bucket limits that
 * the constructor copies. A TLS callback destroys each thread's caches at thread exit and switches
 * caching off at process exit.
 */
#include "allocator/thread_cache.h"

#include <windows.h>

#include <atomic>
#include <new>

#include "allocator/debug_record.h"
#include "allocator/freelist.h"
#include "allocator/slabwick_root.h"
#include "base/immediate_crash.h"

namespace slabwick {

namespace {

// Create crashes unless this word still holds its initial value, so a write over the registry is
// caught before a cache is made.
constexpr uint64_t kRegistryMarker = 0x4B43414357424C53ull;  // "SLBWCACK"
// FillFreed writes this word over the start of each slot that enters a cache.
constexpr uint64_t kFillPattern = 0xBADBAD00BADBAD00ull;
constexpr uintptr_t kTornDown = 1;  // The TLS value of a thread whose caches were torn down.

// Holds one cache per thread-cache index. The block is zeroed on allocation, so a null root_ marks
// a cache not yet constructed.
struct ThreadCacheBlock {
  ThreadCache caches[kMaxThreadCacheIndex];
};

// The lock guards the doubly linked list of all live caches that starts at head, and the one-time
// creation of the TLS key.
struct ThreadCacheRegistryData {
  SlabwickLock lock;
  ThreadCache* head = nullptr;
  uint64_t marker = kRegistryMarker;
  void* self = nullptr;
};
constinit ThreadCacheRegistryData g_registry;

DWORD g_key = TLS_OUT_OF_INDEXES;
bool g_key_created = false;
// Holds one root per thread-cache index. InitForRoot sets each entry once by compare-exchange, and
// the exit-time disabling reads them.
std::atomic<SlabwickRoot*> g_cached_roots[kMaxThreadCacheIndex] = {};
// Per-bucket cache limits. There is a single array, which each InitForRoot rewrites from its own
// root's buckets and each cache's constructor copies.
uint8_t g_limits[kThreadCacheBuckets] = {};
std::atomic<bool> g_process_detaching{false};

// The thread's block, 0 for none or kTornDown, keeping the thread's last error.
uintptr_t ThreadBlock() {
  if (!g_key_created)
    return 0;
  // TlsGetValue sets the last error to zero on success, so a nonzero earlier value is put back for
  // the caller.
  const DWORD error = ::GetLastError();
  const uintptr_t value = reinterpret_cast<uintptr_t>(::TlsGetValue(g_key));
  if (error)
    ::SetLastError(error);
  return value;
}

void EnsureThreadCacheKey() {
  // The lock makes concurrent first callers allocate a single key; later calls only check the
  // flag.
  ScopedSlabwickLock guard(g_registry.lock);
  if (g_key_created)
    return;
  const DWORD key = ::TlsAlloc();
  if (key == TLS_OUT_OF_INDEXES)
    base::ImmediateCrash();
  g_key = key;
  g_registry.self = &g_registry;
  g_key_created = true;
}

// Puts both words of the bad entry into stack debug records, then crashes through the freelist
// crash path with the slot size.
[[noreturn]] __attribute__((noinline)) void CrashOnCorruptCachedLink(uint64_t first,
                                                                     uint64_t second,
                                                                     size_t slot_size) {
  SLABWICK_DEBUG_RECORD(first_record, "first", first);
  SLABWICK_DEBUG_RECORD(second_record, "second", second);
  CrashOnCorruptFreelist(slot_size);
}

void FillFreed(uintptr_t slot, uint16_t slot_size) {
  // Fills from the slot's start up to the next 64-byte boundary, but never past the slot's end.
  // For a slot ending in 0x10, (0x10 >> 4) & 3 is 1, so 3 units of 16 bytes (6 words) are written;
  // a 64-byte-aligned slot gets 4 units.
  size_t units = 4 - ((slot >> 4) & 3);
  if (units > slot_size / 16u)
    units = slot_size / 16u;
  uint64_t* words = reinterpret_cast<uint64_t*>(slot);
  for (size_t i = 0; i < units * 2; ++i)
    words[i] = kFillPattern;
}

}  // namespace

namespace thread_cache_internal {
__attribute__((section(".tls$SLB"), used))
uintptr_t g_fast_table_template[kMaxThreadCacheIndex] = {};
}  // namespace thread_cache_internal

uint64_t* ThreadCacheRegistryMarkerForTesting() {
  return &g_registry.marker;
}

ThreadCache* ThreadCache::Create(SlabwickRoot* root, int64_t index) {
  // A null root or a changed registry marker crashes at once.
  if (!root || g_registry.marker != kRegistryMarker)
    base::ImmediateCrash();
  EnsureThreadCacheKey();
  uintptr_t block = ThreadBlock();
  // A thread whose caches were torn down never gets new ones.
  if (block == kTornDown)
    return nullptr;
  if (!block) {
    // The zeroed block leaves every cache's root_ null until that cache is constructed, and the
    // block's address becomes the thread's TLS value.
    void* storage = InternalAllocatorRoot()->Allocate(sizeof(ThreadCacheBlock));
    __builtin_memset(storage, 0, sizeof(ThreadCacheBlock));
    block = reinterpret_cast<uintptr_t>(storage);
    ::TlsSetValue(g_key, storage);
  }
  ThreadCache* cache = &reinterpret_cast<ThreadCacheBlock*>(block)->caches[index];
  // A cache already built at this index is reused as it is.
  if (!cache->root_)
    new (cache) ThreadCache(root);
  ThreadCacheFastTable()[index] = reinterpret_cast<uintptr_t>(cache);
  return cache;
}

ThreadCache::ThreadCache(SlabwickRoot* root)
    : pool_base_(PoolBase(root->pool_handle())),
      pool_base_mask_(PoolMask(root->pool_handle())),
      root_(root),
      thread_id_(::GetCurrentThreadId()),
      quarantine_(root, this) {
  {
    // New caches are pushed at the head of the registry list, which DumpStats walks.
    ScopedSlabwickLock guard(g_registry.lock);
    next_ = g_registry.head;
    if (next_)
      next_->previous_ = this;
    g_registry.head = this;
  }
  for (size_t i = 0; i < kThreadCacheBuckets; ++i) {
    buckets_[i].head = 0;
    buckets_[i].count = 0;
    // A bucket whose root bucket has no active span at this moment gets limit 0. Each Put to it
    // then trims the list to nothing, handing the slot straight back.
    buckets_[i].limit = root->bucket(i)->active_head ? g_limits[i] : 0;
    buckets_[i].slot_size = static_cast<uint16_t>(root->bucket(i)->slot_size);
  }
  quarantine_.Configure(&root->quarantine_totals, root->thread_local_quarantine());
}

ThreadCache::~ThreadCache() {
  {
    // Unlinking first keeps DumpStats, which walks the list under the same lock, from reading a
    // cache that is being destroyed.
    ScopedSlabwickLock guard(g_registry.lock);
    if (previous_)
      previous_->next_ = next_;
    else
      g_registry.head = next_;
    if (next_)
      next_->previous_ = previous_;
  }
  quarantine_.ReleaseAllUnlessLeaking();
  should_purge_ = false;
  ReturnAllBuckets();
  root_ = nullptr;
}

void ThreadCache::InitForRoot(SlabwickRoot* root) {
  // The cache assumes bucket 71 holds 32768-byte slots and kLargestCachedBucket holds 512-byte
  // slots; any other geometry crashes.
  if (root->bucket(71)->slot_size != 32768 ||
      root->bucket(kLargestCachedBucket)->slot_size != 512) {
    base::ImmediateCrash();
  }
  EnsureThreadCacheKey();
  SlabwickRoot* expected = nullptr;
  // Only one root can claim an index; a second root at a taken index crashes.
  if (!g_cached_roots[root->thread_cache_index()].compare_exchange_strong(expected, root))
    base::ImmediateCrash();
  for (size_t i = 0; i < kThreadCacheBuckets; ++i) {
    const uint32_t size = root->bucket(i)->slot_size;
    // Limits fall as slot size grows: a 112-byte bucket may hold 128 slots, a 256-byte one 64, a
    // 512-byte one 32, and larger ones 16. Buckets without an active span get 0.
    g_limits[i] = !root->bucket(i)->active_head ? 0
                  : size <= 128                 ? 128
                  : size <= 256                 ? 64
                  : size <= 512                 ? 32
                                                : 16;
  }
}

uintptr_t ThreadCache::DecodeLink(uintptr_t slot, uint16_t slot_size) const {
  const FreelistEntry* entry = reinterpret_cast<const FreelistEntry*>(slot);
  const uint64_t encoded = entry->encoded_next;
  if (!encoded)
    return 0;
  const uint64_t decoded = __builtin_bswap64(encoded);
  // The decoded value is an offset inside the pool, so any set bit of the pool base means the
  // entry was overwritten.
  if (decoded & pool_base_mask_)
    CrashOnCorruptFreelist(slot_size);
  const uintptr_t next = pool_base_ | decoded;
  // The shadow must be the exact inverse of the link, and the next slot must not lie in the first
  // partition page of its super page. Either failure crashes with both words recorded.
  if (entry->shadow != ~encoded ||
      ((next >> kPartitionPageShift) & (kPartitionPagesPerSuperPage - 1)) == 0) {
    CrashOnCorruptCachedLink(encoded, entry->shadow, slot_size);
  }
  __builtin_prefetch(reinterpret_cast<const void*>(next));
  return next;
}

void ThreadCache::PushSlot(ThreadCacheBucket& bucket, uintptr_t slot) {
  FreelistEntry* entry = reinterpret_cast<FreelistEntry*>(slot);
  // The link stores the old head's offset within the pool, byte-swapped. An empty list stores 0,
  // with a shadow of all ones.
  const uint64_t encoded = bucket.head ? __builtin_bswap64(bucket.head & ~pool_base_mask_) : 0;
  entry->encoded_next = encoded;
  entry->shadow = ~encoded;
  bucket.head = slot;
  ++bucket.count;
}

uintptr_t ThreadCache::Take(size_t index) {
  ++counters_.alloc_count;
  if (index > kLargestCachedBucket) {
    ++counters_.alloc_miss_too_large;
    ++counters_.alloc_misses;
    return 0;
  }
  ThreadCacheBucket& bucket = buckets_[index];
  if (!bucket.head) {
    ++counters_.alloc_miss_empty;
    ++counters_.alloc_misses;
    RefillBucket(index);
    // The refill can come back empty when the root has no slot to give.
    if (!bucket.head)
      return 0;
  } else {
    ++counters_.alloc_hits;
  }
  const uintptr_t slot = bucket.head;
  bucket.head = DecodeLink(slot, bucket.slot_size);
  --bucket.count;
  cached_bytes_ -= bucket.slot_size;
  ++thread_alloc_count_;
  // Byte counts exclude the root's per-slot extras.
  thread_alloc_bytes_ += bucket.slot_size - root_->extras_size();
  return slot;
}

bool ThreadCache::Put(uintptr_t slot, size_t index) {
  ++counters_.free_count;
  if (index > kLargestCachedBucket) {
    ++counters_.free_miss_too_large;
    return false;
  }
  ThreadCacheBucket& bucket = buckets_[index];
  // The fill must come before the push, because the push then writes the link and shadow over the
  // first two words.
  FillFreed(slot, bucket.slot_size);
  PushSlot(bucket, slot);
  cached_bytes_ += bucket.slot_size;
  ++counters_.free_hits;
  // Trimming happens only once count passes the limit: with limit 128, the 129th slot trims the
  // list to 64.
  if (bucket.count > bucket.limit)
    TrimBucket(bucket, bucket.limit / 2);
  if (should_purge_)
    ReturnAllBuckets();
  ++thread_free_count_;
  thread_freed_bytes_ += bucket.slot_size - root_->extras_size();
  return true;
}

void ThreadCache::RefillBucket(size_t index) {
  ++counters_.batch_fill_count;
  ThreadCacheBucket& bucket = buckets_[index];
  // A batch is an eighth of the limit, at least one slot and at most the 16 entries of taken.
  // Limit 128 gives 16, limit 16 gives 2, and limit 0 gives 1.
  size_t target = bucket.limit / 8;
  if (target < 1)
    target = 1;
  uintptr_t taken[16];
  size_t count = 0;
  SlabwickBucket* root_bucket = root_->bucket(index);
  // The root's lock is held only while slots are taken from the spans; the accounting and link
  // writing happen after it is released.
  root_->lock().Acquire();
  while (count < target && count < 16) {
    SlotSpanMetadata* span = root_bucket->active_head;
    uintptr_t slot = span->freelist_head;
    if (slot) {
      if (!RootLooksValid(span))
        CrashOnInvalidRoot();
      span->freelist_head = DecodeCentralLink(slot, root_bucket->slot_size);
      span->counts++;
    } else {
      bool zeroed;
      // With the return-null flags, a slow-path failure ends the batch early instead of crashing,
      // and the slots already taken are kept.
      slot = root_bucket->AllocFromSlowPath(root_, kAllocReturnNull | kAllocFastPathOrReturnNull,
                                            root_bucket->slot_size, kPartitionPageSize, &span,
                                            &zeroed);
      if (!slot)
        break;
      if (!RootLooksValid(span))
        CrashOnInvalidRoot();
    }
    taken[count++] = slot;
  }
  root_->lock().Release();
  for (size_t i = 0; i < count; ++i) {
    const int64_t size = root_bucket->slot_size;
    // Cached slots count as allocated at the root from the moment they are taken. The loop raises
    // max_allocated_bytes to at least the new total, and compare_exchange_weak reloads max on each
    // failure.
    const int64_t now = root_->allocated_bytes.fetch_add(size, std::memory_order_relaxed) + size;
    int64_t max = root_->max_allocated_bytes.load(std::memory_order_relaxed);
    while (now > max && !root_->max_allocated_bytes.compare_exchange_weak(max, now)) {
    }
    FillFreed(taken[i], bucket.slot_size);
    PushSlot(bucket, taken[i]);
  }
  cached_bytes_ += static_cast<uint32_t>(count * bucket.slot_size);
}

void ThreadCache::VerifyList(uintptr_t head, uint16_t slot_size) {
  // The whole list is checked before any slot is given back, so a bad link crashes while no slot
  // of the list has been returned yet.
  for (uintptr_t slot = head; slot;) {
    if (PoolOf(slot) == kNoPool)
      CrashOnAddressOutsidePools();
    slot = DecodeLink(slot, slot_size);
  }
}

void ThreadCache::ReturnChain(uintptr_t head, uint16_t slot_size) {
  SlabwickRoot* root = root_;
  root->lock().Acquire();
  for (uintptr_t slot = head; slot;) {
    // The next link is read before the slot is handed to its span.
    const uintptr_t next = DecodeLink(slot, slot_size);
    SlotSpanMetadata* span = SlotSpanOf(slot, root->metadata_offset());
    // Subtracts the span bucket's slot size, undoing what RefillBucket added when the slot was
    // taken.
    root->allocated_bytes.fetch_sub(span->bucket->slot_size, std::memory_order_relaxed);
    root->FreeToSpanLocked(slot, span);
    slot = next;
  }
  root->lock().Release();
}

void ThreadCache::TrimBucket(ThreadCacheBucket& bucket, uint8_t target) {
  if (target >= bucket.count)
    return;
  VerifyList(bucket.head, bucket.slot_size);
  const uint8_t old_count = bucket.count;
  if (target == 0) {
    ReturnChain(bucket.head, bucket.slot_size);
    bucket.head = 0;
    bucket.count = 0;
  } else {
    uintptr_t last = bucket.head;
    // Walks to the target-th slot, which becomes the new tail; with target 64 it steps over 63
    // links.
    for (uint8_t i = 1; i < target; ++i)
      last = DecodeLink(last, bucket.slot_size);
    const uintptr_t rest = DecodeLink(last, bucket.slot_size);
    ReturnChain(rest, bucket.slot_size);
    FreelistEntry* entry = reinterpret_cast<FreelistEntry*>(last);
    // The new tail gets the end-of-list encoding: link 0 and a shadow of all ones.
    entry->encoded_next = 0;
    entry->shadow = ~uint64_t{0};
    bucket.count = target;
  }
  // Worked example: trimming 129 slots of 16 bytes down to 64 subtracts 65 * 16 = 1040 bytes.
  cached_bytes_ -= static_cast<uint32_t>((old_count - bucket.count) * bucket.slot_size);
}

void ThreadCache::ReturnAllBuckets() {
  should_purge_ = false;
  for (ThreadCacheBucket& bucket : buckets_) {
    if (!bucket.count)
      continue;
    VerifyList(bucket.head, bucket.slot_size);
    ReturnChain(bucket.head, bucket.slot_size);
    cached_bytes_ -= static_cast<uint32_t>(bucket.count * bucket.slot_size);
    bucket.head = 0;
    bucket.count = 0;
  }
}

bool ThreadCache::FindInBucket(uintptr_t slot, size_t index, size_t* position) {
  if (index >= kThreadCacheBuckets)
    return false;
  const ThreadCacheBucket& bucket = buckets_[index];
  uintptr_t entry = bucket.head;
  // The walk stops at count as well as at a zero link.
  for (size_t i = 0; entry && i < bucket.count; ++i) {
    if (entry == slot) {
      *position = i;
      return true;
    }
    entry = DecodeLink(entry, bucket.slot_size);
  }
  return false;
}

void ThreadCache::PurgeCallingThread() {
  for (size_t k = 0; k < kMaxThreadCacheIndex; ++k) {
    // Get returns null for indexes with no cache, and for every index after teardown, so those are
    // skipped.
    if (ThreadCache* cache = Get(static_cast<int64_t>(k)))
      cache->ReturnAllBuckets();
  }
}

bool ThreadCache::IsDefaultRootEnabled() {
  const SlabwickRoot* root = g_cached_roots[0].load(std::memory_order_acquire);
  return root && root->with_thread_cache();
}

ThreadCache* ThreadCache::GetForDefaultRoot() {
  SlabwickRoot* root = g_cached_roots[0].load(std::memory_order_acquire);
  if (!root || !root->with_thread_cache())
    return nullptr;
  if (ThreadCache* cache = Get(root->thread_cache_index()))
    return cache;
  // The root's blocking creation runs only when the thread has no cache yet.
  return root->CreateThreadCacheBlocking();
}

void ThreadCache::DumpStats(bool this_thread_only, ThreadCacheStats* stats, int64_t index) {
  EnsureThreadCacheKey();
  *stats = {};
  auto add = [stats](const ThreadCache* cache) {
    // Counters are summed word by word, which holds only while ThreadCacheCounters consists solely
    // of uint64_t fields.
    const uint64_t* from = &cache->counters_.alloc_count;
    uint64_t* to = &stats->counters.alloc_count;
    for (size_t i = 0; i < sizeof(ThreadCacheCounters) / sizeof(uint64_t); ++i)
      to[i] += from[i];
    stats->cached_bytes += cache->cached_bytes_;
    stats->metadata_bytes += sizeof(ThreadCache);
  };
  // The registry lock keeps other threads' caches from being unlinked while they are summed.
  ScopedSlabwickLock guard(g_registry.lock);
  if (this_thread_only) {
    if (ThreadCache* cache = Get(index))
      add(cache);
    return;
  }
  for (const ThreadCache* cache = g_registry.head; cache; cache = cache->next_)
    add(cache);
}

void DestroyThreadCachesOfCallingThread() {
  const uintptr_t block = ThreadBlock();
  // Both 0 (no block) and kTornDown leave nothing to destroy.
  if (block <= kTornDown)
    return;
  ::TlsSetValue(g_key, nullptr);
  uintptr_t* fast_table = ThreadCacheFastTable();
  ThreadCacheBlock* caches = reinterpret_cast<ThreadCacheBlock*>(block);
  for (size_t k = 0; k < kMaxThreadCacheIndex; ++k) {
    // Each fast-table entry is cleared before its cache is destroyed, so Get no longer returns
    // that cache while it hands its slots back.
    fast_table[k] = kNoThreadCache;
    if (caches->caches[k].root())
      caches->caches[k].~ThreadCache();
  }
  // The block goes back to the internal root that Create took it from.
  InternalAllocatorRoot()->Free(caches);
  ::TlsSetValue(g_key, reinterpret_cast<void*>(kTornDown));
  fast_table[0] = kThreadCachesTornDown;
}

namespace {

// At process exit, caching is switched off for every registered root, so that frees during
// the runtime's shutdown go straight to the spans.
void DisableThreadCaches() {
  for (auto& entry : g_cached_roots) {
    if (SlabwickRoot* root = entry.load())
      root->DisableThreadCache();
  }
}

void NTAPI ThreadCacheTlsCallback(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_DETACH && reason != DLL_PROCESS_DETACH)
    return;
  // At process exit, caching is switched off before the exiting thread's caches are destroyed.
  if (reason == DLL_PROCESS_DETACH)
    DisableThreadCaches();
  DestroyThreadCachesOfCallingThread();
}

}  // namespace

}  // namespace slabwick

// The executable's TLS callbacks run in section order between the runtime's .CRT$XLA and
// .CRT$XLZ markers: .CRT$XLY puts this one after every other callback (the platform
// library's slot destructors and the runtime's thread-local emulation), whose frees it must
// still see cached.
extern "C" {
// The used attribute keeps this pointer in the image even though nothing refers to it by name.
__attribute__((section(".CRT$XLY"), used)) PIMAGE_TLS_CALLBACK slabwick_thread_cache_tls_callback =
    slabwick::ThreadCacheTlsCallback;
}
