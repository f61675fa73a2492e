/*
 * Writes the process's malloc numbers into a memory dump. SlabwickStatsDumper is handed to
 * slabwick::ReportStatistics. Its two methods write one dump per partition and per bucket, and
 * they add up totals that MallocDumpProvider::OnMemoryDump reads back afterwards. Detailed dumps
 * also walk the C runtime's Windows heap and add its sizes to the outer "malloc" and
 * "malloc/allocated_objects" dumps. The counters kept from the previous dump, guarded by lock_,
 * turn cumulative counts into per-minute rates. The rates also depend on EnableMetrics, since a
 * disabled provider writes nothing.
 */
#include "base/trace_event/malloc_dump_provider.h"

#include <windows.h>
#include <malloc.h>
#include <stdio.h>

#include "allocator/allocator_dispatch.h"
#include "base/feature_list.h"
#include "base/immediate_crash.h"
#include "base/trace_event/process_memory_dump.h"

namespace base {

// When this feature is enabled, background dumps also ask for discardable bytes. Other dump levels
// always ask for them.
BASE_FEATURE(kMallocDumpProviderPopulateDiscardableBytes,
             "MallocDumpProviderPopulateDiscardableBytes", FEATURE_ENABLED_BY_DEFAULT);

namespace {

struct WinHeapInfo {
  uint64_t committed_size = 0;
  uint64_t uncommitted_size = 0;
  uint64_t allocated_size = 0;
  uint64_t block_count = 0;
};

// Walks the C runtime's heap under its lock.
WinHeapInfo WalkWinHeap() {
  WinHeapInfo info;
  HANDLE heap = reinterpret_cast<HANDLE>(_get_heap_handle());
  // Without a heap handle, or if the lock cannot be taken, the result is all zeros.
  if (!heap || !::HeapLock(heap))
    return info;
  // A zeroed entry makes HeapWalk start at the first entry. Each call then advances from the
  // previous one until it returns false.
  PROCESS_HEAP_ENTRY entry = {};
  while (::HeapWalk(heap, &entry)) {
    // Busy entries are allocated blocks, while region entries carry the committed and uncommitted
    // sizes of a heap region.
    if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
      info.allocated_size += entry.cbData;
      ++info.block_count;
    } else if (entry.wFlags & PROCESS_HEAP_REGION) {
      info.committed_size += entry.Region.dwCommittedSize;
      info.uncommitted_size += entry.Region.dwUnCommittedSize;
    }
  }
  // A heap left locked would block every other thread's allocations, so a failed unlock ends the
  // process at once.
  if (!::HeapUnlock(heap))
    ImmediateCrash();
  return info;
}

// Per-minute rate of `delta` over `seconds` (0 when no time has passed).
uint64_t PerMinute(uint64_t delta, double seconds) {
  // The negated test also turns a NaN interval into 0. For example, a delta of 30 over 120 seconds
  // gives 15.
  if (!(seconds > 0))
    return 0;
  return static_cast<uint64_t>(static_cast<double>(delta) * 60 / seconds);
}

void DumpThreadCache(MemoryAllocatorDump* dump, const slabwick::ThreadCacheStatsRecord& stats) {
  // Slabwick's thread cache counts allocations, hits and misses; the kinds of miss and the
  // refills are not counted separately and are reported as 0.
  dump->AddScalar("alloc_count", "scalar", stats.alloc_count);
  dump->AddScalar("alloc_hits", "scalar", stats.alloc_hits);
  dump->AddScalar("alloc_misses", "scalar", stats.alloc_misses);
  dump->AddScalar("alloc_miss_empty", "scalar", 0);
  dump->AddScalar("alloc_miss_too_large", "scalar", 0);
  dump->AddScalar("cache_fill_count", "scalar", 0);
  dump->AddScalar("cache_fill_hits", "scalar", 0);
  dump->AddScalar("cache_fill_misses", "scalar", 0);
  dump->AddScalar("batch_fill_count", "scalar", 0);
  // Unlike the zero-valued counters above, the size and overhead come from the statistics.
  dump->AddScalar("size", "bytes", stats.bucket_total_memory);
  dump->AddScalar("metadata_overhead", "bytes", stats.metadata_overhead);
}

}  // namespace

