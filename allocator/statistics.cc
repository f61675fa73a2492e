/*
 * Builds a memory-dump snapshot of one allocator root: per-bucket span counts and byte totals,
 * direct-map sizes and root-wide totals, all read under the root's lock. Full spans are credited
 * from each bucket's full-span count, while AddList walks the empty, decommitted and active lists
 * and AddSpan classifies each span. CountDiscardableBytes runs only in detailed dumps and works
 * out from a span's freelist which committed pages hold no needed data. Records reach the dumper
 * after the lock is released, bucket records first and totals last.
 */
#include "allocator/statistics.h"

#include "allocator/freelist.h"
#include "allocator/slabwick_root.h"
#include "allocator/thread_cache.h"

namespace slabwick {

namespace {

// Caps the number of direct maps listed in one dump. Both the size buffer and the walk below stop
// at this cap.
constexpr size_t kMaxReportedDirectMaps = 4096;

constexpr uintptr_t RoundUpToPage(uintptr_t value, uintptr_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}
constexpr uintptr_t RoundDown(uintptr_t value, uintptr_t alignment) {
  return value & ~(alignment - 1);
}

// Adds one span of a bucket to its record.
void AddSpan(SlabwickRoot* root, SlotSpanMetadata* span, bool detailed, BucketStatsRecord* record) {
  const SlabwickBucket* bucket = span->bucket;
  const uint32_t allocated = span->allocated();
  // A span with no allocated slot and no freelist counts as decommitted and adds no bytes.
  if (!allocated && !span->freelist_head) {
    ++record->decommitted_slot_spans;
    return;
  }
  if (detailed)
    record->discardable_bytes += static_cast<uint32_t>(CountDiscardableBytes(root, span));
  record->active_bytes += span->keeps_raw_size() ? static_cast<uint32_t>(span->raw_size())
                                                 : bucket->slot_size * allocated;
  record->active_count += allocated;
  // Only provisioned slots count as resident. Four provisioned 4 KiB slots give 16384 bytes, and
  // three provisioned 1 KiB slots round up to 4096.
  const uint32_t provisioned = bucket->slots_per_span() - span->unprovisioned();
  const uint32_t resident = static_cast<uint32_t>(
      RoundUpToPage(size_t{bucket->slot_size} * provisioned, kSystemPageSize));
  record->resident_bytes += resident;
  // An empty span's whole resident size is what decommitting it would give back. Spans that still
  // hold blocks contribute only discardable bytes.
  if (!allocated) {
    ++record->empty_slot_spans;
    record->decommittable_bytes += resident;
  } else if (allocated == bucket->slots_per_span()) {
    ++record->full_slot_spans;
  } else {
    ++record->active_slot_spans;
  }
}

void AddList(SlabwickRoot* root, SlotSpanMetadata* span, bool detailed, BucketStatsRecord* record) {
  for (; span && span != GetSentinelSlotSpan(); span = span->next)
    AddSpan(root, span, detailed, record);
}

}  // namespace

size_t CountDiscardableBytes(SlabwickRoot*, SlotSpanMetadata* span) {
  const SlabwickBucket* bucket = span->bucket;
  const size_t slot_size = bucket->slot_size;
  // Slots under 64 bytes and spans with nothing allocated report nothing here. Empty spans are
  // counted as decommittable in AddSpan instead.
  if (slot_size < 64 || !span->allocated())
    return 0;
  // A raw-size span holds one slot, and the pages past its rounded raw size are unused. For
  // example, a 40960-byte slot holding 33793 bytes rounds to 36864 and leaves 4096.
  if (span->keeps_raw_size())
    return slot_size - RoundUpToPage(span->raw_size(), kSystemPageSize);
  const uint32_t slots = bucket->slots_per_span();
  const uint32_t provisioned = slots - span->unprovisioned();
  // Every provisioned slot starts out marked used. Walking the freelist then clears each free
  // slot's mark, and entries beyond the provisioned range are ignored.
  bool used[kMaxSlotsPerSpan];
  for (uint32_t i = 0; i < provisioned; ++i)
    used[i] = true;
  const uintptr_t start = span->SpanStart(span->Root()->metadata_offset());
  for (uintptr_t entry = span->freelist_head; entry; entry = DecodeCentralLink(entry, slot_size)) {
    const size_t index = (entry - start) / slot_size;
    if (index < provisioned)
      used[index] = false;
  }
  // Free slots at the end of the provisioned range.
  uint32_t trailing = 0;
  // Counts the free slots at the tail of the provisioned range, stopping at the last used slot.
  while (trailing < provisioned && !used[provisioned - 1 - trailing])
    ++trailing;
  size_t discardable = 0;
  uint32_t keep = provisioned;
  if (trailing > 0) {
    const uintptr_t provisioned_end =
        RoundUpToPage(start + slot_size * provisioned, kSystemPageSize);
    const uintptr_t used_end =
        RoundUpToPage(start + slot_size * (provisioned - trailing), kSystemPageSize);
    if (provisioned_end > used_end)
      discardable += provisioned_end - used_end;
    // Trailing slots that end at or below the last used slot's rounded end stay provisioned.
    keep = provisioned - trailing;
    // Take 1 KiB slots from a page-aligned start, with 16 provisioned and slots 5 to 15 free.
    // used_end is start+8192, so slots 5 to 7 still fit below it and keep becomes 8. The span
    // gives 16384 minus 8192, or 8192 discardable bytes.
    while (keep < provisioned && start + slot_size * (keep + 1) <= used_end)
      ++keep;
  }
  // Only slots of a page or more can leave a whole page free past their freelist entry. Take 4 KiB
  // slots from a page-aligned start with slot 1 free: begin and end are both start+8192, so that
  // slot adds nothing.
  if (slot_size >= kSystemPageSize) {
    for (uint32_t i = 0; i < keep; ++i) {
      if (used[i])
        continue;
      const uintptr_t begin =
          RoundUpToPage(start + slot_size * i + sizeof(FreelistEntry), kSystemPageSize);
      const uintptr_t end = RoundDown(start + slot_size * (i + 1), kSystemPageSize);
      if (end > begin)
        discardable += end - begin;
    }
  }
  return discardable;
}

void ReportStatistics(SlabwickRoot* root, const char* partition_name, bool is_light_dump,
                      bool detailed, PartitionStatsDumper* dumper) {
  // The direct-map sizes are needed only for per-record output, so light dumps skip the buffer and
  // keep just the count.
  uint32_t* direct_map_sizes = nullptr;
  if (!is_light_dump) {
    direct_map_sizes = static_cast<uint32_t*>(
        InternalAllocatorRoot()->Allocate(kMaxReportedDirectMaps * sizeof(uint32_t)));
  }
  BucketStatsRecord buckets[kNumBuckets];
  RootStatsRecord totals;
  totals.syscall_count = static_cast<uint64_t>(root->syscall_count.load());
  totals.syscall_total_time_ns = static_cast<uint64_t>(root->syscall_total_time.load());
  size_t direct_maps = 0;
  {
    // Everything up to the end of this block is read under the root's lock, so the bucket and
    // direct-map figures form one snapshot.
    ScopedSlabwickLock guard(root->lock());
    totals.mapped_bytes =
        static_cast<uint64_t>(root->super_page_bytes.load() + root->direct_mapped_bytes.load());
    totals.committed_bytes = static_cast<uint64_t>(root->committed_bytes.load());
    totals.max_committed_bytes = static_cast<uint64_t>(root->max_committed_bytes.load());
    totals.allocated_bytes = static_cast<uint64_t>(root->allocated_bytes.load());
    totals.max_allocated_bytes = static_cast<uint64_t>(root->max_allocated_bytes.load());
    totals.brp_quarantined_bytes = static_cast<uint64_t>(root->brp_quarantined_bytes.load());
    totals.brp_quarantined_count = static_cast<uint64_t>(root->brp_quarantined_count.load());
    totals.cumulative_brp_quarantined_bytes =
        static_cast<uint64_t>(root->cumulative_brp_quarantined_bytes.load());
    totals.cumulative_brp_quarantined_count =
        static_cast<uint64_t>(root->cumulative_brp_quarantined_count.load());
    for (size_t i = 0; i < kNumBuckets; ++i) {
      SlabwickBucket* bucket = root->bucket(i);
      BucketStatsRecord& record = buckets[i];
      // A bucket with no span on any list and no full span is skipped. Its record stays invalid
      // and is never reported.
      if (bucket->active_head == GetSentinelSlotSpan() && !bucket->empty_head &&
          !bucket->decommitted_head && !bucket->full_spans()) {
        continue;
      }
      record.is_valid = true;
      record.slot_size = bucket->slot_size;
      record.slot_span_size = bucket->system_pages() * static_cast<uint32_t>(kSystemPageSize);
      const uint32_t full = bucket->full_spans();
      record.full_slot_spans = full;
      // Full spans are credited from the bucket's count, with every slot allocated and every page
      // of the span resident.
      record.active_bytes = full * bucket->slot_size * bucket->slots_per_span();
      record.active_count = full * bucket->slots_per_span();
      record.resident_bytes =
          full * bucket->system_pages() * static_cast<uint32_t>(kSystemPageSize);
      AddList(root, bucket->empty_head, detailed, &record);
      AddList(root, bucket->decommitted_head, detailed, &record);
      AddList(root, bucket->active_head, detailed, &record);
      totals.resident_bytes += record.resident_bytes;
      totals.active_bytes += record.active_bytes;
      totals.active_count += record.active_count;
      totals.decommittable_bytes += record.decommittable_bytes;
      totals.discardable_bytes += record.discardable_bytes;
    }
    uint64_t direct_bytes = 0;
    // Each direct map counts as one active block whose slot size is also its resident size. Past
    // kMaxReportedDirectMaps, the walk stops and the remaining extents are left out of the totals.
    for (DirectMapExtent* extent = root->direct_maps;
         extent && direct_maps < kMaxReportedDirectMaps; extent = extent->next) {
      direct_bytes += extent->bucket->slot_size;
      if (direct_map_sizes)
        direct_map_sizes[direct_maps] = extent->bucket->slot_size;
      ++direct_maps;
    }
    totals.resident_bytes += direct_bytes;
    totals.active_bytes += direct_bytes;
    totals.active_count += direct_maps;
  }
  // The quarantine and thread-cache figures are read after the lock is released. They stay zero,
  // with their flags false, when the root has neither.
  if (root->thread_local_quarantine().enabled) {
    const QuarantineTotals& quarantine = root->quarantine_totals;
    totals.has_scheduler_loop_quarantine = true;
    totals.quarantine_size_bytes = static_cast<uint64_t>(quarantine.size_in_bytes.load());
    totals.quarantine_count = static_cast<uint64_t>(quarantine.count.load());
    totals.quarantine_cumulative_size_bytes =
        static_cast<uint64_t>(quarantine.cumulative_size_in_bytes.load());
    totals.quarantine_cumulative_count = static_cast<uint64_t>(quarantine.cumulative_count.load());
    totals.quarantine_miss_count = static_cast<uint64_t>(quarantine.quarantine_miss_count.load());
  }
  if (root->with_thread_cache()) {
    totals.has_thread_cache = true;
    auto copy = [](const ThreadCacheStats& from, ThreadCacheStatsRecord* to) {
      to->alloc_count = from.counters.alloc_count;
      to->alloc_hits = from.counters.alloc_hits;
      to->alloc_misses = from.counters.alloc_misses;
      to->free_count = from.counters.free_count;
      to->bucket_total_memory = from.cached_bytes;
      to->metadata_overhead = from.metadata_bytes;
    };
    ThreadCacheStats stats;
    // The first call fills the all-threads record and the second fills the calling thread's,
    // reusing one stats object.
    ThreadCache::DumpStats(false, &stats, root->thread_cache_index());
    copy(stats, &totals.all_thread_caches);
    ThreadCache::DumpStats(true, &stats, root->thread_cache_index());
    copy(stats, &totals.current_thread_cache);
  }
  // Bucket and direct-map records go to the dumper only in full dumps, ahead of the totals. Each
  // direct map is reported as a single full one-slot span.
  if (!is_light_dump) {
    for (const BucketStatsRecord& record : buckets) {
      if (record.is_valid)
        dumper->PartitionsDumpBucketStats(partition_name, record);
    }
    for (size_t i = 0; i < direct_maps; ++i) {
      BucketStatsRecord record;
      record.is_valid = true;
      record.is_direct_map = true;
      record.slot_size = record.slot_span_size = record.active_bytes = record.resident_bytes =
          direct_map_sizes[i];
      record.active_count = 1;
      record.full_slot_spans = 1;
      dumper->PartitionsDumpBucketStats(partition_name, record);
    }
  }
  dumper->PartitionDumpTotals(partition_name, totals);
  if (direct_map_sizes)
    InternalAllocatorRoot()->Free(direct_map_sizes);
}

}  // namespace slabwick
