// Allocation, reallocation and free on a root: the locked fast path over the bucket's active
// slot span, the slow path when it has no free slot, and the statistics.

#include <string.h>

#include "allocator/backup_ref_count.h"
#include "allocator/freelist.h"
#include "allocator/out_of_memory.h"
#include "allocator/slabwick_root.h"
#include "allocator/thread_cache.h"
#include "base/immediate_crash.h"

namespace slabwick {

namespace {

// Clears the low 35 bits, so two addresses give the same result only when they lie in the same 32
// GiB-aligned window of 32 GiB. Compared below with the regular pool's base.
constexpr uintptr_t kPoolPairMask = ~((uintptr_t{32} << 30) - 1);

// A lock-free maximum. compare_exchange_weak reloads seen on failure, so the loop ends once the
// store succeeds or now no longer exceeds the stored value.
void RaiseMax(std::atomic<int64_t>& max, int64_t now) {
  int64_t seen = max.load(std::memory_order_relaxed);
  while (now > seen && !max.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

// The pool of a block that must be one of the allocator's; crashes otherwise.
PoolHandle CheckedPoolOf(uintptr_t address) {
  // The mask test accepts any address in the regular pool's window. Otherwise the address must be
  // in the configurable pool, or the process crashes before any metadata is read.
  if ((address & kPoolPairMask) != g_pool_bases.regular_base && !IsInConfigurablePool(address))
    CrashOnAddressOutsidePools();
  return PoolOf(address);
}

// Usable bytes plus extras. Spans that keep a raw size report the exact adjusted size; all others
// report the bucket's slot size.
size_t SlotBytes(const SlotSpanMetadata* span) {
  return span->keeps_raw_size() ? span->raw_size() : span->bucket->slot_size;
}

// The smallest power of two not below `value`; 0 when it does not fit.
size_t NextPowerOfTwo(size_t value) {
  if (value <= 1)
    return 1;
  // Values above 2^63 would need 2^64, which does not fit in size_t.
  if (value > (size_t{1} << 63))
    return 0;
  // For 5, value - 1 = 4 has 61 leading zeros, giving 1 << 3 = 8. Subtracting one first makes
  // exact powers map to themselves, e.g. 8 → 7 → 8.
  return size_t{1} << (64 - __builtin_clzll(value - 1));
}

}  // namespace

// Takes a slot for bucket index from the thread cache when possible. Otherwise it takes one under
// the root lock from the active span's freelist, or from the slow path. slot_bytes receives the
// slot's size including extras, zeroed receives whether the slow path delivered zeroed memory, and
// 0 means failure.
uintptr_t SlabwickRoot::AllocateOnLockedPath(size_t index, size_t adjusted, uint32_t flags,
                                             size_t span_alignment, bool always_slow,
                                             size_t* slot_bytes, bool* zeroed) {
  *zeroed = false;
  ThreadCache* cache = nullptr;
  // always_slow bypasses both the cache and the freelist, so over-aligned requests reach the slow
  // path, the only one given span_alignment.
  if (with_thread_cache_ && !always_slow) {
    cache = ThreadCache::Get(thread_cache_index_);
    if (!cache)
      cache = TryCreateThreadCache();
    if (cache) {
      if (const uintptr_t slot = cache->Take(index)) {
        *slot_bytes = cache->bucket(index).slot_size;
        // A cached slot skips the byte accounting below, but its ref count is reset to alive just
        // as on the locked path.
        if (brp_enabled_)
          RefCountOf(slot, *slot_bytes)->store(kRefCountAlive, std::memory_order_relaxed);
        return slot;
      }
    }
  }
  SlabwickBucket* bucket = &buckets_[index];
  lock_.Acquire();
  SlotSpanMetadata* span = bucket->active_head;
  uintptr_t slot = span->freelist_head;
  if (!always_slow && slot) {
    if (!RootLooksValid(span))
      CrashOnInvalidRoot();
    // Freelist links are stored encoded, and decoding the next one needs the bucket's slot size.
    span->freelist_head = DecodeCentralLink(slot, bucket->slot_size);
    span->counts++;
    // Clears both freelist words so that no link data remains in the block handed out.
    reinterpret_cast<FreelistEntry*>(slot)->encoded_next = 0;
    reinterpret_cast<FreelistEntry*>(slot)->shadow = 0;
  } else {
    // The slow path may move to another span, reported back through span, and says whether the
    // memory is already zeroed.
    slot = bucket->AllocFromSlowPath(this, flags, adjusted, span_alignment, &span, zeroed);
    if (!slot) {
      // Failure leaves the lock released, as every exit from this method does.
      lock_.Release();
      return 0;
    }
    if (!RootLooksValid(span))
      CrashOnInvalidRoot();
  }
  lock_.Release();
  // Statistics are updated outside the lock. fetch_add returns the old total, so adding slot_size
  // again gives the new total that RaiseMax compares. The full slot size is counted, not the
  // request.
  const int64_t slot_size = span->bucket->slot_size;
  RaiseMax(max_allocated_bytes,
           allocated_bytes.fetch_add(slot_size, std::memory_order_relaxed) + slot_size);
  *slot_bytes = SlotBytes(span);
  // The cache's counters see the usable size, without extras.
  if (cache)
    cache->CountAllocation(*slot_bytes - extras_size_);
  if (brp_enabled_)
    RefCountOf(slot, slot_size)->store(kRefCountAlive, std::memory_order_relaxed);
  return slot;
}

uintptr_t SlabwickRoot::AllocateNoHooks(size_t size, uint32_t flags, size_t* slot_bytes,
                                        bool* zeroed) {
  const size_t adjusted = AdjustedSize(size);
  const size_t index = BucketIndexForAdjusted(adjusted, bucket_distribution_);
  // Ordinary requests use partition-page span alignment and never force the slow path.
  return AllocateOnLockedPath(index, adjusted, flags, kPartitionPageSize, false, slot_bytes,
                              zeroed);
}

void* SlabwickRoot::Allocate(size_t size, uint32_t flags) {
  size_t slot_bytes;
  bool zeroed;
  const uintptr_t slot = AllocateNoHooks(size, flags, &slot_bytes, &zeroed);
  // Zero fill covers only the usable part, and is skipped when the slow path already delivered
  // zeroed memory.
  if (slot && (flags & kAllocZeroFill) && !zeroed)
    memset(reinterpret_cast<void*>(slot), 0, slot_bytes - extras_size_);
  return reinterpret_cast<void*>(slot);
}

void* SlabwickRoot::AllocateAligned(size_t alignment, size_t size, bool return_null) {
  const uint32_t flags = kAllocNoHooks | (return_null ? kAllocReturnNull : 0);
  // Up to 16 bytes the ordinary path is enough. Alignment 0 and non-powers of two such as 12
  // crash.
  if (alignment <= 16) {
    if (!alignment || (alignment & (alignment - 1)))
      base::ImmediateCrash();
    return Allocate(size, flags);
  }
  if (alignment & (alignment - 1))
    base::ImmediateCrash();
  if (alignment > 1024 * 1024)
    base::ImmediateCrash();
  size_t adjusted = AdjustedSize(size);
  // Up to a partition page, the size is rounded up to a power of two and the result's alignment is
  // checked at the end. E.g. alignment 64 with adjusted 100 gives rounded 128, request = 128 −
  // extras_size_, and adjusted becomes 128 again.
  if (alignment <= kPartitionPageSize) {
    const size_t rounded = adjusted < alignment ? alignment : NextPowerOfTwo(adjusted);
    const size_t request = rounded - extras_size_;
    // rounded is 0 when the size would need more than 2^63 bytes. request < size means the rounded
    // slot cannot hold size once the extras are taken out.
    if (!rounded || request < size) {
      if (return_null)
        return nullptr;
      ReportOutOfMemory(size);
    }
    adjusted = request + extras_size_ + (request == 0 ? 1 : 0);
    if (adjusted < request)
      base::ImmediateCrash();
  }
  const size_t index = BucketIndexForAdjusted(adjusted, bucket_distribution_);
  // Above a partition page the span itself must carry the alignment, so the slow path is forced
  // with that alignment.
  const size_t span_alignment = alignment > kPartitionPageSize ? alignment : kPartitionPageSize;
  size_t slot_bytes;
  bool zeroed;
  const uintptr_t slot = AllocateOnLockedPath(index, adjusted, flags, span_alignment,
                                              alignment > kPartitionPageSize, &slot_bytes, &zeroed);
  // A failed allocation returns 0, which passes this test because 0 is aligned to everything, and
  // so comes back as null.
  if (slot & (alignment - 1))
    base::ImmediateCrash();
  return reinterpret_cast<void*>(slot);
}

void* SlabwickRoot::Reallocate(void* block, size_t size, bool return_null) {
  const uint32_t flags = kAllocNoHooks | (return_null ? kAllocReturnNull : 0);
  if (!block)
    return Allocate(size, flags);
  if (size == 0) {
    Free(block);
    return nullptr;
  }
  // No direct map can serve a size this large, so it is refused before the block's metadata is
  // touched.
  if (size > kMaxDirectMapped) {
    if (return_null)
      return nullptr;
    ReportOutOfMemory(size);
  }
  const uintptr_t address = reinterpret_cast<uintptr_t>(block);
  const PoolHandle pool = PoolOf(address);
  if (pool == kNoPool)
    CrashOnAddressOutsidePools();
  // The owner is found from the block's pool rather than taken to be this root, so the block is
  // resized under its own root's lock.
  const int64_t offset = g_metadata_offsets[pool];
  SlabwickRoot* owner = RootOf(address, offset);
  SlotSpanMetadata* span = SlotSpanOf(address, offset);
  owner->lock_.Acquire();
  if (!RootLooksValid(span))
    CrashOnInvalidRoot();
  const size_t old_bytes = SlotBytes(span);
  bool in_place;
  // Direct-mapped resizing runs under the lock, while bucketed in-place resizing runs after the
  // lock is released.
  if (span->bucket->is_direct_map()) {
    in_place = owner->ResizeDirectMapInPlace(span, size);
    owner->lock_.Release();
  } else {
    owner->lock_.Release();
    in_place = owner->TryReallocInPlace(address, span, size);
  }
  if (in_place)
    return block;
  size_t slot_bytes;
  bool zeroed;
  // The new block comes from this root. The copy takes the smaller of the new size and the old
  // usable size, so shrinking 100 usable bytes to 40 copies 40.
  const uintptr_t slot = AllocateNoHooks(size, flags, &slot_bytes, &zeroed);
  if (!slot) {
    if (return_null)
      return nullptr;
    ReportOutOfMemory(size);
  }
  const size_t old_usable = old_bytes - owner->extras_size_;
  memcpy(reinterpret_cast<void*>(slot), block, size < old_usable ? size : old_usable);
  // The old block is freed through its owning root, and only after the copy.
  owner->Free(block);
  return reinterpret_cast<void*>(slot);
}

void SlabwickRoot::FreeToSpan(uintptr_t slot, SlotSpanMetadata* span) {
  lock_.Acquire();
  FreeToSpanLocked(slot, span);
  lock_.Release();
}

void SlabwickRoot::FreeToSpanLocked(uintptr_t slot, SlotSpanMetadata* span) {
  // Catches a slot freed twice only when it is already at the head of the freelist.
  if (slot == span->freelist_head)
    CrashOnImmediateDoubleFree();
  WriteFreelistEntry(slot, span->freelist_head);
  span->freelist_head = slot;
  // Pushing at the head breaks any address order the freelist had.
  span->flags &= static_cast<uint16_t>(~SlotSpanMetadata::kSorted);
  // A span with no allocated slots cannot take a free.
  if (!span->allocated())
    base::ImmediateCrash();
  const uint32_t was_allocated = span->allocated();
  span->counts--;
  // Spans that were full, or that have just become empty, need list changes that only the slow
  // case makes.
  if (span->marked_full() || was_allocated == 1)
    span->OnFreeSlowCase(this);
}

void SlabwickRoot::Free(void* block) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(block);
  if (!address)
    return;
  // Crashes on an address outside both pools before the metadata lookup below.
  CheckedPoolOf(address);
  __builtin_prefetch(block);
  // Uses this root's metadata offset, whereas Reallocate and UsableSize look the offset up by
  // pool.
  SlotSpanMetadata* span = SlotSpanOf(address, metadata_offset_);
  // false means the slot stays quarantined behind live references and must not reach the freelist
  // yet.
  if (brp_enabled_ && !BackupRefCountFreeStep(address, span))
    return;
  FreeAfterBackupRefCount(address, span);
}

bool SlabwickRoot::BackupRefCountFreeStep(uintptr_t slot, SlotSpanMetadata* span) {
  const size_t slot_size = span->bucket->slot_size;
  InSlotRefCount* count = RefCountOf(slot, slot_size);
  // The top bit is masked off before the comparison with kRefCountAlive.
  const uint32_t seen = count->load(std::memory_order_relaxed) & 0x7FFFFFFF;
  if (seen != kRefCountAlive)
    FillFreedSlot(this, span, slot);
  uint32_t previous = count->load();
  // Clears the alive bit atomically and keeps the exact prior value, so a second free and live
  // references can be told apart.
  while (!count->compare_exchange_weak(previous, previous & ~kRefCountAlive)) {
  }
  if (!(previous & kRefCountAlive))
    DiagnoseDoubleFree(previous, slot, span);
  // With references remaining, the slot stays off the freelist and is counted as quarantined, both
  // currently and cumulatively.
  if (previous & kRefCountMask) {
    // A reference that appeared between the read and the clear means a racing owner.
    if (seen == kRefCountAlive)
      base::ImmediateCrash();
    brp_quarantined_bytes.fetch_add(static_cast<int64_t>(slot_size), std::memory_order_relaxed);
    brp_quarantined_count.fetch_add(1, std::memory_order_relaxed);
    cumulative_brp_quarantined_bytes.fetch_add(static_cast<int64_t>(slot_size),
                                               std::memory_order_relaxed);
    cumulative_brp_quarantined_count.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void SlabwickRoot::FreeAfterBackupRefCount(uintptr_t address, SlotSpanMetadata* span) {
  void* const block = reinterpret_cast<void*>(address);
  SlabwickBucket* bucket = span->bucket;
  // Bucketed slots go to the thread cache first. A free is counted there only when Put declines
  // the slot, and the slot then goes to its span.
  if (with_thread_cache_) {
    if (ThreadCache* cache = ThreadCache::Get(thread_cache_index_)) {
      if (!bucket->is_direct_map() && cache->Put(address, static_cast<size_t>(bucket - buckets_))) {
        return;
      }
      cache->CountFree(SlotBytes(span) - extras_size_);
    }
  }
  if (zero_freed_slots_ && !bucket->is_direct_map() &&
      ((uint64_t{bucket->system_pages()} * kSystemPageSize * bucket->reciprocal) >>
       (kReciprocalShift + 1))) {
    memset(block, 0, SlotBytes(span) - extras_size_);
  }
  // Accounting drops only here, so slots kept by the thread cache stay counted as allocated.
  allocated_bytes.fetch_sub(bucket->slot_size, std::memory_order_relaxed);
  FreeToSpan(address, span);
}

void SlabwickRoot::FreeWithSize(void* block, size_t size) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(block);
  if (!address)
    return;
  // With sized free off, the given size is not checked at all.
  if (!sized_free_)
    return Free(block);
  CheckedPoolOf(address);
  SlotSpanMetadata* span = SlotSpanOf(address, metadata_offset_);
  const size_t adjusted = AdjustedSize(size);
  // Only bucketed sizes are checked, so a direct-mapped block's size is never compared.
  if (adjusted <= kMaxBucketed) {
    const size_t index = BucketIndexForAdjusted(adjusted, bucket_distribution_);
    // With the check on, a size that maps to a bucket other than the one owning the block's span
    // crashes.
    if (check_sized_free_ &&
        (&buckets_[index] != span->bucket || BucketSlotSize(index) != span->bucket->slot_size)) {
      base::ImmediateCrash();
    }
  }
  Free(block);
}

void SlabwickRoot::FreeWithSizeAndAlignment(void* block, size_t size, size_t alignment) {
  if (!block)
    return;
  if (!sized_free_)
    return Free(block);
  if (!alignment || (alignment & (alignment - 1)) || alignment > 1024 * 1024)
    base::ImmediateCrash();
  // Sizes aligned above 16 and up to a partition page were rounded to a power of two at
  // allocation. The same rounding recovers the size whose bucket holds the block, so FreeWithSize
  // checks against that size.
  if (alignment > 16 && alignment <= kPartitionPageSize) {
    const size_t adjusted = AdjustedSize(size);
    const size_t rounded = adjusted < alignment ? alignment : NextPowerOfTwo(adjusted);
    const size_t request = rounded - extras_size_;
    if (!rounded || request < size)
      base::ImmediateCrash();
    size = request;
  }
  FreeWithSize(block, size);
}

size_t SlabwickRoot::UsableSize(void* block) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(block);
  if (!address)
    return 0;
  const PoolHandle pool = PoolOf(address);
  if (pool == kNoPool)
    CrashOnAddressOutsidePools();
  const int64_t offset = g_metadata_offsets[pool];
  // Subtracts the owning root's extras from SlotBytes, so raw-size spans report the requested size
  // and all others the slot's usable size.
  return SlotBytes(SlotSpanOf(address, offset)) - RootOf(address, offset)->extras_size_;
}

}  // namespace slabwick
