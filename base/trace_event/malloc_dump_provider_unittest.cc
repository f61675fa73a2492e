/*
 * Tests drive SlabwickStatsDumper directly with hand-filled records, then drive MallocDumpProvider
 * against the process's own malloc root. A ManualClock is injected so that the per-minute rates
 * come out exact. Every figure is read back through Scalar, which looks up a named dump and one of
 * its unsigned entries. The dump levels checked are detailed, light and background, along with the
 * enable and disable switch.
 */
#include "base/trace_event/malloc_dump_provider.h"

#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"

#include "base/trace_event/process_memory_dump.h"

namespace base {
namespace {

// The clock starts 1000 s after zero ticks, and no test moves it, so consecutive dumps by one
// provider see no elapsed time.
class ManualClock : public TickClock {
 public:
  TimeTicks NowTicks() const override { return now; }
  TimeTicks now = TimeTicks() + TimeDelta::FromSeconds(1000);
};

// Uses ADD_FAILURE rather than an assertion so that it can still return a value. A missing dump or
// entry marks the test failed and yields 0, and the calling EXPECT keeps running.
uint64_t Scalar(const ProcessMemoryDump& pmd, const std::string& dump, const char* name) {
  const MemoryAllocatorDump* found = pmd.GetAllocatorDump(dump);
  if (!found) {
    ADD_FAILURE() << "no dump " << dump;
    return 0;
  }
  const std::optional<uint64_t> value = found->GetScalar(name);
  if (!value)
    ADD_FAILURE() << "no " << name << " in " << dump;
  return value.value_or(0);
}

// The expected figures trace as follows. Size is the resident 900. Wasted is committed minus
// active, 1000 - 250 = 750, and fragmentation is 750 of 1000, or 75 percent. Syscall time of
// 5,400,000 ns truncates to 5 ms.
TEST(SlabwickStatsDumperTest, PartitionTotalsAndDerivedFigures) {
  ProcessMemoryDump pmd(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
  SlabwickStatsDumper dumper("malloc", &pmd, true);
  slabwick::RootStatsRecord stats;
  stats.mapped_bytes = 4 << 20;
  stats.committed_bytes = 1000;
  stats.resident_bytes = 900;
  stats.active_bytes = 250;
  stats.active_count = 3;
  stats.syscall_count = 7;
  stats.syscall_total_time_ns = 5'400'000;
  stats.has_scheduler_loop_quarantine = true;
  stats.quarantine_count = 2;
  dumper.PartitionDumpTotals("allocator", stats);
  // The same record is dumped again under a second partition with committed bytes set to zero.
  // This checks the zero-divisor case and doubles every running total.
  stats.committed_bytes = 0;
  dumper.PartitionDumpTotals("empty", stats);

  EXPECT_EQ(Scalar(pmd, "malloc/partitions/allocator", "size"), 900u);
  EXPECT_EQ(Scalar(pmd, "malloc/partitions/allocator", "wasted"), 750u);
  EXPECT_EQ(Scalar(pmd, "malloc/partitions/allocator", "fragmentation"), 75u);
  EXPECT_EQ(Scalar(pmd, "malloc/partitions/allocator", "syscall_total_time_ms"), 5u);
  EXPECT_EQ(Scalar(pmd, "malloc/partitions/allocator/scheduler_loop_quarantine", "count"), 2u);
  // Nothing in the record describes a thread cache, so no thread_cache child is expected.
  EXPECT_EQ(pmd.GetAllocatorDump("malloc/partitions/allocator/thread_cache"), nullptr);
  // Committed 0: no division, fragmentation and waste 0.
  EXPECT_EQ(Scalar(pmd, "malloc/partitions/empty", "fragmentation"), 0u);
  EXPECT_EQ(Scalar(pmd, "malloc/partitions/empty", "wasted"), 0u);

  // The totals add up across both calls: 900 + 900, 3 + 3 and 7 + 7.
  EXPECT_EQ(dumper.total_resident_bytes(), 1800u);
  EXPECT_EQ(dumper.total_active_count(), 6u);
  EXPECT_EQ(dumper.syscall_count(), 14u);
}

// A slot size of 32 is expected as a seven-digit zero-padded name. Direct-mapped buckets are
// numbered per dumper starting at 1, so two identical direct-map records give directMap_1 and
// directMap_2 rather than one name.
TEST(SlabwickStatsDumperTest, BucketNames) {
  ProcessMemoryDump pmd(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
  SlabwickStatsDumper dumper("malloc", &pmd, true);
  slabwick::BucketStatsRecord bucket;
  bucket.is_valid = true;
  bucket.slot_size = 32;
  bucket.resident_bytes = 16384;
  dumper.PartitionsDumpBucketStats("allocator", bucket);
  bucket.is_direct_map = true;
  bucket.slot_size = 3 << 20;
  dumper.PartitionsDumpBucketStats("allocator", bucket);
  dumper.PartitionsDumpBucketStats("allocator", bucket);

  EXPECT_EQ(Scalar(pmd, "malloc/partitions/allocator/buckets/bucket_0000032", "size"), 16384u);
  EXPECT_EQ(Scalar(pmd, "malloc/partitions/allocator/buckets/bucket_0000032", "slot_size"), 32u);
  EXPECT_NE(pmd.GetAllocatorDump("malloc/partitions/allocator/buckets/directMap_1"), nullptr);
  EXPECT_NE(pmd.GetAllocatorDump("malloc/partitions/allocator/buckets/directMap_2"), nullptr);
}

// The 1000-byte block stays allocated across the dump, so allocated_objects must report at least
// that much.
TEST(MallocDumpProviderTest, LightDumpOfTheProcessHeap) {
  void* held = malloc(1000);
  ManualClock clock;
  MallocDumpProvider provider(nullptr, &clock);
  ProcessMemoryDump pmd(MemoryDumpArgs{MemoryDumpLevelOfDetail::kLight});
  ASSERT_TRUE(provider.OnMemoryDump(pmd.dump_args(), &pmd));
  free(held);

  // A light dump leaves out the runtime heap. The top-level size then equals both its virtual size
  // and the allocator partition's size.
  EXPECT_EQ(pmd.GetAllocatorDump("malloc/win_heap"), nullptr);
  const uint64_t size = Scalar(pmd, "malloc", "size");
  EXPECT_GT(size, 0u);
  EXPECT_EQ(Scalar(pmd, "malloc", "virtual_size"), size);
  EXPECT_EQ(size, Scalar(pmd, "malloc/partitions/allocator", "size"));
  EXPECT_GE(Scalar(pmd, "malloc/allocated_objects", "size"), 1000u);
  EXPECT_GT(Scalar(pmd, "malloc/allocated_objects", "object_count"), 0u);
  const MemoryAllocatorDump* inner = pmd.GetAllocatorDump("malloc/allocated_objects");
  // The allocated_objects dump must carry an ownership edge to malloc/partitions.
  const auto edge = pmd.GetOwnershipEdge(inner->guid());
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->target, pmd.GetAllocatorDump("malloc/partitions")->guid());
  // Only background dumps ask the allocator for its light form, without buckets.
  bool has_bucket = false;
  for (const auto& [name, unused] : pmd.allocator_dumps())
    has_bucket = has_bucket || name.find("/buckets/bucket_") != std::string::npos;
  EXPECT_TRUE(has_bucket);

  // The same provider is then asked for a background dump. The partition dump must still appear,
  // but no name may contain a buckets path.
  ProcessMemoryDump background(MemoryDumpArgs{MemoryDumpLevelOfDetail::kBackground});
  ASSERT_TRUE(provider.OnMemoryDump(background.dump_args(), &background));
  EXPECT_NE(background.GetAllocatorDump("malloc/partitions/allocator"), nullptr);
  for (const auto& [name, unused] : background.allocator_dumps())
    EXPECT_EQ(name.find("/buckets/"), std::string::npos) << name;
}

// The detailed dump adds malloc/win_heap, so the top-level size may exceed the partition's size,
// and virtual_size may exceed size.
TEST(MallocDumpProviderTest, DetailedDumpAddsTheRuntimeHeapAndBuckets) {
  ManualClock clock;
  MallocDumpProvider provider(nullptr, &clock);
  ProcessMemoryDump pmd(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
  ASSERT_TRUE(provider.OnMemoryDump(pmd.dump_args(), &pmd));
  ASSERT_NE(pmd.GetAllocatorDump("malloc/win_heap"), nullptr);
  EXPECT_GE(Scalar(pmd, "malloc", "virtual_size"), Scalar(pmd, "malloc", "size"));
  EXPECT_GE(Scalar(pmd, "malloc", "size"), Scalar(pmd, "malloc/partitions/allocator", "size"));
  bool has_bucket = false;
  for (const auto& [name, unused] : pmd.allocator_dumps())
    has_bucket = has_bucket || name.find("/buckets/bucket_") != std::string::npos;
  EXPECT_TRUE(has_bucket);
}

// For the first dump, the provider's last time is zero ticks and its last counts are 0, so elapsed
// time is the clock's 1000 s. For example, 50 syscalls give 50 * 60 / 1000 = 3 per minute,
// truncated.
TEST(MallocDumpProviderTest, RatesAreSincePreviousDumpAndNeverDivideByZero) {
  ManualClock clock;
  MallocDumpProvider provider(nullptr, &clock);
  ProcessMemoryDump first(MemoryDumpArgs{MemoryDumpLevelOfDetail::kLight});
  ASSERT_TRUE(provider.OnMemoryDump(first.dump_args(), &first));
  const uint64_t syscalls = Scalar(first, "malloc/partitions/allocator", "syscall_count");
  // The first dump measures against time zero and counts of zero: 1000 s.
  EXPECT_EQ(Scalar(first, "malloc", "syscalls_per_minute"),
            static_cast<uint64_t>(static_cast<double>(syscalls) * 60 / 1000));

  // No time passed: the rate is 0, not a division by zero.
  ProcessMemoryDump second(MemoryDumpArgs{MemoryDumpLevelOfDetail::kLight});
  // The clock has not moved, so elapsed time is zero and every rate must come out as 0.
  ASSERT_TRUE(provider.OnMemoryDump(second.dump_args(), &second));
  EXPECT_EQ(Scalar(second, "malloc", "syscalls_per_minute"), 0u);
  EXPECT_EQ(Scalar(second, "malloc/partitions", "brp_quarantined_bytes_per_minute"), 0u);
  EXPECT_EQ(Scalar(second, "malloc/partitions", "brp_quarantined_count_per_minute"), 0u);
}

// After DisableMetrics, OnMemoryDump still reports success but adds nothing. EnableMetrics
// restores dumping into the same, still-empty ProcessMemoryDump.
TEST(MallocDumpProviderTest, DisabledProviderDumpsNothing) {
  MallocDumpProvider provider;
  provider.DisableMetrics();
  ProcessMemoryDump pmd(MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
  EXPECT_TRUE(provider.OnMemoryDump(pmd.dump_args(), &pmd));
  EXPECT_TRUE(pmd.allocator_dumps().empty());
  provider.EnableMetrics();
  EXPECT_TRUE(provider.OnMemoryDump(pmd.dump_args(), &pmd));
  EXPECT_NE(pmd.GetAllocatorDump("malloc"), nullptr);
}

}  // namespace
}  // namespace base
