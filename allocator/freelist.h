// File: allocator/freelist.h
//
// Free slots are chained through their own first 16 bytes: the link to the next free slot,
// encoded as the byte-reversed offset of that slot inside its 16 GiB pool, then the bitwise
// complement of the encoded link as a shadow. Every path that follows a link checks it before
// trusting it; a failed check ends the process with the encoded word and its shadow on the
// stack ("first", "second") and the slot size ("slotsize").
//
// Thread-safety: central freelists are read and written under their root's lock.

#ifndef ALLOCATOR_FREELIST_H_
#define ALLOCATOR_FREELIST_H_

#include <stdint.h>

#include "allocator/address_pool.h"
#include "allocator/debug_record.h"
#include "allocator/slabwick_root.h"

namespace slabwick {

struct FreelistEntry {
  uint64_t encoded_next;
  uint64_t shadow;
};

// Crash sites; each is a separate function so that the crash address tells the cause.
[[noreturn]] void CrashOnCorruptFreelist(size_t slot_size);
[[noreturn]] void CrashOnFreelistHit(size_t position);
[[noreturn]] void CrashOnAddressOutsidePools();
[[noreturn]] void CrashOnImmediateDoubleFree();
[[noreturn]] void CrashOnInvalidRoot();
// Reports a slot freed while already free: where it sits, or a third site when nowhere.
[[noreturn]] void DiagnoseDoubleFree(uint64_t ref_count_word, uintptr_t slot,
                                     SlotSpanMetadata* span);

// The link word for the slot at `next` (0 for none); crashes when `next` is in no pool.
inline uint64_t EncodeFreelistLink(uintptr_t next) {
  if (!next)
    return 0;
  const PoolHandle pool = PoolOf(next);
  if (pool == kNoPool)
    CrashOnAddressOutsidePools();
  return __builtin_bswap64(next & ~PoolMask(pool));
}

inline void WriteFreelistEntry(uintptr_t slot, uintptr_t next) {
  FreelistEntry* entry = reinterpret_cast<FreelistEntry*>(slot);
  const uint64_t encoded = EncodeFreelistLink(next);
  entry->encoded_next = encoded;
  entry->shadow = ~encoded;
}

[[noreturn]] __attribute__((noinline)) inline void CrashWithLinkRecords(uint64_t first,
                                                                        uint64_t second,
                                                                        size_t slot_size) {
  SLABWICK_DEBUG_RECORD(first_record, "first", first);
  SLABWICK_DEBUG_RECORD(second_record, "second", second);
  CrashOnCorruptFreelist(slot_size);
}

// The decoded, checked successor of the central-list entry at `slot` (0 at the end).
inline uintptr_t DecodeCentralLink(uintptr_t slot, size_t slot_size) {
  const FreelistEntry* entry = reinterpret_cast<const FreelistEntry*>(slot);
  const uint64_t encoded = entry->encoded_next;
  if (!encoded)
    return 0;
  const PoolHandle pool = PoolOf(slot);
  if (pool == kNoPool)
    CrashOnAddressOutsidePools();
  const uintptr_t mask = PoolMask(pool);
  const uint64_t decoded = __builtin_bswap64(encoded);
  if (decoded & mask)
    CrashOnCorruptFreelist(slot_size);
  const uintptr_t next = PoolBase(pool) | decoded;
  if (((next >> kPartitionPageShift) & (kPartitionPagesPerSuperPage - 1)) == 0 ||
      (slot ^ next) >= kSuperPageSize || entry->shadow != ~encoded) {
    CrashWithLinkRecords(encoded, entry->shadow, slot_size);
  }
  __builtin_prefetch(reinterpret_cast<const void*>(next));
  return next;
}

// Whether the root named by the span's metadata page is a root.
inline bool RootLooksValid(const SlotSpanMetadata* span) {
  const SlabwickRoot* root = span->Root();
  return root && root->LooksValid();
}

}  // namespace slabwick

#endif  // ALLOCATOR_FREELIST_H_