SlabwickStatsDumper::SlabwickStatsDumper(const char* root_name, ProcessMemoryDump* dump,
                                         bool detailed)
    : root_name_(root_name), memory_dump_(dump), detailed_(detailed) {}

// For example, root "malloc" and partition "allocator" give "malloc/partitions/allocator".
std::string SlabwickStatsDumper::PartitionDumpName(const char* partition_name) const {
  return std::string(root_name_) + "/partitions/" + partition_name;
}

void SlabwickStatsDumper::PartitionDumpTotals(const char* partition_name,
                                              const slabwick::RootStatsRecord& stats) {
  // The totals add up across calls on this dumper. A dumper is built fresh for each dump, so they
  // cover one dump only.
  total_mapped_bytes_ += stats.mapped_bytes;
  total_resident_bytes_ += stats.resident_bytes;
  total_active_bytes_ += stats.active_bytes;
  total_active_count_ += stats.active_count;
  syscall_count_ += stats.syscall_count;
  cumulative_brp_quarantined_bytes_ += stats.cumulative_brp_quarantined_bytes;
  cumulative_brp_quarantined_count_ += stats.cumulative_brp_quarantined_count;

  const std::string name = PartitionDumpName(partition_name);
  MemoryAllocatorDump* dump = memory_dump_->CreateAllocatorDump(name);
  dump->AddScalar("size", "bytes", stats.resident_bytes);
  dump->AddScalar("allocated_objects_size", "bytes", stats.active_bytes);
  dump->AddScalar("allocated_objects_count", "count", stats.active_count);
  dump->AddScalar("virtual_size", "bytes", stats.mapped_bytes);
  dump->AddScalar("virtual_committed_size", "bytes", stats.committed_bytes);
  dump->AddScalar("max_committed_size", "bytes", stats.max_committed_bytes);
  dump->AddScalar("allocated_size", "bytes", stats.allocated_bytes);
  dump->AddScalar("max_allocated_size", "bytes", stats.max_allocated_bytes);
  dump->AddScalar("decommittable_size", "bytes", stats.decommittable_bytes);
  dump->AddScalar("discardable_size", "bytes", stats.discardable_bytes);
  dump->AddScalar("brp_quarantined_size", "bytes", stats.brp_quarantined_bytes);
  dump->AddScalar("brp_quarantined_count", "count", stats.brp_quarantined_count);
  dump->AddScalar("syscall_count", "count", stats.syscall_count);
  // Integer division drops the part of a millisecond left over.
  dump->AddScalar("syscall_total_time_ms", "ms", stats.syscall_total_time_ns / 1'000'000);
  // For example, 1000 committed bytes with 250 active bytes give 750 bytes wasted and 75 percent
  // fragmentation. When nothing is committed, the result is 0 rather than a division by zero.
  const uint64_t wasted =
      stats.committed_bytes > stats.active_bytes ? stats.committed_bytes - stats.active_bytes : 0;
  const uint64_t fragmentation =
      stats.committed_bytes == 0 ? 0 : wasted * 100 / stats.committed_bytes;
  dump->AddScalar("fragmentation", "percent", fragmentation);
  dump->AddScalar("wasted", "bytes", wasted);

  if (stats.has_thread_cache) {
    // The calling thread's cache gets its own child dump, and the parent dump covers all threads'
    // caches.
    DumpThreadCache(memory_dump_->CreateAllocatorDump(name + "/thread_cache/main_thread"),
                    stats.current_thread_cache);
    DumpThreadCache(memory_dump_->CreateAllocatorDump(name + "/thread_cache"),
                    stats.all_thread_caches);
  }
  if (stats.has_scheduler_loop_quarantine) {
    MemoryAllocatorDump* quarantine =
        memory_dump_->CreateAllocatorDump(name + "/scheduler_loop_quarantine");
    quarantine->AddScalar("count", "objects", stats.quarantine_count);
    quarantine->AddScalar("size_in_bytes", "bytes", stats.quarantine_size_bytes);
    quarantine->AddScalar("cumulative_count", "objects", stats.quarantine_cumulative_count);
    quarantine->AddScalar("cumulative_size_in_bytes", "bytes",
                          stats.quarantine_cumulative_size_bytes);
    quarantine->AddScalar("quarantine_miss_count", "objects", stats.quarantine_miss_count);
  }
}

