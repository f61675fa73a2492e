// File: base/metrics/persistent_memory_allocator.h
//
// PersistentMemoryAllocator hands out typed blocks inside one contiguous segment of at most
// 1 GiB and keeps all of its bookkeeping inside that segment, so the segment can be written
// to a file (the ".pma" format), mapped from one, or shared with another process. Blocks are
// never freed; a block can only change its type (type 0 counts as unused). Iterable blocks
// form a queue that readers walk in the order of appending.
//
// Segment layout (little-endian): a 64-byte header (cookie, size, page size, version, id,
// name reference, memory state, flags, free pointer, tail pointer, the queue sentinel's
// 16-byte block header), then blocks, each a 16-byte header (size, cookie, type, next) and
// its data, 8-aligned, never crossing a page of the segment. A reference is a block's offset.
//
//   PersistentMemoryAllocator allocator(memory, size, 0, 0, "Name", kReadWrite);
//   Reference ref = allocator.Allocate(24, kMyType);
//   auto* record = allocator.GetAsObject<MyRecord>(ref, kMyType);
//   allocator.MakeIterable(ref);
//
// Thread- and process-safety: no locks; every shared change is one atomic operation on a
// 32-bit word of the segment, so threads and processes sharing a segment may allocate and
// iterate at once. Corruption is detected, remembered in the segment, logged once, and then
// every operation fails softly. Every size and offset read from the segment is bounded by
// the allocator's own size before it is used.

#ifndef BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
#define BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace base {

class HistogramBase;
class MemoryMappedFile;

class PersistentMemoryAllocator {
 public:
  using Reference = uint32_t;

  enum AccessMode { kReadOnly, kReadWrite };
  // Who owns the segment's memory.
  enum MemoryType { MEM_EXTERNAL, MEM_MALLOC, MEM_VIRTUAL, MEM_SHARED, MEM_FILE };

  static constexpr Reference kReferenceNull = 0;
  // The queue sentinel inside the segment header.
  static constexpr Reference kReferenceQueue = 48;
  static constexpr uint32_t kTypeIdAny = 0;
  // The type of a block while ChangeType clears it.
  static constexpr uint32_t kTypeIdTransitioning = 0xFFFFFFFF;

  static constexpr size_t kSegmentMinSize = 64;
  static constexpr size_t kSegmentMaxSize = 1 << 30;
  static constexpr size_t kAllocAlignment = 8;
  static constexpr size_t kBlockHeaderSize = 16;
  static constexpr size_t kMaxRequestSize = 0x3FFFFFF0;
  static constexpr uint32_t kVersion = 3;

  // The fixed cookies of the format.
  static constexpr uint32_t kGlobalCookie = 0x408305DC;
  static constexpr uint32_t kBlockCookieQueue = 1;
  static constexpr uint32_t kBlockCookieWasted = 0xFFFFFFFF;
  static constexpr uint32_t kBlockCookieAllocated = 0xC8799269;

  // Header flag bits.
  static constexpr uint32_t kFlagCorrupt = 1 << 0;
  static constexpr uint32_t kFlagFull = 1 << 1;

  // Walks the iterable queue. May be shared by several threads; each reference is returned
  // once. Bounded: a queue that loops is detected and marks the segment corrupt.
  class Iterator {
   public:
    explicit Iterator(const PersistentMemoryAllocator* allocator);
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;

    // The next iterable block (its type and usable size through the pointers), or 0.
    Reference GetNext(uint32_t* type_return, size_t* alloc_size = nullptr);
    // The next iterable block of `type`, or 0 when the queue is exhausted.
    Reference GetNextOfType(uint32_t type, size_t* alloc_size = nullptr);

   private:
    const PersistentMemoryAllocator* const allocator_;
    std::atomic<Reference> last_record_;
    std::atomic<uint32_t> record_count_;
  };

  // Attaches to the segment at `base` (8-aligned, 64 bytes to 1 GiB; writable segments a
  // multiple of 8 and of `page_size`) or, read-write, initialises fresh zeroed memory.
  // `page_size` 0 makes the whole segment one page. The memory stays the caller's.
  PersistentMemoryAllocator(void* base, size_t size, size_t page_size, uint64_t id,
                            std::string_view name, AccessMode access);
  PersistentMemoryAllocator(const PersistentMemoryAllocator&) = delete;
  PersistentMemoryAllocator& operator=(const PersistentMemoryAllocator&) = delete;
  virtual ~PersistentMemoryAllocator();

  // Writes `length` bytes of the segment to its backing store; nothing for memory segments.
  virtual void FlushPartial(size_t length, bool sync);

  // Whether `size` bytes at `base` can hold a segment (8-aligned, 64 bytes to 1 GiB, and a
  // multiple of 8 unless read-only).
  static bool IsMemoryAcceptable(const void* base, size_t size, bool read_only);

