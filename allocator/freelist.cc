/*
 * Holds the freelist crash sites, each with a different asm body so that the crash address tells
 * them apart. It also holds DiagnoseDoubleFree, which looks for a slot freed twice. The search
 * runs first in the current thread's cache bucket and then in the span's central freelist, and
 * crashes at a site that records where the slot was found.
 */
#include "allocator/freelist.h"

#include "allocator/thread_cache.h"
#include "base/immediate_crash.h"

namespace slabwick {

void CrashOnCorruptFreelist(size_t slot_size) {
  SLABWICK_DEBUG_RECORD(size_record, "slotsize", slot_size);
  base::ImmediateCrash();
}

void CrashOnFreelistHit(size_t position) {
  SLABWICK_DEBUG_RECORD(position_record, "entrypos", position);
  __asm__ volatile("nop" ::: "memory");
  base::ImmediateCrash();
}

void CrashOnAddressOutsidePools() {
  __asm__ volatile("nop\n\tnop" ::: "memory");
  base::ImmediateCrash();
}

void CrashOnImmediateDoubleFree() {
  __asm__ volatile("nop\n\tnop\n\tnop" ::: "memory");
  base::ImmediateCrash();
}

void CrashOnInvalidRoot() {
  __asm__ volatile("nop\n\tnop\n\tnop\n\tnop" ::: "memory");
  base::ImmediateCrash();
}

namespace {

[[noreturn]] __attribute__((noinline)) void CrashOnDoubleFreeNotFound() {
  __asm__ volatile("nop\n\tnop\n\tnop\n\tnop\n\tnop" ::: "memory");
  base::ImmediateCrash();
}

}  // namespace

void DiagnoseDoubleFree(uint64_t ref_count_word, uintptr_t slot, SlotSpanMetadata* span) {
  SlabwickRoot* root = span->Root();
  // Takes the root lock so the central freelist can be walked, and never releases it because every
  // path below ends the process.
  root->lock().Acquire();
  SLABWICK_DEBUG_RECORD(count_record, "refcount", ref_count_word);
  SLABWICK_DEBUG_RECORD(size_record, "slotsize", span->bucket->slot_size);
  if (root->with_thread_cache()) {
    if (ThreadCache* cache = ThreadCache::Get(root->thread_cache_index())) {
      size_t position;
      if (cache->FindInBucket(slot, static_cast<size_t>(span->bucket - root->bucket(0)),
                              &position)) {
        CrashOnFreelistHit(position);
      }
    }
  }
  const uint32_t slots = span->bucket->slots_per_span();
  // The central list holds the span's slots that are neither unprovisioned nor allocated. That
  // count bounds the walk, so a cyclic list cannot loop forever.
  const uint32_t length = slots - span->unprovisioned() - span->allocated();
  uintptr_t entry = span->freelist_head;
  for (uint32_t i = 0; entry && i < length; ++i) {
    if (entry == slot)
      CrashOnFreelistHit(i);
    entry = DecodeCentralLink(entry, span->bucket->slot_size);
  }
  CrashOnDoubleFreeNotFound();
}

}  // namespace slabwick
