/*
 * Keeps freed slots of one root allocated for a while in a bounded array and frees them later, in
 * random order. Hold admits a slot. First it releases entries from the end until the new slot fits
 * under the capacity, then it swaps the new slot with a random entry. ReleaseDownTo pops entries
 * from the end: it hands them to the thread cache when the cache accepts them, and otherwise frees
 * them to their spans in batches under the root lock. For a root-level branch (no cache),
 * Configure, Hold and ReleaseAll take the branch's own lock.
 */
#include "allocator/scheduler_loop_quarantine.h"

#include <string.h>

#include "allocator/freelist.h"
#include "allocator/slabwick_root.h"
#include "allocator/thread_cache.h"
#include "base/immediate_crash.h"

namespace slabwick {

namespace {

constexpr size_t kReleaseBatch = 16;
constexpr uint8_t kZapByte = 0xCD;

std::atomic<bool> g_task_controlled_purge{false};

}  // namespace

SchedulerLoopQuarantineBranch::SchedulerLoopQuarantineBranch(SlabwickRoot* root, ThreadCache* cache)
    : root_(root), cache_(cache) {
  if (!root)
    base::ImmediateCrash();
  random_.Seed();
}

SchedulerLoopQuarantineBranch::~SchedulerLoopQuarantineBranch() {
  // With leak_on_destruction the held slots stay allocated, but the entry array itself is still
  // returned below.
  ReleaseAllUnlessLeaking();
  if (begin_)
    InternalAllocatorRoot()->Free(begin_);
}

void SchedulerLoopQuarantineBranch::Configure(QuarantineTotals* totals,
                                              const QuarantineSettings& settings) {
  // Released slots are charged to and freed into root_, so the totals and the cache must belong to
  // that same root.
  if (totals->root != root_ || (cache_ && cache_->root() != root_))
    base::ImmediateCrash();
  if (!cache_)
    lock_.Acquire();
  settings_ = settings;
  // A live branch is emptied under its old settings before the new ones apply, so no entry
  // outlives the limits it was admitted under.
  if (enabled_) {
    ReleaseAllLocked();
    if (begin_ != end_)
      base::ImmediateCrash();
    ShrinkStorage();
  }
  totals_ = totals;
  enabled_ = settings.enabled;
  zapping_ = settings.zapping;
  leak_on_destruction_ = settings.leak_on_destruction;
  capacity_.exchange(settings.capacity_bytes);
  // A largest slot size of 0 is read as 1, which selects the bucket for 1-byte requests.
  const size_t largest = settings.largest_slot_size ? settings.largest_slot_size : 1;
  const size_t index = SlabwickRoot::BucketIndexForAdjusted(largest, 1);
  if (index >= kDirectMapBucketIndex)
    base::ImmediateCrash();
  largest_bucket_index_ = static_cast<uint16_t>(index);
  if (!cache_)
    lock_.Release();
}

void SchedulerLoopQuarantineBranch::FreeDirectly(uintptr_t slot) {
  // The owner's free (and, with backup reference counting, its alive-bit step) already ran
  // before the slot reached the quarantine: only the rest of the free is left to do. Going
  // through SlabwickRoot::Free again would find the alive bit clear and report a double free.
  root_->FreeAfterBackupRefCount(slot, SlotSpanOf(slot, root_->metadata_offset()));
}

void SchedulerLoopQuarantineBranch::Hold(uintptr_t slot, size_t bucket_index, size_t slot_size) {
  // These three cases free the slot at once without counting a miss; only the capacity case below
  // counts one.
  if (!enabled_ || slot_size > kMaxBucketed || bucket_index > largest_bucket_index_) {
    FreeDirectly(slot);
    return;
  }
  const size_t capacity = capacity_.load(std::memory_order_relaxed);
  if (capacity < slot_size) {
    FreeDirectly(slot);
    totals_->quarantine_miss_count.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!cache_)
    lock_.Acquire();
  // Make room: release entries from the end until the new slot fits.
  size_t keep = entry_count();
  size_t projected = current_size_;
  // capacity - slot_size cannot wrap, because capacity >= slot_size here. Example: with capacity
  // 1000 holding one 512-byte entry and a new 512-byte slot, 512 > 488, so keep drops to 0 and the
  // old entry is released first.
  while (projected > capacity - slot_size && keep > 0) {
    --keep;
    projected -= BucketSlotSize(begin_[keep].bucket_index);
  }
  if (keep < entry_count()) {
    size_t released;
    const size_t bytes = ReleaseDownTo(keep, &released);
    totals_->size_in_bytes.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
    totals_->count.fetch_sub(static_cast<int64_t>(released), std::memory_order_relaxed);
  }
  current_size_ += slot_size;
  // The array doubles, or grows to size + 1 when it is empty (0, 1, 2, 4). Entries are plain
  // values, so memcpy moves them.
  if (end_ == capacity_end_) {
    const size_t size = entry_count();
    const size_t old_capacity = static_cast<size_t>(capacity_end_ - begin_);
    size_t new_capacity = old_capacity * 2 > size + 1 ? old_capacity * 2 : size + 1;
    if (new_capacity > SIZE_MAX / sizeof(Entry))
      base::ImmediateCrash();
    Entry* storage =
        static_cast<Entry*>(InternalAllocatorRoot()->Allocate(new_capacity * sizeof(Entry)));
    if (size)
      memcpy(storage, begin_, size * sizeof(Entry));
    if (begin_)
      InternalAllocatorRoot()->Free(begin_);
    begin_ = storage;
    end_ = storage + size;
    capacity_end_ = storage + new_capacity;
  }
  *end_++ = Entry{slot, bucket_index};
  // Swapping the new entry with a random one (possibly itself) keeps the array shuffled, so the
  // pops from the end release slots in random order rather than newest first.
  const size_t chosen = random_.Next() % entry_count();
  Entry last = end_[-1];
  end_[-1] = begin_[chosen];
  begin_[chosen] = last;
  totals_->count.fetch_add(1, std::memory_order_relaxed);
  totals_->size_in_bytes.fetch_add(static_cast<int64_t>(slot_size), std::memory_order_relaxed);
  totals_->cumulative_count.fetch_add(1, std::memory_order_relaxed);
  totals_->cumulative_size_in_bytes.fetch_add(static_cast<int64_t>(slot_size),
                                              std::memory_order_relaxed);
  // The whole slot is overwritten while held; a batched release later writes the freelist link
  // over its first word.
  if (zapping_)
    memset(reinterpret_cast<void*>(slot), kZapByte, slot_size);
  if (!cache_)
    lock_.Release();
}

// totals_ is not touched here: callers subtract the returned bytes and count themselves.
size_t SchedulerLoopQuarantineBranch::ReleaseDownTo(size_t keep, size_t* released) {
  size_t bytes = 0;
  *released = 0;
  uintptr_t batch[kReleaseBatch];
  SlotSpanMetadata* spans[kReleaseBatch];
  size_t batched = 0;
  auto flush = [&] {
    if (!batched)
      return;
    for (size_t i = 0; i < batched; ++i) {
      // Clearing the links and prefetching span metadata happen before the root lock is taken,
      // which keeps that work out of the locked section.
      reinterpret_cast<FreelistEntry*>(batch[i])->encoded_next = 0;
      __builtin_prefetch(spans[i]);
    }
    // The root lock is taken once per batch of up to kReleaseBatch slots instead of once per slot.
    ScopedSlabwickLock guard(root_->lock());
    for (size_t i = batched; i-- > 0;) {
      root_->allocated_bytes.fetch_sub(spans[i]->bucket->slot_size, std::memory_order_relaxed);
      root_->FreeToSpanLocked(batch[i], spans[i]);
    }
    batched = 0;
  };
  while (entry_count() > keep) {
    const Entry entry = *--end_;
    const size_t slot_size = BucketSlotSize(entry.bucket_index);
    bytes += slot_size;
    current_size_ -= slot_size;
    ++*released;
    // Slots the thread cache accepts skip the root lock; root-level branches and larger buckets
    // always go through the batch.
    if (cache_ && entry.bucket_index <= kLargestCachedBucket &&
        cache_->Put(entry.slot, entry.bucket_index)) {
      continue;
    }
    batch[batched] = entry.slot;
    spans[batched] = SlotSpanOf(entry.slot, root_->metadata_offset());
    if (++batched == kReleaseBatch)
      flush();
  }
  flush();
  return bytes;
}

void SchedulerLoopQuarantineBranch::ReleaseAllLocked() {
  size_t released;
  const size_t bytes = ReleaseDownTo(0, &released);
  // totals_ stays null until the first Configure, so a release before then only frees the entries.
  if (totals_) {
    totals_->size_in_bytes.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
    totals_->count.fetch_sub(static_cast<int64_t>(released), std::memory_order_relaxed);
  }
}

void SchedulerLoopQuarantineBranch::ShrinkStorage() {
  const size_t size = entry_count();
  if (begin_ + size == capacity_end_)
    return;
  Entry* storage = nullptr;
  // An empty branch frees its array and leaves all three pointers null instead of allocating zero
  // bytes.
  if (size) {
    storage = static_cast<Entry*>(InternalAllocatorRoot()->Allocate(size * sizeof(Entry)));
    memcpy(storage, begin_, size * sizeof(Entry));
  }
  if (begin_)
    InternalAllocatorRoot()->Free(begin_);
  begin_ = storage;
  end_ = storage ? storage + size : nullptr;
  capacity_end_ = end_;
}

void SchedulerLoopQuarantineBranch::EnterTask() {
  // Stops the process if the 32-bit depth wraps to 0.
  if (++task_nesting_ == 0)
    base::ImmediateCrash();
}

void SchedulerLoopQuarantineBranch::LeaveTaskAndPurge() {
  if (task_nesting_ == 0)
    base::ImmediateCrash();
  // Nested leaves only lower the depth. The outermost leave releases every entry but keeps the
  // array for the next task, unlike ReleaseAll.
  if (--task_nesting_ > 0)
    return;
  ReleaseAllLocked();
}

void SchedulerLoopQuarantineBranch::ReleaseAll() {
  if (!cache_)
    lock_.Acquire();
  ReleaseAllLocked();
  ShrinkStorage();
  if (!cache_)
    lock_.Release();
}

void SchedulerLoopQuarantineBranch::ReleaseAllUnlessLeaking() {
  if (!leak_on_destruction_)
    ReleaseAll();
}

bool IsTaskControlledQuarantinePurgeEnabled() {
  return g_task_controlled_purge.load(std::memory_order_relaxed);
}

void SetTaskControlledQuarantinePurge(bool enabled) {
  g_task_controlled_purge.store(enabled, std::memory_order_relaxed);
}

}  // namespace slabwick
