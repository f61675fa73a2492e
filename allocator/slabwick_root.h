// File: allocator/slabwick_root.h
//
// SlabwickRoot, one independent heap: 111 size classes (buckets) whose slot spans carve 2 MiB
// super pages into equal slots, direct-mapped allocations for larger requests, the empty
// slot-span ring, statistics and the options the allocation and free paths read. Also the
// shared metadata types (bucket, slot-span metadata, super-page header) and the rules that
// lead from any address of a pool to its metadata and its root.
//
// Geometry: 4 KiB system pages, 16 KiB partition pages, 2 MiB super pages. Partition page 0
// of a super page holds no slots, pages 1-126 hold slot spans, page 127 is a guard. Each super
// page is described by a 4 KiB metadata page of 128 entries of 32 bytes, one per partition
// page, at the super page's address plus the pool's metadata offset.
//
// Two roots exist: the malloc root (GetMallocRoot, dispatch.h) behind the process's heap, and
// the internal root for the allocator's own storage. Roots are never destroyed.
//
// Thread-safety: a root's lists, buckets and span metadata are guarded by its lock; its
// statistics are atomic and may be read without it.

#ifndef ALLOCATOR_SLABWICK_ROOT_H_
#define ALLOCATOR_SLABWICK_ROOT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "allocator/address_pool.h"
#include "allocator/page_allocator.h"
#include "allocator/scheduler_loop_quarantine.h"
#include "allocator/slabwick_lock.h"

namespace slabwick {

inline constexpr size_t kPartitionPageSize = 16 * 1024;
inline constexpr size_t kPartitionPageShift = 14;
inline constexpr size_t kSystemPagesPerPartitionPage = 4;
inline constexpr size_t kPartitionPagesPerSuperPage = 128;
inline constexpr size_t kMetadataEntrySize = 32;
inline constexpr size_t kNumBuckets = 111;
inline constexpr size_t kDirectMapBucketIndex = 111;
inline constexpr size_t kMaxBucketed = 0xF0000;  // 983,040
inline constexpr size_t kMaxDirectMapped = 0x7FE00000;
inline constexpr size_t kMaxSlotsPerSpan = 1024;
inline constexpr size_t kEmptyRingSize = 1024;
inline constexpr int16_t kEmptyRingActiveSize = 16;
inline constexpr int kReciprocalShift = 42;

// Slow-path flags.
inline constexpr uint32_t kAllocReturnNull = 0x01;
inline constexpr uint32_t kAllocZeroFill = 0x02;
inline constexpr uint32_t kAllocNoHooks = 0x10;
inline constexpr uint32_t kAllocFastPathOrReturnNull = 0x20;

struct SlabwickBucket;
class SlabwickRoot;

// Page-info byte bits (byte 31 of every metadata entry).
inline constexpr uint8_t kPageInfoDistanceMask = 0x3F;
inline constexpr uint8_t kPageInfoInSpan = 0x40;
inline constexpr uint8_t kPageInfoSkipped = 0x80;

// The metadata of a slot span, in the entry of its first partition page.
struct SlotSpanMetadata {
  // Counts: bits 0-14 allocated slots, 15-29 unprovisioned slots, 30 marked full, 31 keeps
  // raw size. Flags: bit 0 freelist sorted, bit 1 in the empty ring, bits 2-11 ring index.
  static constexpr uint32_t kAllocatedMask = 0x7FFF;
  static constexpr int kUnprovisionedShift = 15;
  static constexpr uint32_t kUnprovisionedMask = 0x7FFFu << 15;
  static constexpr uint32_t kMarkedFull = 1u << 30;
  static constexpr uint32_t kKeepsRawSize = 1u << 31;
  static constexpr uint16_t kSorted = 1;
  static constexpr uint16_t kInRing = 2;

  uintptr_t freelist_head;  // A plain address; the links inside the slots are encoded.
  SlotSpanMetadata* next;
  SlabwickBucket* bucket;
  uint32_t counts;
  uint16_t flags;
  uint8_t reserved;
  uint8_t page_info;

  void Init(SlabwickBucket* owner);

  uint32_t allocated() const { return counts & kAllocatedMask; }
  uint32_t unprovisioned() const { return (counts & kUnprovisionedMask) >> kUnprovisionedShift; }
  void set_unprovisioned(uint32_t n) {
    counts = (counts & ~kUnprovisionedMask) | (n << kUnprovisionedShift);
  }
  bool marked_full() const { return counts & kMarkedFull; }
  bool keeps_raw_size() const { return counts & kKeepsRawSize; }
  bool in_ring() const { return flags & kInRing; }
  uint16_t ring_index() const { return (flags >> 2) & 0x3FF; }