  uint64_t Id() const;
  // The segment's name; empty when it has none or its name block is unreadable.
  std::string Name() const;
  bool IsReadonly() const { return readonly_; }
  // The smaller of the free pointer and the usable size.
  size_t Used() const;
  size_t size() const { return mem_size_; }
  const void* data() const { return mem_base_; }
  MemoryType memory_type() const { return mem_type_; }

  // A new block of at least `size` data bytes and type `type_id`; 0 on failure (full,
  // corrupt, or an impossible size). `alloc_size` receives the usable size.
  Reference Allocate(size_t size, uint32_t type_id, size_t* alloc_size = nullptr);
  // The data of block `ref` when it is allocated, of `type_id` (0: any) and holds at least
  // `min_size` bytes; null otherwise.
  void* GetBlockData(Reference ref, uint32_t type_id, size_t min_size,
                     size_t* alloc_size = nullptr) const;
  template <typename T>
  T* GetAsObject(Reference ref, uint32_t type_id) const {
    return static_cast<T*>(GetBlockData(ref, type_id, sizeof(T)));
  }
  // The reference of the block whose data starts at `memory`, or 0.
  Reference GetAsReference(const void* memory, uint32_t type_id) const;
  // The type of block `ref`, or 0.
  uint32_t GetType(Reference ref) const;
  // Changes the type from `from` to `to`; with `clear`, zeroes the data first.
  bool ChangeType(Reference ref, uint32_t to, uint32_t from, bool clear);
  // Appends the block to the iterable queue (once).
  void MakeIterable(Reference ref);

  bool IsCorrupt() const;
  bool IsFull() const;
  // Marks the segment corrupt (logged once).
  void SetCorrupt() const;

  // The usage histogram "Kovra.PersistentAllocator.<name>.UsedPct" (read-write, named only).
  void CreateTrackingHistograms(std::string_view name);
  // Adds the current usage percentage to it.
  void UpdateTrackingHistograms();

 protected:
  PersistentMemoryAllocator(void* base, size_t size, size_t page_size, uint64_t id,
                            std::string_view name, AccessMode access, MemoryType type);

  char* mem_base() const { return mem_base_; }

 private:
  struct BlockHeader;
  struct SharedMetadata;
  friend class Iterator;
  friend class DelayedPersistentAllocation;

  SharedMetadata* shared_meta() const;
  // The block of `ref` after the lookup checks; `queue_ok` admits the queue sentinel.
  BlockHeader* GetBlock(Reference ref, uint32_t type_id, size_t size, bool queue_ok) const;
  void SetFlag(uint32_t flag) const;
  bool CheckFlag(uint32_t flag) const;
  // The corruption report: crash keys and a rate-limited dump of the running process.
  void DumpWithoutCrashing(Reference ref, uint32_t expected_type, size_t expected_size,
                           bool dump_block_header) const;

  char* const mem_base_;
  const MemoryType mem_type_;
  uint32_t mem_size_;
  uint32_t mem_page_;
  const size_t vm_page_size_;
  const bool readonly_;
  mutable std::atomic<bool> corrupt_{false};
  HistogramBase* used_histogram_ = nullptr;
};

// A segment in a mapped file, which the allocator owns.
class FilePersistentMemoryAllocator : public PersistentMemoryAllocator {
 public:
  // `max_size` 0 takes the mapped length.
  FilePersistentMemoryAllocator(std::unique_ptr<MemoryMappedFile> file, size_t max_size,
                                uint64_t id, std::string_view name, AccessMode access);
  ~FilePersistentMemoryAllocator() override;

  // Whether the mapping can hold a segment: data non-null and 8-aligned, 64 bytes to 1 GiB,
  // a multiple of 8 unless `read_only`.
  static bool IsFileAcceptable(const MemoryMappedFile& file, bool read_only);

  // FlushViewOfFile of the first `length` bytes (always synchronous).
  void FlushPartial(size_t length, bool sync) override;

 private:
  std::unique_ptr<MemoryMappedFile> mapped_file_;
};

// A block allocated on first use: `Get` allocates it (once, across threads and processes,
// through the caller's reference cell) and returns the bytes from `offset` to its end.
class DelayedPersistentAllocation {
 public:
  DelayedPersistentAllocation(PersistentMemoryAllocator* allocator,
                              std::atomic<uint32_t>* reference, uint32_t type, size_t size,
                              size_t offset);

  // The span, allocating the block when the cell is 0; empty on failure.
  std::span<uint8_t> Get() const;
  // The span of an existing block without allocating; empty when there is none.
  std::span<uint8_t> GetExisting() const;
  uint32_t reference() const { return reference_->load(std::memory_order_acquire); }

 private:
  PersistentMemoryAllocator* allocator_;
  std::atomic<uint32_t>* reference_;
  uint32_t type_;
  uint32_t size_;
  uint32_t offset_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
