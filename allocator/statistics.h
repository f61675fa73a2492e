// File: allocator/statistics.h
//
// A root's description of itself for a memory dump: totals for the whole root, one record
// per bucket that holds any slot span and one per direct map, plus (in a detailed dump) the
// bytes a purge could give back. The records are a consistent snapshot taken under the
// root's lock and delivered to the dumper after it is released.
//
// Thread-safety: ReportStatistics may run on any thread; the dumper is called on it.

#ifndef ALLOCATOR_STATISTICS_H_
#define ALLOCATOR_STATISTICS_H_

#include <stddef.h>
#include <stdint.h>

namespace slabwick {

class SlabwickRoot;
struct SlotSpanMetadata;

struct BucketStatsRecord {
  bool is_valid = false;
  bool is_direct_map = false;
  uint32_t slot_size = 0;
  uint32_t slot_span_size = 0;
  uint32_t active_bytes = 0;
  uint32_t active_count = 0;
  uint32_t resident_bytes = 0;
  uint32_t decommittable_bytes = 0;
  uint32_t discardable_bytes = 0;
  uint32_t full_slot_spans = 0;
  uint32_t active_slot_spans = 0;
  uint32_t empty_slot_spans = 0;
  uint32_t decommitted_slot_spans = 0;
};

// Thread-cache and quarantine figures stay zero while roots have neither.
struct ThreadCacheStatsRecord {
  uint64_t alloc_count = 0;
  uint64_t alloc_hits = 0;
  uint64_t alloc_misses = 0;
  uint64_t free_count = 0;
  uint64_t bucket_total_memory = 0;
  uint64_t metadata_overhead = 0;
};

struct RootStatsRecord {
  uint64_t mapped_bytes = 0;
  uint64_t committed_bytes = 0;
  uint64_t max_committed_bytes = 0;
  uint64_t allocated_bytes = 0;
  uint64_t max_allocated_bytes = 0;
  uint64_t resident_bytes = 0;
  uint64_t active_bytes = 0;
  uint64_t active_count = 0;
  uint64_t decommittable_bytes = 0;
  uint64_t discardable_bytes = 0;
  uint64_t brp_quarantined_bytes = 0;
  uint64_t brp_quarantined_count = 0;
  uint64_t cumulative_brp_quarantined_bytes = 0;
  uint64_t cumulative_brp_quarantined_count = 0;
  bool has_thread_cache = false;
  ThreadCacheStatsRecord all_thread_caches;
  ThreadCacheStatsRecord current_thread_cache;
  bool has_scheduler_loop_quarantine = false;
  uint64_t quarantine_size_bytes = 0;
  uint64_t quarantine_count = 0;
  uint64_t quarantine_cumulative_size_bytes = 0;
  uint64_t quarantine_cumulative_count = 0;
  uint64_t quarantine_miss_count = 0;
  uint64_t syscall_count = 0;
  uint64_t syscall_total_time_ns = 0;
};

// Receives one partition's records (the memory-dump provider implements it).
class PartitionStatsDumper {
 public:
  virtual void PartitionDumpTotals(const char* partition_name, const RootStatsRecord& totals) = 0;
  virtual void PartitionsDumpBucketStats(const char* partition_name,
                                         const BucketStatsRecord& bucket) = 0;

 protected:
  ~PartitionStatsDumper() = default;
};

// Fills and delivers `root`'s records: every valid bucket record and one per direct map
// (unless `is_light_dump`), then the totals. `detailed` adds the discardable bytes.
void ReportStatistics(SlabwickRoot* root, const char* partition_name, bool is_light_dump,
                      bool detailed, PartitionStatsDumper* dumper);

// The bytes of `span` that a purge could decommit or discard; under the root's lock.
size_t CountDiscardableBytes(SlabwickRoot* root, SlotSpanMetadata* span);

}  // namespace slabwick

#endif  // ALLOCATOR_STATISTICS_H_