  // The raw size of a span that keeps it: the first word of the next entry.
  size_t raw_size() const { return *reinterpret_cast<const size_t*>(this + 1); }
  void set_raw_size(size_t size) { *reinterpret_cast<size_t*>(this + 1) = size; }

  // Address of the span's first slot.
  uintptr_t SpanStart(int64_t metadata_offset) const;
  // The span's super-page header.
  struct SuperPageHeader* Header() const {
    return reinterpret_cast<SuperPageHeader*>(reinterpret_cast<uintptr_t>(this) & ~uintptr_t{4095});
  }
  // The root named by the span's metadata page.
  SlabwickRoot* Root() const {
    return *reinterpret_cast<SlabwickRoot* const*>(reinterpret_cast<uintptr_t>(this) &
                                                   ~uintptr_t{4095});
  }

  // Frees an empty span's pages (decommit) and forgets its ring entry.
  void DecommitIfEmpty(SlabwickRoot* root);
  // Follow-up of a free that found the span full or left it empty; under the root's lock.
  void OnFreeSlowCase(SlabwickRoot* root);
};
static_assert(sizeof(SlotSpanMetadata) == 32);

// Entry 0 of a metadata page.
struct SuperPageHeader {
  SlabwickRoot* root;
  SuperPageHeader* next;
  uint16_t consecutive_super_pages;
  uint16_t non_empty_spans;
  uint8_t reserved[11];
  uint8_t page_info;
};
static_assert(sizeof(SuperPageHeader) == 32);

struct SlabwickBucket {
  SlotSpanMetadata* active_head;
  SlotSpanMetadata* empty_head;
  SlotSpanMetadata* decommitted_head;
  uint32_t slot_size;
  uint32_t packed;  // Bits 0-7 system pages per span (0: direct map), 8-31 full spans.
  uint64_t reciprocal;
  bool keeps_raw_size;

  void Init(uint32_t size);
  uint32_t system_pages() const { return packed & 0xFF; }
  uint32_t full_spans() const { return packed >> 8; }
  bool is_direct_map() const { return system_pages() == 0; }
  // Slots of one span.
  uint32_t slots_per_span() const {
    return static_cast<uint32_t>((uint64_t{system_pages()} * kSystemPageSize * reciprocal) >>
                                 kReciprocalShift);
  }
  // Bytes of one span: its system pages rounded up to whole partition pages.
  size_t span_bytes() const {
    return (size_t{system_pages()} * kSystemPageSize + kPartitionPageSize - 1) &
           ~(kPartitionPageSize - 1);
  }
  // Whether the active list now starts with a usable span.
  bool RefreshActiveList();
  // The slow path; see slot_span.cc. Returns the slot or 0.
  uintptr_t AllocFromSlowPath(SlabwickRoot* root, uint32_t flags, size_t raw_size,
                              size_t span_alignment, SlotSpanMetadata** span, bool* zeroed);
};
static_assert(sizeof(SlabwickBucket) <= 48);

// The direct-map link record, in the fifth entry of a direct map's metadata.
struct DirectMapExtent {
  DirectMapExtent* next;
  DirectMapExtent* prev;
  SlabwickBucket* bucket;
  uint64_t reservation_size;
  uint64_t alignment_slack;
};

// The empty, read-only span that marks an empty active list.
SlotSpanMetadata* GetSentinelSlotSpan();

// Slot size of bucket `index` (0-110).
constexpr uint32_t BucketSlotSize(size_t index) {
  if (index < 16)
    return static_cast<uint32_t>(16 * (index + 1));
  const size_t v = index + 57;
  return static_cast<uint32_t>(((v & 7) | 8) << ((v >> 3) - 4));
}
// System pages per span of a bucket of slot size `size`.
uint32_t ChooseSpanPageCount(uint32_t size);

struct SlabwickRootOptions {
  bool with_thread_cache = false;
  int64_t thread_cache_index = -1;
  bool brp_enabled = false;
  bool use_configurable_pool = false;
  uint32_t extra_extras_size = 0;
  QuarantineSettings root_quarantine;
  QuarantineSettings thread_local_quarantine;
  QuarantineSettings second_root_quarantine;
  bool zero_freed_slots = false;
  bool sized_free = false;
  bool check_sized_free = true;
  // 0 coarse (the default), 1 fine.
  uint8_t bucket_distribution = 0;
};

class SlabwickRoot {
 public:
  explicit SlabwickRoot(const SlabwickRootOptions& options);
  SlabwickRoot(const SlabwickRoot&) = delete;
  SlabwickRoot& operator=(const SlabwickRoot&) = delete;

  void Init(const SlabwickRootOptions& options);

  // The bucket index (0-111) of a request of `size` bytes under this root's distribution
  // and extras; crashes when the adjusted size overflows.
  size_t BucketIndexFor(size_t size) const;
  static size_t BucketIndexForAdjusted(size_t adjusted, uint8_t distribution);
  size_t AdjustedSize(size_t size) const;

