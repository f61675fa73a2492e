// The root's slow machinery: the bucket slow path, provisioning of slot spans and super
// pages, direct-mapped allocations, the empty slot-span ring with its decommit policy and
// in-place reallocation. Everything here runs under the root's lock unless said otherwise.

#include <string.h>

#include "allocator/debug_record.h"
#include "allocator/freelist.h"
#include "allocator/out_of_memory.h"
#include "allocator/slabwick_root.h"
#include "base/immediate_crash.h"

namespace slabwick {

namespace {

// Allocation falls here when a bucket's active span has no free slot. AllocFromSlowPath tries the
// active list, then the bucket's empty and decommitted lists, and only then ProvisionSpan, which
// carves partition pages from the current super page and calls ProvisionSuperPage when it runs
// out. ProvisionMoreSlots commits slots lazily, so a span's unprovisioned count marks how far it
// is committed. Emptied spans enter the root's ring, whose eviction and trimming decommit them.
// Direct maps own a whole reservation, with a private bucket and extent in their metadata entries.
// RoundUp needs a power-of-two alignment.
constexpr uintptr_t RoundUp(uintptr_t value, uintptr_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// ProvisionSpan and AllocateDirectMapped index the result with span + i, so entries for
// consecutive partition pages sit next to each other.
SlotSpanMetadata* EntryOf(uintptr_t address, int64_t metadata_offset) {
  return reinterpret_cast<SlotSpanMetadata*>(MetadataEntryOf(address, metadata_offset));
}

// Committed bytes of a span's provisioned slots.
size_t ProvisionedBytes(const SlotSpanMetadata* span) {
  const uint32_t provisioned = span->bucket->slots_per_span() - span->unprovisioned();
  // For example, with 4096-byte system pages, 100 provisioned slots of 48 bytes need 4800 bytes,
  // which rounds up to 8192.
  return RoundUp(size_t{span->bucket->slot_size} * provisioned, kSystemPageSize);
}

DirectMapExtent* ExtentOf(SlotSpanMetadata* span) {
  // A direct-mapped span keeps its extent four metadata entries past its own; entries from span +
  // 2 hold its private bucket, so this is meaningful only for direct-mapped spans.
  return reinterpret_cast<DirectMapExtent*>(span + 4);
}

}  // namespace

// Walks the active list until it finds a span with allocated slots and a non-empty free list,
// which becomes the head. Spans passed over are sorted out: spans that can still provision slots
// are set aside, full spans are marked and dropped, empty spans with a free list go to the empty
// list, and the rest go to the decommitted list. Returns false and leaves the sentinel when
// nothing usable remains.
bool SlabwickBucket::RefreshActiveList() {
  SlotSpanMetadata* const sentinel = GetSentinelSlotSpan();
  // The sentinel means an earlier refresh already found the list empty.
  if (active_head == sentinel)
    return false;
  if (!active_head) {
    active_head = sentinel;
    return false;
  }
  SlotSpanMetadata* set_aside_head = nullptr;
  SlotSpanMetadata* set_aside_tail = nullptr;
  SlotSpanMetadata* span = active_head;
  while (span) {
    SlotSpanMetadata* next = span->next;
    if (span->allocated() > 0 && span->freelist_head) {
      // Splices the set-aside spans in after the found span, ahead of the unvisited remainder.
      if (set_aside_head) {
        set_aside_tail->next = next;
        span->next = set_aside_head;
      }
      active_head = span;
      return true;
    }
    if (span->allocated() > 0 && span->unprovisioned()) {
      span->next = nullptr;
      if (set_aside_tail)
        set_aside_tail->next = span;
      else
        set_aside_head = span;
      set_aside_tail = span;
    } else if (span->allocated() > 0) {
      // The full-span count lives in packed from bit 8 up; a zero right after the increment means
      // it wrapped, which is treated as fatal.
      span->counts |= SlotSpanMetadata::kMarkedFull;
      packed += 1u << 8;
      if (full_spans() == 0)
        base::ImmediateCrash();
      span->next = nullptr;
    } else if (span->freelist_head) {
      span->next = empty_head;
      empty_head = span;
    } else {
      span->next = decommitted_head;
      decommitted_head = span;
    }
    span = next;
  }
  // No span has a free list, but these still have unprovisioned slots, so ProvisionMoreSlots can
  // serve from them.
  if (set_aside_head) {
    active_head = set_aside_head;
    return true;
  }
  active_head = sentinel;
  return false;
}

// zeroed tells the caller whether the returned slot comes from freshly committed pages.
// kAllocFastPathOrReturnNull makes every route that would need a syscall return 0 instead.
uintptr_t SlabwickBucket::AllocFromSlowPath(SlabwickRoot* root, uint32_t flags, size_t raw_size,
                                            size_t span_alignment, SlotSpanMetadata** span_out,
                                            bool* zeroed) {
  *zeroed = false;
  SlotSpanMetadata* span = nullptr;
  SlabwickBucket* bucket = this;
  if (is_direct_map()) {
    if (flags & kAllocFastPathOrReturnNull)
      return 0;
    span = root->AllocateDirectMapped(flags, raw_size, span_alignment);
    if (span) {
      // A direct-mapped span has its own bucket, and the code below must update that bucket's
      // head, not this one.
      bucket = span->bucket;
      *zeroed = true;
    }
  } else if (span_alignment <= kPartitionPageSize) {
    if (RefreshActiveList()) {
      span = active_head;
    } else {
      while (empty_head) {
        SlotSpanMetadata* candidate = empty_head;
        empty_head = candidate->next;
        // DecommitIfEmpty clears the free list but leaves the span on the empty list, so it is
        // moved to the decommitted list here.
        if (!candidate->freelist_head) {
          candidate->next = decommitted_head;
          decommitted_head = candidate;
          continue;
        }
        candidate->next = nullptr;
        candidate->Header()->non_empty_spans++;
        // Undoes what OnFreeSlowCase added when the span emptied; its pages are dirty and about to
        // be reused.
        root->empty_dirty_bytes -= ProvisionedBytes(candidate);
        span = candidate;
        break;
      }
      if (!span && decommitted_head) {
        if (flags & kAllocFastPathOrReturnNull)
          return 0;
        span = decommitted_head;
        decommitted_head = span->next;
        // Every slot is marked unprovisioned so that ProvisionMoreSlots recommits the span from
        // its start.
        span->set_unprovisioned(slots_per_span());
        span->Header()->non_empty_spans++;
        span->next = nullptr;
        *zeroed = true;
      }
      if (!span) {
        if (flags & kAllocFastPathOrReturnNull)
          return 0;
        span = root->ProvisionSpan(this, flags, kPartitionPageSize, raw_size);
        *zeroed = span != nullptr;
      }
    }
  } else {
    if (flags & kAllocFastPathOrReturnNull)
      return 0;
    span = root->ProvisionSpan(this, flags, span_alignment, raw_size);
    *zeroed = span != nullptr;
    // The lists were not searched: the active spans that still have free or unprovisioned
    // slots stay reachable behind the new head.
    if (span && active_head && active_head != GetSentinelSlotSpan())
      span->next = active_head;
  }
  if (!span) {
    if (flags & kAllocReturnNull)
      return 0;
    // Without kAllocReturnNull, the out-of-memory report is made with the root's lock released.
    root->lock().Release();
    root->ReportOutOfMemory(raw_size);
  }
  bucket->active_head = span;
  *span_out = span;
  if (span->keeps_raw_size())
    span->set_raw_size(raw_size);
  if (span->freelist_head) {
    const uintptr_t slot = span->freelist_head;
    // Pops the head of the central free list; decoding needs the slot size. counts++ records one
    // more allocated slot.
    span->freelist_head = DecodeCentralLink(slot, bucket->slot_size);
    span->counts++;
    // Both link words are cleared so the returned slot carries no free-list data.
    reinterpret_cast<FreelistEntry*>(slot)->encoded_next = 0;
    reinterpret_cast<FreelistEntry*>(slot)->shadow = 0;
    return slot;
  }
  const uintptr_t slot = root->ProvisionMoreSlots(span, flags);
  // Provisioning can fail only under kAllocReturnNull, and then there is no zeroed memory to
  // report.
  if (!slot)
    *zeroed = false;
  return slot;
}

// Called only when the span's free list is empty, so allocated() equals the number of provisioned
// slots, and the next slot follows them directly. Only the system pages the new slot reaches
// beyond the committed ones are committed. Every other slot that fits wholly inside them goes onto
// a fresh free list in address order, which is why kSorted is set.
uintptr_t SlabwickRoot::ProvisionMoreSlots(SlotSpanMetadata* span, uint32_t flags) {
  SlabwickBucket* bucket = span->bucket;
  const size_t slot_size = bucket->slot_size;
  const uintptr_t span_start = span->SpanStart(metadata_offset_);
  const uintptr_t slot = span_start + slot_size * span->allocated();
  // Rounding the slot start up skips a page already committed for the previous slot. For example,
  // with 4096-byte pages, 48-byte slots and 85 allocated, the slot spans 4080 to 4128, so only
  // 4096 to 8192 is committed, and 84 further slots fit below 8192.
  const uintptr_t commit_start = RoundUp(slot, kSystemPageSize);
  const uintptr_t commit_end = RoundUp(slot + slot_size, kSystemPageSize);
  // When the whole slot lies in an already committed page, no syscall is made.
  if (commit_end > commit_start) {
    void* const address = reinterpret_cast<void*>(commit_start);
    const size_t length = commit_end - commit_start;
    CountSyscall();
    if (!TryChangePageAccess(address, length, kPageReadWrite)) {
      // On a commit failure, dirty empty spans in the ring are decommitted to free memory before
      // one retry.
      DecommitAllRingSpans();
      if (!TryChangePageAccess(address, length, kPageReadWrite)) {
        if (flags & kAllocReturnNull)
          return 0;
        lock_.Release();
        ReportCommitFailure(this, slot_size);
      }
    }
    AddCommitted(static_cast<int64_t>(length));
  }
  span->counts++;
  // Slots lying wholly below the committed end are provisioned with this one.
  uint32_t provisioned = 1;
  const uint32_t unprovisioned = span->unprovisioned();
  uintptr_t next = slot + slot_size;
  uintptr_t previous = 0;
  while (provisioned < unprovisioned && next + slot_size <= commit_end) {
    WriteFreelistEntry(next, 0);
    if (previous)
      WriteFreelistEntry(previous, next);
    else
      span->freelist_head = next;
    previous = next;
    next += slot_size;
    ++provisioned;
  }
  span->set_unprovisioned(unprovisioned - provisioned);
  span->flags |= SlotSpanMetadata::kSorted;
  return slot;
}

SlotSpanMetadata* SlabwickRoot::ProvisionSpan(SlabwickBucket* bucket, uint32_t flags,
                                              size_t span_alignment, size_t) {
  // Spans are bump-allocated from the current super page at next_partition_page_, aligned to
  // span_alignment. If a span would cross super_page_usable_end_, a new super page is taken and
  // the old one's remainder is left unused.
  const size_t span_bytes = bucket->span_bytes();
  uintptr_t start = RoundUp(next_partition_page_, span_alignment);
  // A zero bump pointer means no super page has been provisioned yet.
  if (!next_partition_page_ || start + span_bytes > super_page_usable_end_) {
    if (!ProvisionSuperPage(bucket, span_bytes, flags))
      return nullptr;
    start = RoundUp(next_partition_page_, span_alignment);
    // A span that still does not fit in a fresh super page after alignment cannot be placed at
    // all.
    if (start + span_bytes > super_page_usable_end_)
      base::ImmediateCrash();
  }
  // Partition pages jumped over for alignment are flagged so they are not read as part of a span.
  for (uintptr_t page = next_partition_page_; page < start; page += kPartitionPageSize)
    EntryOf(page, metadata_offset_)->page_info |= kPageInfoSkipped;
  next_partition_page_ = start + span_bytes;
  SlotSpanMetadata* span = EntryOf(start, metadata_offset_);
  span->Init(bucket);
  const uint32_t slots = bucket->slots_per_span();
  if (slots > kMaxSlotsPerSpan)
    base::ImmediateCrash();
  span->set_unprovisioned(slots);
  span->Header()->non_empty_spans++;
  span->next = nullptr;
  for (size_t i = 0; i < span_bytes / kPartitionPageSize; ++i) {
    SlotSpanMetadata* entry = span + i;
    // Each partition page of the span records its index within the span, keeping any skipped flag.
    entry->page_info =
        static_cast<uint8_t>((entry->page_info & kPageInfoSkipped) | kPageInfoInSpan | i);
  }
  return span;
}

bool SlabwickRoot::ProvisionSuperPage(SlabwickBucket* bucket, size_t span_bytes, uint32_t flags) {
  SLABWICK_DEBUG_RECORD(slot_record, "slotsize", bucket->slot_size);
  SLABWICK_DEBUG_RECORD(span_record, "spansize", span_bytes);
  // Asks for the super page that follows the previous one, so consecutive super pages can be
  // adjacent.
  const uintptr_t super_page = SuperPagePoolManager::Instance().TakeSuperPages(
      pool_handle_, next_super_page_, kSuperPageSize);
  if (!super_page) {
    if (flags & kAllocReturnNull)
      return false;
    lock_.Release();
    ReportSuperPageOrReservationFailure(this, kSuperPageSize);
  }
  reservation_index_[(super_page - pool_base_) / kSuperPageSize] = kNormalSuperPage;
  super_page_bytes.fetch_add(kSuperPageSize, std::memory_order_relaxed);
  next_super_page_ = super_page + kSuperPageSize;
  // The first partition page holds metadata and the last is excluded from the usable range, so
  // spans come only from the pages in between.
  next_partition_page_ = super_page + kPartitionPageSize;
  super_page_usable_end_ = super_page + (kPartitionPagesPerSuperPage - 1) * kPartitionPageSize;
  CountSyscall();
  // Commits the page holding the super-page header and the metadata entries, which must be
  // writable before any span is set up.
  ChangePageAccess(reinterpret_cast<void*>(super_page + metadata_offset_), kSystemPageSize,
                   kPageReadWrite);
  if (brp_enabled_) {
    // The side table of the counts of 4 KiB-aligned slots.
    CountSyscall();
    ChangePageAccess(reinterpret_cast<void*>(super_page + 2 * kSystemPageSize), kSystemPageSize,
                     kPageReadWrite);
  }
  SuperPageHeader* header = reinterpret_cast<SuperPageHeader*>(super_page + metadata_offset_);
  header->root = this;
  header->next = nullptr;
  header->consecutive_super_pages = 1;
  // Appends the header to the root's chain of super pages.
  if (!first_header)
    first_header = header;
  else
    current_header->next = header;
  current_header = header;
  return true;
}

SlotSpanMetadata* SlabwickRoot::AllocateDirectMapped(uint32_t flags, size_t raw_size,
                                                     size_t slot_offset) {
  // Sizes above kMaxDirectMapped are refused before any reservation is made.
  if (raw_size > kMaxDirectMapped) {
    if (flags & kAllocReturnNull)
      return nullptr;
    lock_.Release();
    ReportDirectMapSizeOverflow(raw_size);
  }
  SlotSpanMetadata* result = nullptr;
  {
    // The lock is dropped while reserving and committing, and is taken back only around the ring
    // decommit and when the extent is linked.
    TemporaryUnlock unlocked(lock_);
    // The reservation covers the slot offset, the raw size and one more partition page, rounded up
    // to whole super pages. For example, with 2 MiB super pages and 16 KiB partition pages, 3 MiB
    // at a 16 KiB offset reserves 4 MiB.
    const size_t reservation = RoundUp(raw_size + slot_offset + kPartitionPageSize, kSuperPageSize);
    const size_t slot_size = RoundUp(raw_size, kSystemPageSize);
    const uintptr_t start =
        SuperPagePoolManager::Instance().TakeSuperPages(pool_handle_, 0, reservation);
    if (!start) {
      if (!(flags & kAllocReturnNull))
        ReportSuperPageOrReservationFailure(this, reservation);
    } else {
      direct_mapped_bytes.fetch_add(static_cast<int64_t>(reservation), std::memory_order_relaxed);
      CountSyscall();
      ChangePageAccess(reinterpret_cast<void*>(start + metadata_offset_), kSystemPageSize,
                       kPageReadWrite);
      if (pool_handle_ == kBrpPool) {
        CountSyscall();
        ChangePageAccess(reinterpret_cast<void*>(start + 2 * kSystemPageSize), kSystemPageSize,
                         kPageReadWrite);
      }
      const size_t first_index = (start - pool_base_) / kSuperPageSize;
      for (size_t i = 0; i < reservation / kSuperPageSize; ++i)
        reservation_index_[first_index + i] = static_cast<uint16_t>(i);
      SuperPageHeader* header = reinterpret_cast<SuperPageHeader*>(start + metadata_offset_);
      header->root = this;
      header->next = nullptr;
      header->consecutive_super_pages = 1;
      const uintptr_t slot = start + slot_offset;
      const size_t slot_page = slot_offset / kPartitionPageSize;
      // When the slot does not start in partition page 1, the first page after the metadata is
      // marked skipped and holds the number of skipped pages.
      if (slot_page != 1) {
        SlotSpanMetadata* first = EntryOf(start + kPartitionPageSize, metadata_offset_);
        if (first->page_info & kPageInfoInSpan)
          base::ImmediateCrash();
        first->page_info = static_cast<uint8_t>(kPageInfoSkipped | (slot_page - 1));
      }
      SlotSpanMetadata* span = EntryOf(slot, metadata_offset_);
      span->page_info = kPageInfoInSpan;
      (span + 1)->page_info = kPageInfoInSpan | 1;
      SlabwickBucket* bucket = reinterpret_cast<SlabwickBucket*>(span + 2);
      memset(static_cast<void*>(bucket), 0, sizeof(*bucket));
      bucket->slot_size = static_cast<uint32_t>(slot_size);
      // Fixed-point reciprocal, equal to the ceiling of 2^kReciprocalShift divided by slot_size.
      bucket->reciprocal = ((uint64_t{1} << kReciprocalShift) - 1) / slot_size + 1;
      bucket->keeps_raw_size = true;
      bucket->active_head = GetSentinelSlotSpan();
      span->Init(bucket);
      CountSyscall();
      bool committed =
          TryChangePageAccess(reinterpret_cast<void*>(slot), slot_size, kPageReadWrite);
      if (!committed) {
        {
          // The ring belongs to the root and is changed only under the lock.
          ScopedSlabwickLock relock(lock_);
          DecommitAllRingSpans();
        }
        committed = TryChangePageAccess(reinterpret_cast<void*>(slot), slot_size, kPageReadWrite);
      }
      if (!committed) {
        if (!(flags & kAllocReturnNull))
          ReportCommitFailure(this, slot_size);
        direct_mapped_bytes.fetch_sub(static_cast<int64_t>(reservation), std::memory_order_relaxed);
        ReturnDirectMapReservation(start, reservation, this);
      } else {
        AddCommitted(static_cast<int64_t>(slot_size));
        WriteFreelistEntry(slot, 0);
        span->freelist_head = slot;
        span->flags &= static_cast<uint16_t>(~SlotSpanMetadata::kSorted);
        DirectMapExtent* extent = ExtentOf(span);
        extent->reservation_size = reservation;
        // Extra space taken by the slot's alignment; ResizeDirectMapInPlace subtracts it when
        // checking room to grow.
        extent->alignment_slack = slot_offset - kPartitionPageSize;
        extent->bucket = bucket;
        result = span;
      }
    }
  }
  // Linking into direct_maps happens after the lock is taken back.
  if (result) {
    DirectMapExtent* extent = ExtentOf(result);
    extent->prev = nullptr;
    extent->next = direct_maps;
    if (direct_maps)
      direct_maps->prev = extent;
    direct_maps = extent;
  }
  return result;
}

// Handles a free that leaves the span either previously marked full or with no allocated slots. A
// full span goes back to the front of the active list. An emptied direct map gives back its whole
// reservation. Any other emptied span enters the root's ring of empty spans, evicting the oldest
// entry.
void SlotSpanMetadata::OnFreeSlowCase(SlabwickRoot* root) {
  if (marked_full()) {
    counts &= ~kMarkedFull;
    // The sentinel is not linked in as a next pointer; an end of null replaces it.
    next = bucket->active_head == GetSentinelSlotSpan() ? nullptr : bucket->active_head;
    bucket->active_head = this;
    // A zero count with a span still marked full means the counts disagree, which is treated as
    // fatal.
    if (bucket->full_spans() == 0)
      base::ImmediateCrash();
    bucket->packed -= 1u << 8;
  }
  if (allocated())
    return;
  if (bucket->is_direct_map()) {
    DirectMapExtent* extent = ExtentOf(this);
    if (extent->prev)
      extent->prev->next = extent->next;
    else
      root->direct_maps = extent->next;
    if (extent->next)
      extent->next->prev = extent->prev;
    const size_t reservation = extent->reservation_size;
    root->committed_bytes.fetch_sub(bucket->slot_size, std::memory_order_relaxed);
    root->direct_mapped_bytes.fetch_sub(static_cast<int64_t>(reservation),
                                        std::memory_order_relaxed);
    const uintptr_t start =
        (reinterpret_cast<uintptr_t>(this) - root->metadata_offset()) & kSuperPageBaseMask;
    TemporaryUnlock unlocked(root->lock());
    root->CountSyscall();
    ReturnDirectMapReservation(start, reservation, root);
    return;
  }
  // Refreshing moves the now empty head onto the bucket's empty list.
  if (bucket->active_head == this)
    bucket->RefreshActiveList();
  if (keeps_raw_size())
    set_raw_size(0);
  root->empty_dirty_bytes += ProvisionedBytes(this);
  Header()->non_empty_spans--;
  if (in_ring())
    return;
  const int16_t index = root->ring_index;
  // The slot being overwritten holds the oldest entry; that span is decommitted only if it is
  // still empty with committed slots.
  if (SlotSpanMetadata* evicted = root->empty_ring[index]) {
    evicted->flags &= static_cast<uint16_t>(~kInRing);
    if (!evicted->allocated() && evicted->freelist_head)
      evicted->DecommitIfEmpty(root);
    root->empty_ring[index] = nullptr;
  }
  root->empty_ring[index] = this;
  // Bits 2 to 11 of flags hold the span's ring slot, so the index must fit in 10 bits.
  flags = static_cast<uint16_t>((flags & ~(0x3FFu << 2)) | kInRing | (index << 2));
  root->ring_index = static_cast<int16_t>(index + 1 >= root->ring_active_size ? 0 : index + 1);
  // The ring's dirty bytes are bounded to an eighth of the committed memory; past it the ring
  // is trimmed, oldest entries first, to that eighth or half its dirty bytes if lower.
  const int64_t committed = root->committed_bytes.load(std::memory_order_relaxed);
  // For example, with 64 MiB committed and a shift of 3, the limit is 8 MiB; if empty spans hold
  // 10 MiB, the ring is trimmed down to 5 MiB.
  const int64_t limit = committed >> root->dirty_bytes_shift;
  if (root->empty_dirty_bytes > limit) {
    const int64_t half = root->empty_dirty_bytes / 2;
    root->TrimRingToTarget(limit < half ? limit : half);
  }
}

// Leaves a decommitted span with no free list and no unprovisioned slots, the state the bucket
// lists treat as decommitted. The span is not unlinked from the bucket's empty list;
// AllocFromSlowPath moves it when it comes across it there.
void SlotSpanMetadata::DecommitIfEmpty(SlabwickRoot* root) {
  flags &= static_cast<uint16_t>(~kInRing);
  if (!allocated() && freelist_head) {
    const size_t size = ProvisionedBytes(this);
    root->empty_dirty_bytes -= static_cast<int64_t>(size);
    root->CountSyscall();
    DecommitPages(reinterpret_cast<void*>(SpanStart(root->metadata_offset())), size);
    root->committed_bytes.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
    freelist_head = 0;
    flags &= static_cast<uint16_t>(~kSorted);
    set_unprovisioned(0);
  }
  root->empty_ring[ring_index()] = nullptr;
}

// Starts at ring_index, the oldest entry, and makes at most one pass over all kEmptyRingSize
// slots, stopping once dirty bytes reach the target.
void SlabwickRoot::TrimRingToTarget(int64_t target) {
  const size_t start = static_cast<size_t>(ring_index);
  size_t i = start;
  do {
    if (empty_dirty_bytes <= target)
      return;
    if (SlotSpanMetadata* span = empty_ring[i])
      span->DecommitIfEmpty(this);
    i = (i + 1) % kEmptyRingSize;
  } while (i != start);
}

void SlabwickRoot::DecommitAllRingSpans() {
  TrimRingToTarget(0);
}

bool SlabwickRoot::ResizeDirectMapInPlace(SlotSpanMetadata* span, size_t new_size) {
  // Sizes include the extras; a zero size counts as one byte.
  const size_t raw = new_size + extras_size_ + (new_size == 0 ? 1 : 0);
  DirectMapExtent* extent = ExtentOf(span);
  const size_t current = extent->reservation_size;
  // Two partition pages are added, as for the reservation itself, before rounding up to whole
  // super pages.
  const size_t needed = RoundUp(raw + 2 * kPartitionPageSize, kSuperPageSize);
  if (needed > current)
    return false;
  // Refuses a resize that would use under 80% of the reserved super pages. For example, with 5
  // reserved, 3 needed gives 15 < 20 and fails, while 4 needed gives 20 and proceeds.
  if ((needed / kSuperPageSize) * 5 < (current / kSuperPageSize) * 4)
    return false;
  const size_t new_slot = RoundUp(raw, kSystemPageSize);
  // Sizes small enough for a bucket are not kept as direct maps.
  if (new_slot <= kMaxBucketed)
    return false;
  SlabwickBucket* bucket = span->bucket;
  const size_t old_slot = bucket->slot_size;
  const uintptr_t slot = span->SpanStart(metadata_offset_);
  if (new_slot < old_slot) {
    CountSyscall();
    DecommitPages(reinterpret_cast<void*>(slot + new_slot), old_slot - new_slot);
    committed_bytes.fetch_sub(static_cast<int64_t>(old_slot - new_slot), std::memory_order_relaxed);
  } else if (new_slot > old_slot) {
    // Growth must fit in the reservation after the alignment slack and two partition pages.
    if (new_slot > current - extent->alignment_slack - 2 * kPartitionPageSize)
      return false;
    void* tail = reinterpret_cast<void*>(slot + old_slot);
    CountSyscall();
    if (!TryChangePageAccess(tail, new_slot - old_slot, kPageReadWrite)) {
      DecommitAllRingSpans();
      ChangePageAccess(tail, new_slot - old_slot, kPageReadWrite);
    }
    AddCommitted(static_cast<int64_t>(new_slot - old_slot));
  }
  // fetch_add returns the old total, so the change is added again to get the new one.
  const int64_t now =
      allocated_bytes.fetch_add(static_cast<int64_t>(new_slot) - static_cast<int64_t>(old_slot),
                                std::memory_order_relaxed) +
      static_cast<int64_t>(new_slot) - static_cast<int64_t>(old_slot);
  int64_t max = max_allocated_bytes.load(std::memory_order_relaxed);
  // On failure, compare_exchange_weak reloads max; the loop ends once now is stored or a value at
  // least as large is already recorded.
  while (now > max && !max_allocated_bytes.compare_exchange_weak(max, now)) {
  }
  span->set_raw_size(raw);
  bucket->slot_size = static_cast<uint32_t>(new_slot);
  bucket->reciprocal = ((uint64_t{1} << kReciprocalShift) - 1) / new_slot + 1;
  return true;
}

void FillFreedSlot(SlabwickRoot* root, SlotSpanMetadata* span, uintptr_t slot) {
  const size_t bytes = span->keeps_raw_size() ? span->raw_size() : span->bucket->slot_size;
  // Covers the first raw or slot-size bytes, less the extras size.
  memset(reinterpret_cast<void*>(slot), 0xEF, bytes - root->extras_size());
}

// Succeeds only when new_size maps to the slot size the span already has, so nothing moves.
// Direct-map sizes are rounded to system pages as AllocateDirectMapped does, and a span that keeps
// a raw size records the new adjusted size.
bool SlabwickRoot::TryReallocInPlace(uintptr_t, SlotSpanMetadata* span, size_t new_size) {
  const size_t adjusted = AdjustedSize(new_size);
  const size_t index = BucketIndexForAdjusted(adjusted, bucket_distribution_);
  size_t slot_size;
  if (index == kDirectMapBucketIndex)
    slot_size = adjusted > kMaxDirectMapped ? adjusted : RoundUp(adjusted, kSystemPageSize);
  else
    slot_size = buckets_[index].slot_size;
  if (slot_size != span->bucket->slot_size)
    return false;
  if (span->keeps_raw_size())
    span->set_raw_size(adjusted);
  return true;
}

}  // namespace slabwick