void SlabwickStatsDumper::PartitionsDumpBucketStats(const char* partition_name,
                                                    const slabwick::BucketStatsRecord& bucket) {
  char suffix[64];
  // Direct-mapped buckets are numbered 1, 2, … in the order seen by this dumper. Other buckets are
  // named by slot size padded to 7 digits, for example 32 gives "bucket_0000032".
  if (bucket.is_direct_map) {
    snprintf(suffix, sizeof(suffix), "/buckets/directMap_%llu",
             static_cast<unsigned long long>(++direct_mapped_bucket_count_));
  } else {
    snprintf(suffix, sizeof(suffix), "/buckets/bucket_%07u", bucket.slot_size);
  }
  MemoryAllocatorDump* dump =
      memory_dump_->CreateAllocatorDump(PartitionDumpName(partition_name) + suffix);
  dump->AddScalar("size", "bytes", bucket.resident_bytes);
  dump->AddScalar("allocated_objects_size", "bytes", bucket.active_bytes);
  dump->AddScalar("slot_size", "bytes", bucket.slot_size);
  dump->AddScalar("decommittable_size", "bytes", bucket.decommittable_bytes);
  dump->AddScalar("discardable_size", "bytes", bucket.discardable_bytes);
  dump->AddScalar("total_slot_span_size", "bytes", bucket.slot_span_size);
  dump->AddScalar("active_slot_spans", "objects", bucket.active_slot_spans);
  dump->AddScalar("full_slot_spans", "objects", bucket.full_slot_spans);
  dump->AddScalar("empty_slot_spans", "objects", bucket.empty_slot_spans);
  dump->AddScalar("decommitted_slot_spans", "objects", bucket.decommitted_slot_spans);
}

// A null root or clock falls back to the process malloc root or the default clock.
MallocDumpProvider::MallocDumpProvider(slabwick::SlabwickRoot* malloc_root, const TickClock* clock)
    : malloc_root_(malloc_root ? malloc_root : slabwick::GetMallocRootForDiagnostics()),
      clock_(clock ? clock : DefaultTickClock::GetInstance()) {}

MallocDumpProvider::~MallocDumpProvider() = default;

void MallocDumpProvider::EnableMetrics() {
  AutoLock hold(lock_);
  emit_metrics_on_memory_dump_ = true;
}

void MallocDumpProvider::DisableMetrics() {
  AutoLock hold(lock_);
  emit_metrics_on_memory_dump_ = false;
}