  // Allocation and free on this root (the allocator's own storage uses them).
  void* Allocate(size_t size, uint32_t flags = kAllocNoHooks);
  void* AllocateAligned(size_t alignment, size_t size, bool return_null);
  void* Reallocate(void* block, size_t size, bool return_null);
  void Free(void* block);
  // Frees with the caller's size (and alignment), checked when the options say so.
  void FreeWithSize(void* block, size_t size);
  void FreeWithSizeAndAlignment(void* block, size_t size, size_t alignment);
  // Usable bytes of a block of this allocator.
  static size_t UsableSize(void* block);

  // Decommits every empty span registered in the ring; under the lock.
  void DecommitAllRingSpans();
  void TrimRingToTarget(int64_t target);
  bool ResizeDirectMapInPlace(SlotSpanMetadata* span, size_t new_size);
  bool TryReallocInPlace(uintptr_t address, SlotSpanMetadata* span, size_t new_size);

  // Ends the process as out of memory for `size`, with the root's sizes on the stack.
  [[noreturn]] void ReportOutOfMemory(size_t size);

  PoolHandle pool_handle() const { return pool_handle_; }
  int64_t metadata_offset() const { return metadata_offset_; }
  uint32_t extras_size() const { return extras_size_; }
  bool initialized() const { return initialized_; }
  SlabwickBucket* bucket(size_t index) { return &buckets_[index]; }
  SlabwickLock& lock() { return lock_; }
  SlabwickRoot* next_root() const { return next_root_; }
  bool with_thread_cache() const { return with_thread_cache_; }
  int64_t thread_cache_index() const { return thread_cache_index_; }
  // Switches the thread caches off (process exit).
  void DisableThreadCache() { with_thread_cache_ = false; }
  // The calling thread's cache of this root, created when possible; null when the root has
  // none, the thread's caches were torn down or another thread is creating one.
  class ThreadCache* TryCreateThreadCache() {
    return CreateThreadCache(/*wait=*/false);
  }
  // The same, waiting for another thread's creation instead of giving up.
  class ThreadCache* CreateThreadCacheBlocking() {
    return CreateThreadCache(/*wait=*/true);
  }
  // Puts `slot` back on `span`'s freelist; the caller holds the lock.
  void FreeToSpanLocked(uintptr_t slot, SlotSpanMetadata* span);
  // The free of `slot` after the backup-reference-count step: thread cache, zeroing,
  // statistics and the span's freelist.
  void FreeAfterBackupRefCount(uintptr_t slot, SlotSpanMetadata* span);
  // The bucket index of a slot size under this root's distribution.
  size_t BucketIndexForSlotSize(size_t slot_size) const {
    return BucketIndexForAdjusted(slot_size, bucket_distribution_);
  }
  bool brp_enabled() const { return brp_enabled_; }
  bool LooksValid() const {
    return (reinterpret_cast<uintptr_t>(this) ^ inverted_self_) == ~uintptr_t{0};
  }

  // Statistics (bytes unless noted).
  std::atomic<int64_t> committed_bytes{0};
  std::atomic<int64_t> max_committed_bytes{0};
  std::atomic<int64_t> super_page_bytes{0};
  std::atomic<int64_t> direct_mapped_bytes{0};
  std::atomic<int64_t> allocated_bytes{0};
  std::atomic<int64_t> max_allocated_bytes{0};
  std::atomic<int64_t> syscall_count{0};
  std::atomic<int64_t> syscall_total_time{0};
  std::atomic<int64_t> brp_quarantined_bytes{0};
  std::atomic<int64_t> brp_quarantined_count{0};
  std::atomic<int64_t> cumulative_brp_quarantined_bytes{0};
  std::atomic<int64_t> cumulative_brp_quarantined_count{0};

  // Guarded by the lock.
  int64_t empty_dirty_bytes = 0;
  uint8_t dirty_bytes_shift = 3;
  SlotSpanMetadata* empty_ring[kEmptyRingSize] = {};
  int16_t ring_index = 0;
  int16_t ring_active_size = kEmptyRingActiveSize;
  DirectMapExtent* direct_maps = nullptr;
  SuperPageHeader* first_header = nullptr;
  SuperPageHeader* current_header = nullptr;

  // The quarantine statistics of every branch of this root, and its root-level branches
  // (the first takes quarantined frees of threads without a cache; the second is unused).
  QuarantineTotals quarantine_totals{this};
  SchedulerLoopQuarantineBranch root_quarantine{this, nullptr};
  SchedulerLoopQuarantineBranch second_root_quarantine{this, nullptr};
  const QuarantineSettings& thread_local_quarantine() const { return thread_local_quarantine_; }

