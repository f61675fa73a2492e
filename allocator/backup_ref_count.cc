/*
 * Backs reference counting for BRP-pool blocks. Every entry point first uses SlotStartAndSize to
 * map an address, which may point anywhere inside a block, to its slot start and size, and then
 * RefCountOf to find the slot's count. BrpAcquire and BrpReleaseAndMaybeFree move the count by one
 * unit. The release that drops the last reference after the owner's free either hands the slot to
 * a quarantine branch or frees it. The dangling-detection switch and the report hook are
 * process-wide atomics shared by every caller.
 */
#include "allocator/backup_ref_count.h"

#include "allocator/slabwick_root.h"
#include "allocator/thread_cache.h"
#include "base/immediate_crash.h"

namespace slabwick {

namespace {

std::atomic<bool> g_dangling_detection{false};
void NoReport(void*) {}
// Holds NoReport rather than null, so ReportDanglingPointer calls it without a check;
// SetDanglingPointerReportHook keeps this true by storing NoReport in place of a null hook.
std::atomic<DanglingPointerReportHook> g_report_hook{&NoReport};

}  // namespace

void SlotStartAndSize(uintptr_t address, PoolHandle pool, uintptr_t* slot_start,
                      size_t* slot_size) {
  if (pool < 1 || pool > 3)
    base::ImmediateCrash();
  // The configurable pool's offset mask comes from its runtime mask, while the other pools use the
  // fixed kPoolBaseMask. The offset inside the pool, shifted right by 21, indexes that pool's
  // reservation table.
  const uintptr_t offset_mask =
      pool == kConfigurablePool ? ~g_pool_bases.configurable_mask : ~kPoolBaseMask;
  const uint16_t entry = ReservationIndexTable(pool)[(address & offset_mask) >> 21];
  const uintptr_t super_page = address & kSuperPageBaseMask;
  const int64_t offset = g_metadata_offsets[pool];
  // Any entry other than kNormalSuperPage counts how many super pages back the reservation holding
  // this one begins. An address deep inside a large block therefore still reaches the block's
  // first metadata entry, and the slot starts one partition page plus the recorded distance past
  // the reservation start.
  if (entry != kNormalSuperPage) {
    const uintptr_t reservation = super_page - uintptr_t{entry} * kSuperPageSize;
    if (reservation) {
      const SlotSpanMetadata* first =
          reinterpret_cast<const SlotSpanMetadata*>(reservation + offset + kMetadataEntrySize);
      const size_t distance = first->page_info & kPageInfoDistanceMask;
      const SlotSpanMetadata* span = first + distance;
      *slot_start = reservation + (1 + distance) * kPartitionPageSize;
      *slot_size = span->bucket->slot_size;
      return;
    }
  }
  const SlotSpanMetadata* span = SlotSpanOf(address, offset);
  const uintptr_t span_start = span->SpanStart(offset);
  const SlabwickBucket* bucket = span->bucket;
  // Multiplying by the bucket's reciprocal and shifting stands in for dividing by slot_size. An
  // offset of 957 in a span of 320-byte slots gives index 2, so the slot starts at span_start +
  // 640.
  const uint64_t index = ((address - span_start) * bucket->reciprocal) >> kReciprocalShift;
  *slot_start = span_start + index * bucket->slot_size;
  *slot_size = bucket->slot_size;
}

void BrpAcquire(uintptr_t address) {
  uintptr_t slot;
  size_t size;
  SlotStartAndSize(address, kBrpPool, &slot, &size);
  // Adds one unit (2) and leaves the alive bit and bit 31 untouched. The crash compares the
  // reference bits held before the add.
  const uint32_t previous = RefCountOf(slot, size)->fetch_add(kRefCountUnit);
  if ((previous & kRefCountMask) == 0x3FFFFFFE)
    base::ImmediateCrash();
}

void BrpReleaseAndMaybeFree(uintptr_t address) {
  uintptr_t slot;
  size_t size;
  SlotStartAndSize(address, kBrpPool, &slot, &size);
  InSlotRefCount* count = RefCountOf(slot, size);
  const uint32_t previous = count->fetch_sub(kRefCountUnit);
  // Masking drops bit 31. A previous value of exactly one unit means the alive bit was already
  // clear, so the owner had freed the block and this was its last reference; any other value
  // leaves the block in place.
  if ((previous & 0x7FFFFFFF) != kRefCountUnit)
    return;
  const int64_t offset = g_metadata_offsets[kBrpPool];
  SlabwickRoot* root = RootOf(slot, offset);
  SlotSpanMetadata* span = SlotSpanOf(slot, offset);
  // A block freed while still referenced was counted as BRP-quarantined, so its final release
  // takes it back out of those counters.
  root->brp_quarantined_bytes.fetch_sub(span->bucket->slot_size, std::memory_order_relaxed);
  root->brp_quarantined_count.fetch_sub(1, std::memory_order_relaxed);
  const size_t index = root->BucketIndexForSlotSize(size);
  uint32_t value = count->load();
  // Clears the quarantine-request bit and keeps the word it replaced. On failure
  // compare_exchange_weak reloads value, so the loop retries until no other thread changed the
  // word in between.
  while (!count->compare_exchange_weak(value, value & ~kRefCountQuarantineRequest)) {
  }
  if (value & kRefCountQuarantineRequest) {
    ThreadCache* cache =
        root->with_thread_cache() ? ThreadCache::Get(root->thread_cache_index()) : nullptr;
    // Uses the thread cache's branch when the root has a cache for this thread, and the root's own
    // branch otherwise.
    SchedulerLoopQuarantineBranch& branch =
        cache ? cache->quarantine_branch() : root->root_quarantine;
    branch.Hold(slot, index, size);
    return;
  }
  root->FreeAfterBackupRefCount(slot, span);
}

bool IsOutsideAllocation(uintptr_t old_address, uintptr_t new_address) {
  uintptr_t slot;
  size_t size;
  SlotStartAndSize(old_address, kBrpPool, &slot, &size);
  const int64_t offset = g_metadata_offsets[kBrpPool];
  const SlotSpanMetadata* span = SlotSpanOf(slot, offset);
  const size_t bytes = span->keeps_raw_size() ? span->raw_size() : span->bucket->slot_size;
  const uintptr_t usable_end = slot + bytes - RootOf(slot, offset)->extras_size();
  // One past the usable end counts as inside. For a 100-byte request in a 112-byte slot with 4
  // bytes of extras, the usable end is slot + 108, so slot + 108 is inside and slot + 109 is
  // outside.
  return new_address < slot || new_address > usable_end;
}

void BrpCheckSameAllocation(uintptr_t old_address, uintptr_t new_address) {
  if (IsOutsideAllocation(old_address, new_address))
    base::ImmediateCrash();
}

void BrpCheckDanglingUnretained(uintptr_t address) {
  if (!IsDanglingPointerDetectionEnabled() || !IsInBrpPool(address))
    return;
  uintptr_t slot;
  size_t size;
  SlotStartAndSize(address, kBrpPool, &slot, &size);
  InSlotRefCount* count = RefCountOf(slot, size);
  // With the alive bit still set the owner has not freed the block, so the receiver is not
  // dangling.
  if (count->load() & kRefCountAlive)
    return;
  ReportDanglingPointer(count);
}

bool IsDanglingPointerDetectionEnabled() {
  return g_dangling_detection.load(std::memory_order_relaxed);
}

void SetDanglingPointerDetectionForTesting(bool enabled) {
  g_dangling_detection.store(enabled);
}

DanglingPointerReportHook SetDanglingPointerReportHook(DanglingPointerReportHook hook) {
  return g_report_hook.exchange(hook ? hook : &NoReport);
}

void ReportDanglingPointer(void* ref_count) {
  g_report_hook.load()(ref_count);
}

}  // namespace slabwick
