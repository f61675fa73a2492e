// File: tracing/vm/vm_allocator.h
//
// Memory of one patch machine. `VmAllocator` hands out state-tree nodes (64 bytes each, from
// `SlabAllocator`) and byte buffers (process heap), counting every live node and buffer
// against the machine's memory limit: an allocation that would pass the limit is a kAbort
// and changes nothing. `SlabAllocator` carves 64 KiB slabs of guarded paged memory into 1024
// slots; one empty slab is kept for the next allocation.
//
//   VmAllocator allocator(1 << 20);
//   VmStatusOr<RwNode*> node = allocator.AllocateScalarNode(0, 42);
//   ...
//   allocator.FreeNode(*node);
//
// Thread-safety: none; the allocator belongs to one machine.

#ifndef TRACING_VM_VM_ALLOCATOR_H_
#define TRACING_VM_VM_ALLOCATOR_H_

#include <stddef.h>
#include <stdint.h>

#include "tracing/base/flat_hash_map.h"
#include "tracing/base/intrusive.h"
#include "tracing/base/paged_memory.h"
#include "tracing/vm/ro_cursor.h"
#include "tracing/vm/rw_node.h"
#include "tracing/vm/vm_status.h"

namespace lumetra {

class SlabAllocator {
 public:
  static constexpr size_t kSlotSize = 64;
  static constexpr size_t kSlabSize = 65536;
  static constexpr size_t kSlotsPerSlab = kSlabSize / kSlotSize;
  static constexpr size_t kPageSize = 4096;

  SlabAllocator() = default;
  ~SlabAllocator();
  SlabAllocator(const SlabAllocator&) = delete;
  SlabAllocator& operator=(const SlabAllocator&) = delete;

  // A 64-byte slot (not cleared), or null when no paged memory could be obtained.
  void* Allocate();
  void Free(void* slot);

  uint64_t slab_count() const { return full_.count + with_room_.count; }

 private:
  struct Slab {
    IntrusiveListNode link;  // first, so a list node is its slab
    void* free_head = nullptr;
    uint64_t used = 0;
    PagedMemory paged_memory_;
  };
  static Slab* FromLink(IntrusiveListNode* link) { return reinterpret_cast<Slab*>(link); }
  bool AddSlab();
  void ReleaseSlab(Slab* slab);

  // Page addresses hash with MurmurHash3's 64-bit finaliser: they differ only in their middle
  // bits, which the map's masking would otherwise mostly drop.
  struct PageHash {
    uint64_t operator()(uint64_t key) const {
      key ^= key >> 33;
      key *= 0xff51afd7ed558ccdull;
      key ^= key >> 33;
      key *= 0xc4ceb9fe1a85ec53ull;
      key ^= key >> 33;
      return key;
    }
  };

  // Page address to slab, 16 entries per slab.
  FlatHashMap<uint64_t, Slab*, PageHash> page_map_;
  IntrusiveList full_;
  IntrusiveList with_room_;
  uint64_t with_room_count_ = 0;
};

class VmAllocator {
 public:
  static constexpr uint64_t kNodeSize = 64;

  explicit VmAllocator(uint64_t memory_limit) : limit_(memory_limit) {}
  VmAllocator(const VmAllocator&) = delete;
  VmAllocator& operator=(const VmAllocator&) = delete;

  // A heap copy of |bytes|; zero bytes give no buffer and count nothing.
  VmStatusOr<VmBytes> AllocateBytes(const uint8_t* data, uint64_t size);
  void FreeBytes(uint8_t* data, uint64_t size);

  // New nodes, merge_mark false. The bytes node takes over |data|; the map-entry node takes
  // over |value|. On failure nothing is taken over: the caller still owns what it passed.
  VmStatusOr<RwNode*> AllocateBytesNode(uint8_t* data, uint64_t size);
  VmStatusOr<RwNode*> AllocateScalarNode(uint32_t wire_type, uint64_t value);
  VmStatusOr<RwNode*> AllocateEmptyNode();
  VmStatusOr<RwNode*> AllocateMapEntryNode(uint64_t key, RwNode* value);

  // Releases what |node| owns, then the node.
  void FreeNode(RwNode* node);
  // Releases what |node| owns; the node stays, its owned parts emptied.
  void DeleteChildren(RwNode* node);

  uint64_t used() const { return used_; }
  uint64_t limit() const { return limit_; }
  const SlabAllocator& slabs() const { return slabs_; }

 private:
  VmStatusOr<RwNode*> AllocateSlot();

  uint64_t limit_;
  uint64_t used_ = 0;
  SlabAllocator slabs_;
};

}  // namespace lumetra

#endif  // TRACING_VM_VM_ALLOCATOR_H_