  void AddCommitted(int64_t bytes);
  void CountSyscall() { syscall_count.fetch_add(1, std::memory_order_relaxed); }

 private:
  friend struct SlabwickBucket;
  friend struct SlotSpanMetadata;
  friend class SlabwickRootTestPeer;

  class ThreadCache* CreateThreadCache(bool wait);

  // Both return the slot (0 on failure) with its slot bytes and whether it is known zero.
  uintptr_t AllocateNoHooks(size_t size, uint32_t flags, size_t* slot_bytes, bool* zeroed);
  uintptr_t AllocateOnLockedPath(size_t index, size_t adjusted, uint32_t flags,
                                 size_t span_alignment, bool always_slow, size_t* slot_bytes,
                                 bool* zeroed);
  void FreeToSpan(uintptr_t slot, SlotSpanMetadata* span);
  // The owner's free of a BRP block: false when references keep it allocated.
  bool BackupRefCountFreeStep(uintptr_t slot, SlotSpanMetadata* span);
  // Provisions a new span for `bucket` (taking a super page when needed); null on failure.
  SlotSpanMetadata* ProvisionSpan(SlabwickBucket* bucket, uint32_t flags, size_t span_alignment,
                                  size_t raw_size);
  bool ProvisionSuperPage(SlabwickBucket* bucket, size_t span_bytes, uint32_t flags);
  SlotSpanMetadata* AllocateDirectMapped(uint32_t flags, size_t raw_size, size_t slot_offset);
  uintptr_t ProvisionMoreSlots(SlotSpanMetadata* span, uint32_t flags);

  uint8_t bucket_distribution_ = 0;
  bool with_thread_cache_ = false;
  int64_t thread_cache_index_ = -1;
  bool brp_enabled_ = false;
  size_t in_slot_metadata_size_ = 0;
  PoolHandle pool_handle_ = kNoPool;
  uintptr_t pool_base_ = ~uintptr_t{0};
  uintptr_t pool_base_mask_ = ~uintptr_t{0};
  uint16_t* reservation_index_ = nullptr;
  bool zero_freed_slots_ = false;
  QuarantineSettings thread_local_quarantine_;
  uint32_t extras_size_ = 0;
  int64_t metadata_offset_ = 0;
  bool sized_free_ = false;
  bool check_sized_free_ = true;
  SlabwickLock lock_;
  SlabwickBucket buckets_[kNumBuckets + 1] = {};
  bool initialized_ = false;
  uintptr_t next_super_page_ = 0;
  uintptr_t next_partition_page_ = 0;
  uintptr_t super_page_usable_end_ = 0;
  uintptr_t inverted_self_ = 0;
  SlabwickLock thread_cache_creation_lock_;
  SlabwickRoot* next_root_ = nullptr;
  SlabwickRoot* previous_root_ = nullptr;
};

// The metadata entry of `address` (which must lie in a pool) at `metadata_offset`.
inline uintptr_t MetadataEntryOf(uintptr_t address, int64_t metadata_offset) {
  return (address & kSuperPageBaseMask) + metadata_offset +
         ((address >> kPartitionPageShift) & (kPartitionPagesPerSuperPage - 1)) *
             kMetadataEntrySize;
}
// The slot span holding `address`.
inline SlotSpanMetadata* SlotSpanOf(uintptr_t address, int64_t metadata_offset) {
  const uintptr_t entry = MetadataEntryOf(address, metadata_offset);
  const uint8_t info = reinterpret_cast<const SlotSpanMetadata*>(entry)->page_info;
  return reinterpret_cast<SlotSpanMetadata*>(entry -
                                             (info & kPageInfoDistanceMask) * kMetadataEntrySize);
}
// The root named by the metadata page of `address`.
inline SlabwickRoot* RootOf(uintptr_t address, int64_t metadata_offset) {
  return *reinterpret_cast<SlabwickRoot**>((address & kSuperPageBaseMask) + metadata_offset);
}
inline uintptr_t SlotSpanMetadata::SpanStart(int64_t metadata_offset) const {
  const uintptr_t entry = reinterpret_cast<uintptr_t>(this);
  return ((entry - metadata_offset) & kSuperPageBaseMask) +
         ((entry & 4095) / kMetadataEntrySize) * kPartitionPageSize;
}

// Fills a freed slot that references keep allocated with 0xEF (its usable bytes).
void FillFreedSlot(SlabwickRoot* root, SlotSpanMetadata* span, uintptr_t slot);

// The root for the allocator's own storage, built on first use.
SlabwickRoot* InternalAllocatorRoot();

// Whether any root has been initialised.
bool AnyRootInitialized();

}  // namespace slabwick

#endif  // ALLOCATOR_SLABWICK_ROOT_H_
