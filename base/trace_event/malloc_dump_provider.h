// The heap dump provider: Slabwick's statistics for the malloc root, the C-runtime heap in
// detailed dumps, and per-minute rates since the previous dump, reported under "malloc".

#ifndef BASE_TRACE_EVENT_MALLOC_DUMP_PROVIDER_H_
#define BASE_TRACE_EVENT_MALLOC_DUMP_PROVIDER_H_

#include <stdint.h>

#include <string>

#include "allocator/statistics.h"
#include "base/synchronization/lock.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "base/trace_event/memory_dump_provider.h"

namespace slabwick {
class SlabwickRoot;
}

namespace base {

class MemoryAllocatorDump;

// Turns each partition's records into dumps under "<prefix>/partitions/<name>" and keeps
// running totals over all partitions.
class SlabwickStatsDumper : public slabwick::PartitionStatsDumper {
 public:
  SlabwickStatsDumper(const char* root_name, ProcessMemoryDump* dump, bool detailed);
  virtual ~SlabwickStatsDumper() = default;

  void PartitionDumpTotals(const char* partition_name,
                           const slabwick::RootStatsRecord& stats) override;
  void PartitionsDumpBucketStats(const char* partition_name,
                                 const slabwick::BucketStatsRecord& bucket) override;

  uint64_t total_mapped_bytes() const { return total_mapped_bytes_; }
  uint64_t total_resident_bytes() const { return total_resident_bytes_; }
  uint64_t total_active_bytes() const { return total_active_bytes_; }
  uint64_t total_active_count() const { return total_active_count_; }
  uint64_t syscall_count() const { return syscall_count_; }
  uint64_t cumulative_brp_quarantined_bytes() const { return cumulative_brp_quarantined_bytes_; }
  uint64_t cumulative_brp_quarantined_count() const { return cumulative_brp_quarantined_count_; }

 private:
  std::string PartitionDumpName(const char* partition_name) const;

  const char* const root_name_;
  ProcessMemoryDump* const memory_dump_;
  const bool detailed_;
  uint64_t direct_mapped_bucket_count_ = 0;
  uint64_t total_mapped_bytes_ = 0;
  uint64_t total_resident_bytes_ = 0;
  uint64_t total_active_bytes_ = 0;
  uint64_t total_active_count_ = 0;
  uint64_t syscall_count_ = 0;
  uint64_t cumulative_brp_quarantined_bytes_ = 0;
  uint64_t cumulative_brp_quarantined_count_ = 0;
};

class MallocDumpProvider : public MemoryDumpProvider {
 public:
  // `malloc_root` defaults to the process's malloc root; `clock` to the real one.
  explicit MallocDumpProvider(slabwick::SlabwickRoot* malloc_root = nullptr,
                              const TickClock* clock = nullptr);
  ~MallocDumpProvider() override;

  bool OnMemoryDump(const MemoryDumpArgs& args, ProcessMemoryDump* dump) override;

  void EnableMetrics();
  void DisableMetrics();

 private:
  slabwick::SlabwickRoot* const malloc_root_;
  const TickClock* const clock_;
  Lock lock_;
  bool emit_metrics_on_memory_dump_ = true;
  TimeTicks last_memory_dump_time_;
  uint64_t last_syscalls_count_ = 0;
  uint64_t last_cumulative_brp_quarantined_bytes_ = 0;
  uint64_t last_cumulative_brp_quarantined_count_ = 0;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_MALLOC_DUMP_PROVIDER_H_