bool MallocDumpProvider::OnMemoryDump(const MemoryDumpArgs& args, ProcessMemoryDump* pmd) {
  {
    AutoLock hold(lock_);
    // While metrics are off, the dump succeeds with nothing added.
    if (!emit_metrics_on_memory_dump_)
      return true;
  }
  const bool background = args.level_of_detail == MemoryDumpLevelOfDetail::kBackground;
  const bool detailed = args.level_of_detail == MemoryDumpLevelOfDetail::kDetailed;

  // Slabwick has one process heap root; no "original" root exists beside it.
  SlabwickStatsDumper dumper("malloc", pmd, detailed);
  const bool with_discardable =
      !background || FeatureList::IsEnabled(kMallocDumpProviderPopulateDiscardableBytes);
  // This partition name makes the partition dump "malloc/partitions/allocator". Background dumps
  // ask for a light dump.
  slabwick::ReportStatistics(malloc_root_, "allocator", /*is_light_dump=*/background,
                             with_discardable, &dumper);

  const uint64_t resident = dumper.total_resident_bytes();
  const uint64_t active = dumper.total_active_bytes();
  uint64_t virtual_size = resident;
  uint64_t size = resident;
  uint64_t allocated = active;
  uint64_t count = dumper.total_active_count();
  // Outside detailed dumps, the Windows heap is not walked and every figure comes from the
  // allocator root alone.
  if (detailed) {
    const WinHeapInfo heap = WalkWinHeap();
    pmd->CreateAllocatorDump("malloc/win_heap")->AddScalar("size", "bytes", heap.allocated_size);
    // For example, a heap with 10 committed and 2 uncommitted bytes plus 100 resident bytes gives
    // a virtual size of 112 and a size of 110.
    virtual_size = heap.uncommitted_size + heap.committed_size + resident;
    size = heap.committed_size + resident;
    allocated = heap.allocated_size + active;
    count = heap.block_count + count;
  }

  MemoryAllocatorDump* outer = pmd->CreateAllocatorDump("malloc");
  outer->AddScalar("virtual_size", "bytes", virtual_size);
  outer->AddScalar("size", "bytes", size);

  MemoryAllocatorDump* inner = pmd->CreateAllocatorDump("malloc/allocated_objects");
  inner->AddScalar("size", "bytes", allocated);
  // A zero count is left out rather than reported as 0.
  if (count)
    inner->AddScalar("object_count", "objects", count);

  // This reduces to the heap's committed minus allocated bytes. For example, 10 committed and 6
  // allocated give 4. Outside detailed dumps both sides are equal, so the result is 0 and no dump
  // is made.
  const int64_t fragmentation = (static_cast<int64_t>(size) - static_cast<int64_t>(allocated)) -
                                (static_cast<int64_t>(resident) - static_cast<int64_t>(active));
  if (fragmentation > 0) {
    pmd->CreateAllocatorDump("malloc/metadata_fragmentation_caches")
        ->AddScalar("size", "bytes", static_cast<uint64_t>(fragmentation));
  }

  MemoryAllocatorDump* partitions = pmd->CreateAllocatorDump("malloc/partitions");
  // Marks the allocated objects as owned by the partitions dump.
  pmd->AddOwnershipEdge(inner->guid(), partitions->guid());

  // The rate state is read and replaced under one lock, so two concurrent dumps cannot both
  // measure against the same previous values.
  AutoLock hold(lock_);
  const TimeTicks now = clock_->NowTicks();
  const double seconds = (now - last_memory_dump_time_).InSecondsF();
  // Counters only grow; a smaller value (another root) reports no rate rather than a huge one.
  auto delta = [](uint64_t current, uint64_t previous) {
    return current >= previous ? current - previous : 0;
  };
  outer->AddScalar("syscalls_per_minute", "count",
                   PerMinute(delta(dumper.syscall_count(), last_syscalls_count_), seconds));
  partitions->AddScalar("brp_quarantined_bytes_per_minute", "bytes",
                        PerMinute(delta(dumper.cumulative_brp_quarantined_bytes(),
                                        last_cumulative_brp_quarantined_bytes_),
                                  seconds));
  partitions->AddScalar("brp_quarantined_count_per_minute", "object_count",
                        PerMinute(delta(dumper.cumulative_brp_quarantined_count(),
                                        last_cumulative_brp_quarantined_count_),
                                  seconds));
  // These values become the baseline of the next dump's rates.
  last_memory_dump_time_ = now;
  last_syscalls_count_ = dumper.syscall_count();
  last_cumulative_brp_quarantined_bytes_ = dumper.cumulative_brp_quarantined_bytes();
  last_cumulative_brp_quarantined_count_ = dumper.cumulative_brp_quarantined_count();
  return true;
}

}  // namespace base
