// File: allocator/scheduler_loop_quarantine.h
//
// The scheduler-loop quarantine delays the reuse of freed slots: a free marked for
// quarantine puts the slot into a bounded branch (optionally filled with 0xCD) and the slots
// are released in bulk later, when the outermost task of the thread ends or capacity is
// needed, in random order. Each root has two root-level branches (locked); each thread cache
// has a thread-local branch (used only by its thread). Every branch of a root shares the
// root's quarantine totals.
//
// Thread-safety: root-level branches take their own lock (before the root's lock);
// thread-local branches are used by their thread only. The totals are atomic.

#ifndef ALLOCATOR_SCHEDULER_LOOP_QUARANTINE_H_
#define ALLOCATOR_SCHEDULER_LOOP_QUARANTINE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "allocator/page_allocator.h"
#include "allocator/slabwick_lock.h"

namespace slabwick {

class SlabwickRoot;
class ThreadCache;
struct SlotSpanMetadata;

struct QuarantineSettings {
  uint64_t capacity_bytes = 0;
  bool leak_on_destruction = false;
  bool enabled = false;
  bool zapping = false;
  uint64_t largest_slot_size = 0xF0000;
};

// The statistics of all branches of one root.
struct QuarantineTotals {
  explicit QuarantineTotals(SlabwickRoot* owner) : root(owner) {}
  SlabwickRoot* root;
  std::atomic<int64_t> size_in_bytes{0};
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> cumulative_count{0};
  std::atomic<int64_t> cumulative_size_in_bytes{0};
  std::atomic<int64_t> quarantine_miss_count{0};
};

class SchedulerLoopQuarantineBranch {
 public:
  // Root-level form (`cache` null) or thread-local form (both given).
  SchedulerLoopQuarantineBranch(SlabwickRoot* root, ThreadCache* cache);
  ~SchedulerLoopQuarantineBranch();
  SchedulerLoopQuarantineBranch(const SchedulerLoopQuarantineBranch&) = delete;
  SchedulerLoopQuarantineBranch& operator=(const SchedulerLoopQuarantineBranch&) = delete;

  // Applies `settings`, releasing what the branch held; crashes for another root's totals or
  // a largest slot size above the largest bucket.
  void Configure(QuarantineTotals* totals, const QuarantineSettings& settings);
  // Quarantines the allocated slot `slot` of root bucket `bucket_index` (slot size
  // `slot_size`), or frees it at once when the branch is off or the slot does not fit.
  void Hold(uintptr_t slot, size_t bucket_index, size_t slot_size);
  void EnterTask();
  // Leaves a task; the outermost one releases every entry. Crashes outside any task.
  void LeaveTaskAndPurge();
  // Releases every entry and gives back the spare storage.
  void ReleaseAll();
  void ReleaseAllUnlessLeaking();

  size_t size_in_bytes() const { return current_size_; }
  size_t entry_count() const { return static_cast<size_t>(end_ - begin_); }
  bool enabled() const { return enabled_; }

 private:
  struct Entry {
    uintptr_t slot;
    uint64_t bucket_index;
  };

  // Frees `slot` without quarantine (through the thread's cache when it fits).
  void FreeDirectly(uintptr_t slot);
  // Releases entries from the end until `keep` remain; returns the bytes released and counts
  // the released entries in `released`.
  size_t ReleaseDownTo(size_t keep, size_t* released);
  void ShrinkStorage();
  void ReleaseAllLocked();

  SlabwickRoot* const root_;
  ThreadCache* const cache_;
  QuarantineTotals* totals_ = nullptr;
  SlabwickLock lock_;
  XorShift128PlusGenerator random_;
  bool enabled_ = false;
  bool zapping_ = false;
  bool leak_on_destruction_ = false;
  uint16_t largest_bucket_index_ = 110;
  Entry* begin_ = nullptr;
  Entry* end_ = nullptr;
  Entry* capacity_end_ = nullptr;
  size_t current_size_ = 0;
  std::atomic<uint64_t> capacity_{0};
  uint32_t task_nesting_ = 0;
  QuarantineSettings settings_;
};

// The process-wide switch of the task-controlled purge: while on, the task annotator runs
// each task inside the calling thread's quarantine scope (EnterTask before the task,
// LeaveTaskAndPurge after it, on the default root's thread cache). Off at process start;
// nothing in setup.exe turns it on.
bool IsTaskControlledQuarantinePurgeEnabled();
void SetTaskControlledQuarantinePurge(bool enabled);

}  // namespace slabwick

#endif  // ALLOCATOR_SCHEDULER_LOOP_QUARANTINE_H_
