/*
 * Builds a root's heap state: each bucket's slot size, span length and reciprocal, the
 * options-driven set-up of a root, the mapping from request sizes to bucket indices, commit
 * statistics and per-thread cache creation. Init picks a pool, configures quarantines and extras,
 * runs SlabwickBucket::Init (which calls ChooseSpanPageCount) on every bucket and links the root
 * into a process-wide list under g_roots_lock. BucketIndexFor adds the root's extras through
 * AdjustedSize before BucketIndexForAdjusted picks the index. Init holds the root's lock and
 * returns early once initialized_ is set, so a second call changes nothing.
 */
#include "allocator/slabwick_root.h"

#include <new>

#include "allocator/thread_cache.h"
#include "base/immediate_crash.h"

namespace slabwick {

namespace {

// Never written: every path that meets it sees an empty span and takes the slow path.
const SlotSpanMetadata g_sentinel_slot_span = {};

SlabwickLock g_roots_lock;
SlabwickRoot* g_roots = nullptr;
std::atomic<bool> g_any_root_initialized{false};

}  // namespace

SlotSpanMetadata* GetSentinelSlotSpan() {
  return const_cast<SlotSpanMetadata*>(&g_sentinel_slot_span);
}

bool AnyRootInitialized() {
  return g_any_root_initialized.load(std::memory_order_relaxed);
}

// Sizes above 64 KiB get one slot per span of size / 4096 pages, and 1 MiB or more crashes.
// Smaller sizes try 3 to 16 system pages, scoring the bytes left after whole slots plus 8 per
// system page missing from the last partition page, divided by the span's bytes; the strict
// comparison keeps the fewest pages on a tie. For 16 bytes, 3 pages score 8/12288 and 4 pages
// score 0, so 4 wins.
uint32_t ChooseSpanPageCount(uint32_t size) {
  if (size > 64 * 1024) {
    if (size >= 1024 * 1024)
      base::ImmediateCrash();
    return size / kSystemPageSize;
  }
  double best_ratio = 1.0;
  uint32_t best = 0;
  for (uint32_t pages = 3; pages <= 16; ++pages) {
    const size_t bytes = pages * kSystemPageSize;
    size_t waste = bytes % size;
    if (pages % kSystemPagesPerPartitionPage)
      waste += 8 * (kSystemPagesPerPartitionPage - pages % kSystemPagesPerPartitionPage);
    const double ratio = static_cast<double>(waste) / static_cast<double>(bytes);
    if (ratio < best_ratio) {
      best_ratio = ratio;
      best = pages;
    }
  }
  return best;
}

void SlabwickBucket::Init(uint32_t size) {
  slot_size = size;
  // A rounded-up 2^42 / size lets slots_per_span multiply instead of divide: 48-byte slots over 12
  // pages give (49152 * reciprocal) >> 42 = 1024.
  reciprocal = ((uint64_t{1} << kReciprocalShift) - 1) / size + 1;
  active_head = GetSentinelSlotSpan();
  empty_head = nullptr;
  decommitted_head = nullptr;
  const uint32_t pages = ChooseSpanPageCount(size);
  // Zero means no page count scored below the starting ratio of 1.0.
  if (!pages)
    base::ImmediateCrash();
  // The full-span count in bits 8-31 starts at zero.
  packed = pages;
  const uint32_t slots = slots_per_span();
  // Large buckets must be whole pages holding one slot; smaller ones keep the raw size only for
  // single-slot spans above 32 KiB of at least 5 pages, such as 40960 bytes over 10 pages.
  if (size > 64 * 1024) {
    if (size % kSystemPageSize || slots != 1)
      base::ImmediateCrash();
    keeps_raw_size = true;
  } else {
    keeps_raw_size = size > 32 * 1024 && slots == 1 && pages >= 5;
  }
}

void SlotSpanMetadata::Init(SlabwickBucket* owner) {
  freelist_head = 0;
  next = nullptr;
  bucket = owner;
  counts = owner->keeps_raw_size ? kKeepsRawSize : 0;
  // Keeps bits 12-15, clears the ring bit and ring index, and marks the empty freelist sorted.
  flags = static_cast<uint16_t>((flags & 0xF000) + kSorted);
}

SlabwickRoot::SlabwickRoot(const SlabwickRootOptions& options) {
  thread_local_quarantine_.largest_slot_size = kMaxBucketed;
  Init(options);
}

void SlabwickRoot::Init(const SlabwickRootOptions& options) {
  ScopedSlabwickLock guard(lock_);
  if (initialized_)
    return;
  ReservePools();
  if (options.use_configurable_pool && g_pool_bases.configurable_base != ~uintptr_t{0}) {
    if (options.brp_enabled || pool_handle_ != kNoPool)
      base::ImmediateCrash();
    pool_handle_ = kConfigurablePool;
  }
  zero_freed_slots_ = options.zero_freed_slots;
  root_quarantine.Configure(&quarantine_totals, options.root_quarantine);
  second_root_quarantine.Configure(&quarantine_totals, options.second_root_quarantine);
  thread_local_quarantine_ = options.thread_local_quarantine;
  extras_size_ = 0;
  if (options.bucket_distribution > 1)
    base::ImmediateCrash();
  bucket_distribution_ = options.bucket_distribution;
  brp_enabled_ = options.brp_enabled;
  if (brp_enabled_) {
    // The 4 bytes of in-slot metadata are part of the extras AdjustedSize adds to every request.
    in_slot_metadata_size_ = 4;
    extras_size_ = 4 + options.extra_extras_size;
    if (pool_handle_ != kNoPool)
      base::ImmediateCrash();
    pool_handle_ = kBrpPool;
  }
  if (pool_handle_ == kNoPool)
    pool_handle_ = kRegularPool;
  if (pool_handle_ > 3)
    base::ImmediateCrash();
  pool_base_ = PoolBase(pool_handle_);
  pool_base_mask_ = PoolMask(pool_handle_);
  reservation_index_ = ReservationIndexTable(pool_handle_);

  // Zeroing makes system_pages() 0, which is what is_direct_map() tests; the sentinel makes its
  // active list read as empty.
  SlabwickBucket& direct_map = buckets_[kDirectMapBucketIndex];
  direct_map = SlabwickBucket{};
  direct_map.active_head = GetSentinelSlotSpan();
  // LooksValid checks that this address XOR the stored complement is all ones.
  inverted_self_ = ~reinterpret_cast<uintptr_t>(this);
  for (size_t i = 0; i < kNumBuckets; ++i)
    buckets_[i].Init(BucketSlotSize(i));

  with_thread_cache_ = options.with_thread_cache;
  thread_cache_index_ = options.thread_cache_index;
  if (with_thread_cache_) {
    if (thread_cache_index_ < 0 || thread_cache_index_ >= 4)
      base::ImmediateCrash();
    ThreadCache::InitForRoot(this);
  }
  {
    ScopedSlabwickLock roots_guard(g_roots_lock);
    next_root_ = g_roots;
    if (g_roots)
      g_roots->previous_root_ = this;
    g_roots = this;
  }
  metadata_offset_ = g_metadata_offsets[pool_handle_];
  sized_free_ = options.sized_free;
  check_sized_free_ = options.check_sized_free;
  initialized_ = true;
  bool expected = false;
  g_any_root_initialized.compare_exchange_strong(expected, true);
}

// Up to 256 bytes the index steps every 16 bytes. Above, there are eight per power of two: high is
// floor(log2), three the next three bits, and rest rounds up when any lower bit is set. For 257:
// high 8, three 0, rest 1, so 64 - 49 + 1 = 16. Indices past 111 clamp to the direct-map bucket.
// Distribution 0 forces odd indices from 256 up to 109, turning 257 into 17; distributions other
// than 0 and 1 crash.
size_t SlabwickRoot::BucketIndexForAdjusted(size_t adjusted, uint8_t distribution) {
  size_t index;
  if (adjusted <= 256) {
    index = (adjusted - 1) / 16;
  } else {
    const int high = 63 - __builtin_clzll(adjusted);
    const size_t three = (adjusted >> (high - 3)) & 7;
    const size_t rest = (adjusted & ((size_t{1} << (high - 3)) - 1)) ? 1 : 0;
    index = 8 * static_cast<size_t>(high) - 49 + three + rest;
    if (index > kDirectMapBucketIndex)
      index = kDirectMapBucketIndex;
  }
  if (distribution == 0) {
    if (adjusted >= 256 && index < 110)
      index |= 1;
  } else if (distribution != 1) {
    base::ImmediateCrash();
  }
  return index;
}

size_t SlabwickRoot::AdjustedSize(size_t size) const {
  size_t adjusted;
  // Zero bytes count as one so they map to bucket 0.
  if (__builtin_add_overflow(size, size_t{extras_size_} + (size == 0 ? 1 : 0), &adjusted))
    base::ImmediateCrash();
  return adjusted;
}

size_t SlabwickRoot::BucketIndexFor(size_t size) const {
  return BucketIndexForAdjusted(AdjustedSize(size), bucket_distribution_);
}

void SlabwickRoot::AddCommitted(int64_t bytes) {
  // fetch_add returns the old total; a failed compare_exchange_weak reloads max, so the loop ends
  // once max is at least now.
  const int64_t now = committed_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  int64_t max = max_committed_bytes.load(std::memory_order_relaxed);
  while (now > max && !max_committed_bytes.compare_exchange_weak(max, now)) {
  }
}

ThreadCache* SlabwickRoot::CreateThreadCache(bool wait) {
  // Without wait, a thread that finds another creating a cache gets null instead of blocking.
  if (ThreadCache::TornDown())
    return nullptr;
  if (wait)
    thread_cache_creation_lock_.Acquire();
  else if (!thread_cache_creation_lock_.TryAcquire())
    return nullptr;
  ThreadCache* cache = ThreadCache::Create(this, thread_cache_index_);
  thread_cache_creation_lock_.Release();
  return cache;
}

SlabwickRoot* InternalAllocatorRoot() {
  // The root is built by placement new in static storage, so no destructor ever runs; the
  // function-local static constructs it once even with concurrent first calls.
  alignas(SlabwickRoot) static char storage[sizeof(SlabwickRoot)];
  static SlabwickRoot* root = new (storage) SlabwickRoot(SlabwickRootOptions());
  return root;
}

}  // namespace slabwick
