/*
 * Implements a lock-free allocator inside one caller-supplied memory segment that several threads
 * or processes may share. A 64-byte header holds the cookie, sizes, flags, the free pointer and
 * the queue sentinel; blocks are carved upward from the free pointer, each with a 16-byte header,
 * and are never freed. References are byte offsets from the segment base, so they stay valid
 * across mappings. GetBlock validates each reference before use, and any inconsistency sets a
 * sticky corrupt flag that stops allocation. MakeIterable appends blocks to a queue that Iterator
 * walks, while DelayedPersistentAllocation allocates a block on first use and publishes it through
 * a shared reference cell.
 */
#include "base/metrics/persistent_memory_allocator.h"

#include <windows.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "base/check.h"
#include "base/crash_key.h"
#include "base/files/file_path.h"
#include "base/files/memory_mapped_file.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/strings/number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/windows_version.h"

namespace base {

// Precedes each block's data; `next` is 0 until the block is queued, then holds the following
// queued block, or kReferenceQueue at the end.
struct PersistentMemoryAllocator::BlockHeader {
  std::atomic<uint32_t> size;
  std::atomic<uint32_t> cookie;
  std::atomic<uint32_t> type_id;
  std::atomic<uint32_t> next;
};

// Lives at offset 0 of the segment; its layout is pinned by static_asserts so that every party
// reading the same bytes agrees on it.
struct PersistentMemoryAllocator::SharedMetadata {
  std::atomic<uint32_t> cookie;
  std::atomic<uint32_t> size;
  std::atomic<uint32_t> page_size;
  std::atomic<uint32_t> version;
  std::atomic<uint64_t> id;
  std::atomic<uint32_t> name;
  uint32_t reserved1;
  std::atomic<uint8_t> memory_state;
  uint8_t reserved2[3];
  std::atomic<uint32_t> flags;
  // freeptr is the offset of the next unallocated byte and is only moved forward by Allocate;
  // tailptr is the last queued block, or the sentinel when the queue is empty.
  std::atomic<uint32_t> freeptr;
  std::atomic<uint32_t> tailptr;
  BlockHeader queue;
};

namespace {

// Blocks start right after this header, so the first allocation's reference equals it.
constexpr size_t kHeaderSize = 64;
constexpr uint8_t kMemoryStateInitialized = 1;
// The smallest possible block: the loop guard of the iterator divides the used space by it.
constexpr uint32_t kMinBlockSizeForGuard = 24;
// One day in microseconds, passed with every dump request.
constexpr int64_t kAllocatorDayMicroseconds = 86400000000LL;

// Rounds up to a multiple of 8, then truncates to 32 bits; for example 21 becomes 24 and 24 stays
// 24.
uint32_t RoundUpToAlignment(uint64_t n) {
  return static_cast<uint32_t>((n + 7) & ~uint64_t{7});
}

const char* BoolText(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// --- Construction ---------------------------------------------------------------------------

PersistentMemoryAllocator::PersistentMemoryAllocator(void* base, size_t size, size_t page_size,
                                                     uint64_t id, std::string_view name,
                                                     AccessMode access)
    : PersistentMemoryAllocator(base, size, page_size, id, name, access, MEM_EXTERNAL) {}

// Either attaches to a segment whose cookie already matches or formats fresh memory. CHECK
// failures end the process, whereas a bad header only marks the segment corrupt and construction
// still completes.
PersistentMemoryAllocator::PersistentMemoryAllocator(void* base, size_t size, size_t page_size,
                                                     uint64_t id, std::string_view name,
                                                     AccessMode access, MemoryType type)
    : mem_base_(static_cast<char*>(base)),
      mem_type_(type),
      mem_size_(static_cast<uint32_t>(size)),
      mem_page_(static_cast<uint32_t>(page_size ? page_size : size)),
      vm_page_size_(static_cast<size_t>(AllocationGranularity())),
      readonly_(access == kReadOnly) {
  static_assert(sizeof(BlockHeader) == 16, "block header layout");
  static_assert(sizeof(SharedMetadata) == 64, "segment header layout");
  static_assert(offsetof(SharedMetadata, memory_state) == 32, "segment header layout");
  static_assert(offsetof(SharedMetadata, flags) == 36, "segment header layout");
  static_assert(offsetof(SharedMetadata, queue) == 48, "segment header layout");

  CHECK(base && (reinterpret_cast<uintptr_t>(base) % kAllocAlignment) == 0);
  CHECK(size >= kSegmentMinSize && size <= kSegmentMaxSize);
  CHECK(readonly_ || size % kAllocAlignment == 0);
  CHECK(readonly_ || page_size == 0 || size % page_size == 0);

  SharedMetadata* meta = shared_meta();
  // An existing segment is checked field by field: any zero where a formatted header always has a
  // value, or a version other than 2 or 3, marks it corrupt.
  if (meta->cookie.load(std::memory_order_acquire) == kGlobalCookie) {
    const uint32_t version = meta->version.load(std::memory_order_relaxed);
    if (meta->size.load(std::memory_order_relaxed) == 0 || (version != 2 && version != 3) ||
        meta->freeptr.load(std::memory_order_relaxed) == 0 ||
        meta->tailptr.load(std::memory_order_relaxed) == 0 ||
        meta->queue.cookie.load(std::memory_order_relaxed) == 0 ||
        meta->queue.next.load(std::memory_order_relaxed) == 0) {
      SetCorrupt();
    }
    if (readonly_)
      return;
    // Attaching read-write: the header's own sizes may shrink the usable ones.
    const uint32_t header_size = meta->size.load(std::memory_order_relaxed);
    const uint32_t header_page = meta->page_size.load(std::memory_order_relaxed);
    // For example, with 1 MiB mapped but 512 KiB in the header, mem_size_ becomes 512 KiB, so
    // allocations stay within what the creator formatted.
    if (header_size < mem_size_)
      mem_size_ = header_size;
    // A page size of 0 is never stored; keeping ours avoids dividing by it later.
    if (header_page != 0 && header_page < mem_page_)
      mem_page_ = header_page;
    if (mem_size_ < kSegmentMinSize || mem_size_ > kSegmentMaxSize ||
        mem_size_ % kAllocAlignment != 0 || (mem_page_ != 0 && mem_size_ % mem_page_ != 0)) {
      SetCorrupt();
      // Keep later arithmetic inside the mapped memory whatever the header said.
      if (mem_size_ < kSegmentMinSize)
        mem_size_ = kSegmentMinSize;
      if (mem_page_ == 0 || mem_page_ > mem_size_)
        mem_page_ = mem_size_;
    }
    return;
  }

  // A read-only view cannot format memory, so an unformatted segment is only reported as corrupt.
  if (readonly_) {
    SetCorrupt();
    return;
  }

  // Fresh memory: every field about to be written, and the first block header, must be zero.
  const BlockHeader* first_block = reinterpret_cast<const BlockHeader*>(mem_base_ + kHeaderSize);
  if (meta->cookie.load() != 0 || meta->size.load() != 0 || meta->version.load() != 0 ||
      meta->id.load() != 0 || meta->name.load() != 0 || meta->flags.load() != 0 ||
      meta->freeptr.load() != 0 || meta->tailptr.load() != 0 || meta->queue.cookie.load() != 0 ||
      meta->queue.next.load() != 0 || first_block->size.load() != 0 ||
      first_block->cookie.load() != 0 || first_block->type_id.load() != 0 ||
      first_block->next.load() != 0) {
    // Formatting still continues so the header is complete, but Allocate refuses to work on a
    // segment flagged this way.
    SetCorrupt();
  }

  meta->cookie.store(kGlobalCookie, std::memory_order_relaxed);
  meta->size.store(mem_size_, std::memory_order_relaxed);
  meta->page_size.store(mem_page_, std::memory_order_relaxed);
  meta->version.store(kVersion, std::memory_order_relaxed);
  meta->id.store(id, std::memory_order_relaxed);
  uint32_t zero = 0;
  // The CAS succeeds only from 0, so a free pointer that another party already set is never moved
  // back.
  meta->freeptr.compare_exchange_strong(zero, kHeaderSize, std::memory_order_release);
  meta->queue.size.store(sizeof(BlockHeader), std::memory_order_relaxed);
  meta->queue.cookie.store(kBlockCookieQueue, std::memory_order_relaxed);
  // A sentinel whose next is kReferenceQueue itself means an empty queue; tailptr starts at the
  // sentinel as well.
  meta->queue.next.store(kReferenceQueue, std::memory_order_release);
  meta->tailptr.store(kReferenceQueue, std::memory_order_release);

  if (!name.empty()) {
    // The name takes the segment's first block: "abc" requests 4 bytes, which with the header
    // rounds to a 24-byte block. memcpy leaves the last byte untouched, and Name() bounds its read
    // by the block size.
    const Reference name_ref = Allocate(name.size() + 1, 0);
    char* name_cstr = static_cast<char*>(GetBlockData(name_ref, 0, name.size() + 1));
    if (name_cstr) {
      memcpy(name_cstr, name.data(), name.size());
      meta->name.store(name_ref, std::memory_order_release);
    }
  }
  // Stored last with release ordering, so a reader that sees the initialized state also sees the
  // header and name written above.
  meta->memory_state.store(kMemoryStateInitialized, std::memory_order_release);
}

PersistentMemoryAllocator::~PersistentMemoryAllocator() = default;

// The base class has no backing file, so flushing does nothing; the file subclass overrides this.
void PersistentMemoryAllocator::FlushPartial(size_t /*length*/, bool /*sync*/) {}

// Applies the same conditions as the constructor's CHECKs, minus the page-size one, so callers can
// test memory without risking a crash.
bool PersistentMemoryAllocator::IsMemoryAcceptable(const void* base, size_t size, bool read_only) {
  return base && reinterpret_cast<uintptr_t>(base) % kAllocAlignment == 0 &&
         size >= kSegmentMinSize && size <= kSegmentMaxSize &&
         (read_only || size % kAllocAlignment == 0);
}

PersistentMemoryAllocator::SharedMetadata* PersistentMemoryAllocator::shared_meta() const {
  return reinterpret_cast<SharedMetadata*>(mem_base_);
}

uint64_t PersistentMemoryAllocator::Id() const {
  return shared_meta()->id.load(std::memory_order_relaxed);
}

std::string PersistentMemoryAllocator::Name() const {
  const Reference name_ref = shared_meta()->name.load(std::memory_order_acquire);
  size_t length = 0;
  // Requesting 1 byte rejects an empty or invalid name reference, and `length` receives the
  // block's data size.
  const char* name = static_cast<const char*>(GetBlockData(name_ref, 0, 1, &length));
  if (!name)
    return std::string();
  // The name need not be terminated inside its block: never read past the block.
  return std::string(name, strnlen(name, length));
}

size_t PersistentMemoryAllocator::Used() const {
  // Clamped because a corrupt header can hold a free pointer past the end of the mapped size.
  return std::min<size_t>(shared_meta()->freeptr.load(std::memory_order_relaxed), mem_size_);
}

// --- Flags and corruption -------------------------------------------------------------------

void PersistentMemoryAllocator::SetFlag(uint32_t flag) const {
  shared_meta()->flags.fetch_or(flag, std::memory_order_relaxed);
}

bool PersistentMemoryAllocator::CheckFlag(uint32_t flag) const {
  return (shared_meta()->flags.load(std::memory_order_relaxed) & flag) != 0;
}

// Logs only on the first detection seen by this object or the segment. A read-only view records
// corruption locally and never writes the shared flag.
void PersistentMemoryAllocator::SetCorrupt() const {
  if (!corrupt_.load(std::memory_order_relaxed) && !CheckFlag(kFlagCorrupt))
    LOG(ERROR) << "Corruption detected in shared-memory segment.";
  corrupt_.store(true, std::memory_order_relaxed);
  if (!readonly_)
    SetFlag(kFlagCorrupt);
}

// Caches the shared flag locally, so corruption reported by another process is picked up once and
// later checks skip the shared read.
bool PersistentMemoryAllocator::IsCorrupt() const {
  if (corrupt_.load(std::memory_order_relaxed))
    return true;
  if (CheckFlag(kFlagCorrupt)) {
    corrupt_.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool PersistentMemoryAllocator::IsFull() const {
  return CheckFlag(kFlagFull);
}

// Records allocator state, and optionally the block's header fields, as crash keys, then requests
// a dump without stopping the process. The keys are scoped, so they are cleared on return.
void PersistentMemoryAllocator::DumpWithoutCrashing(Reference ref, uint32_t expected_type,
                                                    size_t expected_size,
                                                    bool dump_block_header) const {
  static CrashKey name_key = AllocateCrashKey("PMA-DBG-name", 32);
  static CrashKey size_key = AllocateCrashKey("PMA-DBG-memory_size", 32);
  static CrashKey page_key = AllocateCrashKey("PMA-DBG-page_size", 32);
  static CrashKey full_key = AllocateCrashKey("PMA-DBG-is_full", 32);
  static CrashKey corrupt_key = AllocateCrashKey("PMA-DBG-is_corrupted", 32);
  static CrashKey freeptr_key = AllocateCrashKey("PMA-DBG-freeptr", 32);
  static CrashKey cookie_key = AllocateCrashKey("PMA-DBG-global_cookie", 32);
  static CrashKey ref_key = AllocateCrashKey("PMA-DBG-ref", 32);
  static CrashKey type_key = AllocateCrashKey("PMA-DBG-expected_type", 32);
  static CrashKey esize_key = AllocateCrashKey("PMA-DBG-expected_size", 32);
  static CrashKey bsize_key = AllocateCrashKey("PMA-DBG-block_size", 32);
  static CrashKey bcookie_key = AllocateCrashKey("PMA-DBG-block_cookie", 32);
  static CrashKey btype_key = AllocateCrashKey("PMA-DBG-block_type_id", 32);
  static CrashKey bnext_key = AllocateCrashKey("PMA-DBG-block_next", 32);

  std::string block_size = "N/A", block_cookie = "N/A", block_type = "N/A", block_next = "N/A";
  if (dump_block_header) {
    // queue_ok is false, so the sentinel never counts as a block here.
    const BlockHeader* block = GetBlock(ref, expected_type, expected_size, false);
    if (block) {
      block_size = UintToString(block->size.load());
      block_cookie = UintToString(block->cookie.load());
      block_type = UintToString(block->type_id.load());
      block_next = UintToString(block->next.load());
    } else {
      block_size = block_cookie = block_type = block_next = "unknown";
    }
  }
  const SharedMetadata* meta = shared_meta();
  ScopedCrashKey k1(name_key, Name());
  ScopedCrashKey k2(size_key, UintToString(mem_size_));
  ScopedCrashKey k3(page_key, UintToString(mem_page_));
  ScopedCrashKey k4(full_key, BoolText(IsFull()));
  ScopedCrashKey k5(corrupt_key, BoolText(IsCorrupt()));
  ScopedCrashKey k6(freeptr_key, UintToString(meta->freeptr.load()));
  ScopedCrashKey k7(cookie_key, UintToString(meta->cookie.load()));
  ScopedCrashKey k8(ref_key, UintToString(ref));
  ScopedCrashKey k9(type_key, UintToString(expected_type));
  ScopedCrashKey k10(esize_key, Uint64ToString(expected_size));
  ScopedCrashKey k11(bsize_key, block_size);
  ScopedCrashKey k12(bcookie_key, block_cookie);
  ScopedCrashKey k13(btype_key, block_type);
  ScopedCrashKey k14(bnext_key, block_next);
  base::DumpWithoutCrashing(Location("DumpWithoutCrashing",
                                     "../../base/metrics/persistent_memory_allocator.cc", __LINE__),
                            kAllocatorDayMicroseconds);
}

// --- Blocks ---------------------------------------------------------------------------------

PersistentMemoryAllocator::BlockHeader* PersistentMemoryAllocator::GetBlock(Reference ref,
                                                                            uint32_t type_id,
                                                                            size_t size,
                                                                            bool queue_ok) const {
  // Returns the header at `ref` only if it is in range, allocated, large enough for `size` data
  // bytes and of type `type_id` (0 matches any type). For kReferenceQueue, the sentinel in the
  // metadata is returned when queue_ok allows it.
  if (ref == kReferenceQueue && queue_ok)
    return &shared_meta()->queue;
  if (ref < kHeaderSize || ref % kAllocAlignment != 0)
    return nullptr;
  // Computed in 64 bits so that a reference near the 32-bit limit plus a large size cannot wrap;
  // for example, ref 64 with size 8 needs 88 bytes of segment.
  if (static_cast<uint64_t>(ref) + size + sizeof(BlockHeader) > mem_size_)
    return nullptr;
  BlockHeader* block = reinterpret_cast<BlockHeader*>(mem_base_ + ref);
  if (block->cookie.load(std::memory_order_relaxed) != kBlockCookieAllocated)
    return nullptr;
  const uint32_t block_size = block->size.load(std::memory_order_relaxed);
  if (block_size < size + sizeof(BlockHeader))
    return nullptr;
  if (static_cast<uint64_t>(ref) + block_size > UINT32_MAX)
    return nullptr;
  if (type_id != 0 && block->type_id.load(std::memory_order_relaxed) != type_id)
    return nullptr;
  // A valid cookie with a size running past the segment means the header itself is damaged, so
  // only this case marks corruption.
  if (ref + block_size > mem_size_) {
    SetCorrupt();
    return nullptr;
  }
  return block;
}

void* PersistentMemoryAllocator::GetBlockData(Reference ref, uint32_t type_id, size_t min_size,
                                              size_t* alloc_size) const {
  // min_size is checked against the block, so a non-null result always has at least that many data
  // bytes.
  BlockHeader* block = GetBlock(ref, type_id, min_size, false);
  if (!block)
    return nullptr;
  if (alloc_size)
    *alloc_size = block->size.load(std::memory_order_relaxed) - sizeof(BlockHeader);
  return reinterpret_cast<char*>(block) + sizeof(BlockHeader);
}

PersistentMemoryAllocator::Reference PersistentMemoryAllocator::GetAsReference(
    const void* memory, uint32_t type_id) const {
  const char* p = static_cast<const char*>(memory);
  if (p < mem_base_)
    return kReferenceNull;
  const uintptr_t offset = static_cast<uintptr_t>(p - mem_base_);
  if (offset >= mem_size_ || offset < sizeof(BlockHeader))
    return kReferenceNull;
  // Data begins right after the 16-byte header, so a pointer at offset 80 maps back to reference
  // 64.
  const Reference ref = static_cast<Reference>(offset - sizeof(BlockHeader));
  return GetBlock(ref, type_id, 1, false) ? ref : kReferenceNull;
}

uint32_t PersistentMemoryAllocator::GetType(Reference ref) const {
  const BlockHeader* block = GetBlock(ref, 0, 0, false);
  return block ? block->type_id.load(std::memory_order_relaxed) : 0;
}

// Without clear, the type moves from `from` to `to` in one compare-and-swap, which fails if
// another thread changed it first.
bool PersistentMemoryAllocator::ChangeType(Reference ref, uint32_t to, uint32_t from, bool clear) {
  BlockHeader* block = readonly_ ? nullptr : GetBlock(ref, 0, 0, false);
  if (!block)
    return false;
  if (!clear) {
    return block->type_id.compare_exchange_strong(from, to, std::memory_order_acq_rel,
                                                  std::memory_order_acquire);
  }
  // With clear, the block is first parked in kTypeIdTransitioning so lookups by type miss it while
  // its data is zeroed word by word; a block already in that state fails here.
  if (!block->type_id.compare_exchange_strong(from, kTypeIdTransitioning, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
    return false;
  }
  std::atomic<uint32_t>* data = reinterpret_cast<std::atomic<uint32_t>*>(
      reinterpret_cast<char*>(block) + sizeof(BlockHeader));
  const size_t words = (block->size.load(std::memory_order_relaxed) - sizeof(BlockHeader)) / 4;
  for (size_t i = 0; i < words; ++i)
    data[i].store(0, std::memory_order_relaxed);
  // A caller asking for kTypeIdTransitioning gets back a wiped block left in that state.
  if (to == kTypeIdTransitioning)
    return true;
  uint32_t transitioning = kTypeIdTransitioning;
  return block->type_id.compare_exchange_strong(transitioning, to, std::memory_order_acq_rel,
                                                std::memory_order_acquire);
}

// Carves a block from the free pointer in a CAS loop, so concurrent callers in any process each
// get distinct space. Blocks never straddle a mem_page_ boundary and are never reused.
PersistentMemoryAllocator::Reference PersistentMemoryAllocator::Allocate(size_t req_size,
                                                                         uint32_t type_id,
                                                                         size_t* alloc_size) {
  // For example, req_size 5 plus the 16-byte header rounds to 24; a request that cannot fit within
  // one page is refused outright.
  const uint64_t wanted = RoundUpToAlignment(static_cast<uint64_t>(req_size) + sizeof(BlockHeader));
  if (req_size == 0 || req_size > kMaxRequestSize || wanted > mem_page_) {
    DumpWithoutCrashing(kReferenceNull, type_id, req_size, false);
    return kReferenceNull;
  }
  uint32_t size = static_cast<uint32_t>(wanted);
  if (readonly_)
    return kReferenceNull;

  SharedMetadata* meta = shared_meta();
  uint32_t freeptr = meta->freeptr.load(std::memory_order_acquire);
  if (corrupt_.load(std::memory_order_relaxed))
    return kReferenceNull;

  for (;;) {
    if (CheckFlag(kFlagCorrupt)) {
      corrupt_.store(true, std::memory_order_relaxed);
      return kReferenceNull;
    }
    // Running out marks the segment full rather than corrupt, and the flag stays set for every
    // later call.
    if (static_cast<uint64_t>(freeptr) + size > mem_size_) {
      SetFlag(kFlagFull);
      return kReferenceNull;
    }
    // A free pointer below the header, misaligned, or within a header's size of the end cannot
    // come from this loop, so it means the shared memory is damaged.
    if (freeptr < kHeaderSize || freeptr % kAllocAlignment != 0 || freeptr >= 0xFFFFFFF0 ||
        freeptr + sizeof(BlockHeader) > mem_size_) {
      SetCorrupt();
      return kReferenceNull;
    }

    // For example, with 4096-byte pages and freeptr 4000, page_free is 96.
    const uint32_t page_free = mem_page_ - freeptr % mem_page_;
    if (page_free < size) {
      // The step that absorbs page tails never leaves 23 bytes or fewer at a page end, so a
      // remainder this small means the free pointer is damaged.
      if (page_free <= sizeof(BlockHeader)) {
        SetCorrupt();
        return kReferenceNull;
      }
      {
        static CrashKey file_key = AllocateCrashKey("PMA-DBG-file_name", 256);
        std::string file_name = "N/A";
        if (GlobalHistogramAllocator* global = GlobalHistogramAllocator::Get()) {
          if (global->HasPersistentLocation())
            file_name = WideToUTF8(global->GetPersistentLocation().BaseName().value());
        }
        ScopedCrashKey file_scope(file_key, file_name);
        DumpWithoutCrashing(freeptr, type_id, req_size, false);
      }
      // The page's rest becomes a wasted block and the allocation moves to the next page.
      const uint32_t expected = freeptr;
      // Continuing the example, a 128-byte request at freeptr 4000 turns bytes 4000 to 4095 into a
      // wasted block and retries at 4096. If the CAS loses, freeptr holds the winner's value and
      // the loop retries from there.
      if (meta->freeptr.compare_exchange_strong(
              freeptr, freeptr + page_free, std::memory_order_acq_rel, std::memory_order_acquire)) {
        BlockHeader* pad = reinterpret_cast<BlockHeader*>(mem_base_ + expected);
        pad->size.store(page_free, std::memory_order_relaxed);
        pad->cookie.store(kBlockCookieWasted, std::memory_order_release);
        freeptr = expected + page_free;
      }
      if (corrupt_.load(std::memory_order_relaxed))
        return kReferenceNull;
      continue;
    }

    uint32_t new_size = size;
    // A remainder of 23 bytes or less cannot hold the smallest 24-byte block, so it is folded into
    // this one: page_free 96 with size 80 leaves 16, giving a 96-byte block.
    if (page_free - size <= 23) {
      if (static_cast<uint64_t>(freeptr) + page_free > mem_size_) {
        SetCorrupt();
        return kReferenceNull;
      }
      new_size = page_free;
    }

    const uint32_t block_ref = freeptr;
    if (!meta->freeptr.compare_exchange_strong(
            freeptr, freeptr + new_size, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (corrupt_.load(std::memory_order_relaxed))
        return kReferenceNull;
      continue;  // freeptr now holds the winner's value
    }

    BlockHeader* block = reinterpret_cast<BlockHeader*>(mem_base_ + block_ref);
    // Space past the free pointer must still be zero; anything else means another writer or damage
    // touched it.
    if (block->size.load() != 0 || block->cookie.load() != 0 || block->type_id.load() != 0 ||
        block->next.load() != 0) {
      SetCorrupt();
      return kReferenceNull;
    }
    // Touch each allocation granule of the new block so its memory is committed now.
    if (vm_page_size_ > 0) {
      const uint64_t first = static_cast<uint64_t>(block_ref) + sizeof(BlockHeader);
      // Starts at the first granule boundary after the header, which the header stores below touch
      // anyway. With granule 4096, block_ref 4000 and new_size 8192, it writes at 4096 and 8192
      // and stops before 12192.
      uint64_t at = (first / vm_page_size_ + 1) * vm_page_size_;
      for (; at < static_cast<uint64_t>(block_ref) + new_size; at += vm_page_size_)
        mem_base_[at] = 0;
    }
    block->size.store(new_size, std::memory_order_relaxed);
    block->cookie.store(kBlockCookieAllocated, std::memory_order_relaxed);
    // The type is stored last with release, so a reader that acquires a nonzero type also sees the
    // size and cookie.
    block->type_id.store(type_id, std::memory_order_release);
    if (alloc_size)
      *alloc_size = new_size - sizeof(BlockHeader);
    return block_ref;
  }
}

// Appends a block to the shared queue without locks. Claiming the block's own next field first
// makes a second call for the same block a no-op; the block is then linked after the tail and
// tailptr is advanced.
void PersistentMemoryAllocator::MakeIterable(Reference ref) {
  if (readonly_ || corrupt_.load(std::memory_order_relaxed))
    return;
  if (CheckFlag(kFlagCorrupt)) {
    corrupt_.store(true, std::memory_order_relaxed);
    return;
  }
  BlockHeader* block = GetBlock(ref, 0, 0, false);
  if (!block)
    return;
  uint32_t expected = 0;
  // Setting next to kReferenceQueue before linking makes the block a proper queue end the moment
  // it becomes reachable.
  if (!block->next.compare_exchange_strong(expected, kReferenceQueue, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
    return;  // already iterable
  }
  SharedMetadata* meta = shared_meta();
  uint32_t tail = meta->tailptr.load(std::memory_order_acquire);
  // A queue whose blocks point back to earlier ones would keep the tail moving forever: no
  // honest queue needs more steps than there are blocks.
  const uint32_t max_steps = static_cast<uint32_t>(Used() / kMinBlockSizeForGuard) + 2;
  // For example, with 1 MiB used the limit is 43692 steps.
  for (uint32_t steps = 0;; ++steps) {
    BlockHeader* tail_block = GetBlock(tail, 0, 0, true);
    if (!tail_block || steps > max_steps) {
      SetCorrupt();
      return;
    }
    uint32_t next = kReferenceQueue;
    // The link succeeds only if the tail block still ends the queue. Moving tailptr afterwards may
    // fail when another caller already advanced it, which leaves the same result.
    if (tail_block->next.compare_exchange_strong(next, ref, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
      meta->tailptr.compare_exchange_strong(tail, ref, std::memory_order_acq_rel,
                                            std::memory_order_acquire);
      return;
    }
    // Another writer linked block `next` but has not moved the tail yet: help it forward.
    meta->tailptr.compare_exchange_strong(tail, next, std::memory_order_acq_rel,
                                          std::memory_order_acquire);
    // On success `tail` still holds the old value; take what the tail holds now.
    tail = meta->tailptr.load(std::memory_order_acquire);
  }
}

// --- Iteration ------------------------------------------------------------------------------

PersistentMemoryAllocator::Iterator::Iterator(const PersistentMemoryAllocator* allocator)
    : allocator_(allocator), last_record_(kReferenceQueue), record_count_(0) {}

// Follows next pointers from the last returned block. The CAS on last_record_ lets several threads
// share one iterator, each receiving a different block, and a retry starts from wherever the
// winner moved.
PersistentMemoryAllocator::Reference PersistentMemoryAllocator::Iterator::GetNext(
    uint32_t* type_return, size_t* alloc_size) {
  Reference last = last_record_.load(std::memory_order_acquire);
  const uint32_t count = record_count_.load(std::memory_order_relaxed);
  for (;;) {
    const BlockHeader* block = allocator_->GetBlock(last, 0, 0, true);
    if (!block)
      return kReferenceNull;
    const Reference next = block->next.load(std::memory_order_acquire);
    // The last queued block points back to the sentinel, so this is the normal end; blocks queued
    // later are returned by later calls.
    if (next == kReferenceQueue)
      return kReferenceNull;
    const BlockHeader* next_block = allocator_->GetBlock(next, 0, 0, false);
    if (!next_block) {
      allocator_->SetCorrupt();
      return kReferenceNull;
    }
    if (!last_record_.compare_exchange_strong(last, next, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
      continue;  // `last` holds the value another thread moved to
    }
    *type_return = next_block->type_id.load(std::memory_order_acquire);
    const uint32_t used = std::min<uint32_t>(
        allocator_->shared_meta()->freeptr.load(std::memory_order_relaxed), allocator_->mem_size_);
    // Every block is at least 24 bytes, so more records than used bytes divided by 24 means the
    // queue loops; for example, 48000 used bytes allow 2000 records.
    if (count > used / kMinBlockSizeForGuard) {
      allocator_->SetCorrupt();
      return kReferenceNull;
    }
    record_count_.fetch_add(1, std::memory_order_relaxed);
    if (alloc_size)
      *alloc_size = next_block->size.load(std::memory_order_relaxed) - sizeof(BlockHeader);
    return next;
  }
}

// Skips blocks of other types, consuming them from the iterator, and returns null once the queue
// is exhausted.
PersistentMemoryAllocator::Reference PersistentMemoryAllocator::Iterator::GetNextOfType(
    uint32_t type, size_t* alloc_size) {
  uint32_t found_type;
  while (Reference ref = GetNext(&found_type, alloc_size)) {
    if (found_type == type)
      return ref;
  }
  return kReferenceNull;
}

// --- Usage histogram ------------------------------------------------------------------------

void PersistentMemoryAllocator::CreateTrackingHistograms(std::string_view name) {
  // Linear buckets from 1 to 101 in 21 steps receive the percentage that UpdateTrackingHistograms
  // computes.
  if (name.empty() || readonly_)
    return;
  used_histogram_ =
      LinearHistogram::FactoryGet("Kovra.PersistentAllocator." + std::string(name) + ".UsedPct", 1,
                                  101, 21, HistogramBase::kUmaTargetedHistogramFlag);
}

// One block header's 16 bytes are deducted from free space, so a segment with less than that left
// reports as fully used. For example, size 1048576 with freeptr 262144 gives free 786416 and a
// sample of 25.
void PersistentMemoryAllocator::UpdateTrackingHistograms() {
  if (!used_histogram_)
    return;
  const int64_t size = mem_size_;
  const int64_t free_bytes =
      std::max<int64_t>(size - shared_meta()->freeptr.load(std::memory_order_relaxed), 16) - 16;
  used_histogram_->Add(static_cast<HistogramBase::Sample>((size - free_bytes) * 100 / size));
}

// --- File variant ---------------------------------------------------------------------------

FilePersistentMemoryAllocator::FilePersistentMemoryAllocator(std::unique_ptr<MemoryMappedFile> file,
                                                             size_t max_size, uint64_t id,
                                                             std::string_view name,
                                                             AccessMode access)
    : PersistentMemoryAllocator(file->data(), max_size ? max_size : file->length(), 0, id, name,
                                access, MEM_FILE),
      mapped_file_(std::move(file)) {}

FilePersistentMemoryAllocator::~FilePersistentMemoryAllocator() = default;

// Applies the memory rules to the mapped view, so a file can be tested before an allocator is
// built on it.
bool FilePersistentMemoryAllocator::IsFileAcceptable(const MemoryMappedFile& file, bool read_only) {
  return IsMemoryAcceptable(file.data(), file.length(), read_only);
}

// Flushes the first `length` bytes of the view to the file; the sync flag is ignored and read-only
// mappings are skipped.
void FilePersistentMemoryAllocator::FlushPartial(size_t length, bool /*sync*/) {
  if (IsReadonly())
    return;
  ScopedBlockingCall scoped_blocking_call(
      Location("FlushPartial", "../../base/metrics/persistent_memory_allocator.cc", __LINE__),
      BlockingType::kMayBlock);
  ::FlushViewOfFile(data(), length);
}

// --- Delayed allocation ---------------------------------------------------------------------

DelayedPersistentAllocation::DelayedPersistentAllocation(PersistentMemoryAllocator* allocator,
                                                         std::atomic<uint32_t>* reference,
                                                         uint32_t type, size_t size, size_t offset)
    : allocator_(allocator),
      reference_(reference),
      type_(type),
      size_(static_cast<uint32_t>(size)),
      offset_(static_cast<uint32_t>(offset)) {
  // Size and offset are held in 32-bit fields, and the offset must be word aligned.
  CHECK(size <= UINT32_MAX && offset <= UINT32_MAX);
  CHECK(offset % 4 == 0);
}

// Returns the already allocated region without allocating. The result is empty if nothing was
// published yet, if the offset lies outside the block, or if the block fails validation.
std::span<uint8_t> DelayedPersistentAllocation::GetExisting() const {
  const uint32_t ref = reference_->load(std::memory_order_acquire);
  if (!ref || offset_ >= size_)
    return {};
  uint8_t* data = static_cast<uint8_t*>(allocator_->GetBlockData(ref, type_, size_));
  if (!data)
    return {};
  return std::span<uint8_t>(data + offset_, size_ - offset_);
}

// Allocates on first use and publishes the reference by CAS, so racing callers in any process
// settle on one block. The span runs from offset_ to size_; for example, size 64 with offset 16
// gives 48 bytes.
std::span<uint8_t> DelayedPersistentAllocation::Get() const {
  uint32_t ref = reference_->load(std::memory_order_acquire);
  const bool ref_found = ref != 0;
  bool raced = false;
  if (!ref) {
    const uint32_t new_ref = allocator_->Allocate(size_, type_);
    if (!new_ref)
      return {};
    uint32_t expected = 0;
    if (reference_->compare_exchange_strong(expected, new_ref, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      ref = new_ref;
    } else {
      // Another thread or process stored first: this block is given up (its space is lost).
      allocator_->ChangeType(new_ref, 0, type_, false);
      ref = expected;
      raced = true;
    }
  }
  uint8_t* data = static_cast<uint8_t*>(allocator_->GetBlockData(ref, type_, size_));
  if (data && offset_ < size_)
    return std::span<uint8_t>(data + offset_, size_ - offset_);

  // Reaching here means the reference or its block failed validation; the state is recorded as
  // crash keys and an empty span is returned.
  static CrashKey before_key = AllocateCrashKey("PMA-DBG-ref_value_before", 32);
  static CrashKey after_key = AllocateCrashKey("PMA-DBG-ref_value_after", 32);
  static CrashKey found_key = AllocateCrashKey("PMA-DBG-ref_found", 32);
  static CrashKey race_key = AllocateCrashKey("PMA-DBG-race_detected", 32);
  std::string before = "N/A", after = "N/A";
  if (ref == PersistentMemoryAllocator::kBlockCookieAllocated) {
    const std::atomic<uint32_t>* cell = reference_;
    before = UintToString(cell[-1].load(std::memory_order_relaxed));
    after = UintToString(cell[1].load(std::memory_order_relaxed));
  }
  ScopedCrashKey k1(before_key, before);
  ScopedCrashKey k2(after_key, after);
  ScopedCrashKey k3(found_key, BoolText(ref_found));
  ScopedCrashKey k4(race_key, BoolText(raced));
  allocator_->DumpWithoutCrashing(ref, type_, size_, true);
  return {};
}

}  // namespace base
