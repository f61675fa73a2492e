/*
 * Gives out state-tree nodes and byte buffers for one patch machine and keeps used_ as their
 * running total, so no allocation can take used_ past limit_. Nodes come from SlabAllocator, which
 * cuts 64 KiB of paged memory into 1024 slots of 64 bytes and links free slots through their own
 * first bytes. page_map_ maps each 4 KiB page of a slab back to its Slab, so Free needs only the
 * slot address. Slabs move between the full_ and with_room_ lists as slots are taken and returned.
 * Freeing a node first frees everything it owns, recursively, through DeleteChildren.
 */
#include "tracing/vm/vm_allocator.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "tracing/base/logging.h"

namespace lumetra {

// Returns "Unknown" for a value that matches none of the enumerators.
const char* RwNodeKindName(RwNodeKind kind) {
  switch (kind) {
    case RwNodeKind::kBytes:
      return "Bytes";
    case RwNodeKind::kEmpty:
      return "Empty";
    case RwNodeKind::kIndexedRepeatedField:
      return "IndexedRepeatedField";
    case RwNodeKind::kMapEntry:
      return "MapEntry";
    case RwNodeKind::kMappedRepeatedField:
      return "MappedRepeatedField";
    case RwNodeKind::kMessage:
      return "Message";
    case RwNodeKind::kScalar:
      return "Scalar";
  }
  return "Unknown";
}

// SlabAllocator

SlabAllocator::~SlabAllocator() {
  // Both lists must be drained, because a full slab is on full_ and never on with_room_; deleting
  // a Slab destroys its paged_memory_ member.
  for (IntrusiveList* list : {&full_, &with_room_}) {
    while (list->head) {
      Slab* slab = FromLink(list->head);
      IntrusiveListPopFront(list);
      delete slab;
    }
  }
}

// Returns false and changes nothing when paged memory cannot be obtained, so Allocate can pass on
// null.
bool SlabAllocator::AddSlab() {
  PagedMemory memory = PagedMemory::Allocate(kSlabSize, PagedMemory::kAllowFailure);
  if (!memory.IsValid())
    return false;
  auto* slab = new Slab();
  slab->paged_memory_ = std::move(memory);
  LUMETRA_CHECK(slab->paged_memory_.IsValid());
  // Free finds a slab by masking a slot down to its 4096-byte page, which only works when the slab
  // starts on a page boundary.
  LUMETRA_CHECK(reinterpret_cast<uintptr_t>(slab->paged_memory_.Get()) % kPageSize == 0);
  auto* base = static_cast<uint8_t*>(slab->paged_memory_.Get());
  memset(base, 0, kSlabSize);
  // Thread the slots into the free list in address order.
  for (size_t i = 0; i < kSlotsPerSlab; ++i) {
    // Each free slot keeps the address of the next one in its first 8 bytes: slot i points to slot
    // i + 1, and slot 1023 holds null, the end of the list.
    void* next = i + 1 < kSlotsPerSlab ? base + (i + 1) * kSlotSize : nullptr;
    memcpy(base + i * kSlotSize, &next, sizeof(next));
  }
  slab->free_head = base;
  IntrusiveListPushFront(&with_room_, &slab->link);
  ++with_room_count_;
  // Records 65536 / 4096 = 16 pages, each pointing to this slab.
  for (size_t page = 0; page < kSlabSize; page += kPageSize) {
    page_map_.Insert(reinterpret_cast<uintptr_t>(base + page), slab);
  }
  return true;
}

void* SlabAllocator::Allocate() {
  // A new slab is made only when no slab has a free slot, so partly used slabs are filled first.
  if (!with_room_.head && !AddSlab())
    return nullptr;
  Slab* slab = FromLink(with_room_.head);
  void* slot = slab->free_head;
  LUMETRA_CHECK(slot != nullptr);
  void* next;
  memcpy(&next, slot, sizeof(next));
  slab->free_head = next;
  // The 1024th slot taken moves the slab to full_, so with_room_.head always has a free slot.
  if (++slab->used == kSlotsPerSlab) {
    IntrusiveListErase(&with_room_, &slab->link);
    --with_room_count_;
    IntrusiveListPushFront(&full_, &slab->link);
  }
  return slot;
}

void SlabAllocator::Free(void* slot) {
  // The low 12 bits are cleared, e.g. a slot at base + 0x1040 maps to page base + 0x1000.
  const uintptr_t page = reinterpret_cast<uintptr_t>(slot) & ~(uintptr_t{kPageSize} - 1);
  Slab** entry = page_map_.Find(page);
  LUMETRA_CHECK(entry);
  Slab* slab = *entry;
  LUMETRA_CHECK(slab);
  // A full slab goes back to with_room_ before its slot is returned, because used is still
  // kSlotsPerSlab at this point.
  if (slab->used == kSlotsPerSlab) {
    IntrusiveListErase(&full_, &slab->link);
    IntrusiveListPushFront(&with_room_, &slab->link);
    ++with_room_count_;
  }
  // The freed slot becomes the new head, so the next Allocate on this slab returns it again.
  memcpy(slot, &slab->free_head, sizeof(void*));
  slab->free_head = slot;
  --slab->used;
  // An empty slab is released only while another slab has room, so at least one slab stays for the
  // next allocation.
  if (slab->used == 0 && with_room_count_ > 1)
    ReleaseSlab(slab);
}

void SlabAllocator::ReleaseSlab(Slab* slab) {
  auto* base = static_cast<uint8_t*>(slab->paged_memory_.Get());
  // The page entries are erased before the memory goes, so a later slab mapped at the same
  // addresses gets fresh entries.
  for (size_t page = 0; page < kSlabSize; page += kPageSize) {
    page_map_.Erase(reinterpret_cast<uintptr_t>(base + page));
  }
  IntrusiveListErase(&with_room_, &slab->link);
  --with_room_count_;
  delete slab;
}

// VmAllocator

VmStatusOr<VmBytes> VmAllocator::AllocateBytes(const uint8_t* data, uint64_t size) {
  // Written as a subtraction so a huge size cannot wrap around: with limit_ 100 and used_ 100, any
  // size above 0 aborts. This relies on used_ never passing limit_.
  if (size > limit_ - used_) {
    return VM_ABORT("Failed to allocate %zu bytes. Memory limit: %zu bytes. Used: %zu bytes.)",
                    static_cast<size_t>(size), static_cast<size_t>(limit_),
                    static_cast<size_t>(used_));
  }
  // A size of zero always passes the check above; it gets a null buffer and is not counted.
  if (size == 0)
    return VmBytes{nullptr, 0};
  auto* buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
  if (!buffer)
    return VM_ABORT("Failed to malloc %zu bytes", static_cast<size_t>(size));
  // used_ grows only after malloc succeeds, so a failed allocation leaves the count as it was.
  used_ += size;
  memcpy(buffer, data, static_cast<size_t>(size));
  return VmBytes{buffer, size};
}

void VmAllocator::FreeBytes(uint8_t* data, uint64_t size) {
  // A null buffer was never counted, so nothing is subtracted.
  if (!data)
    return;
  free(data);
  used_ -= size;
}

VmStatusOr<RwNode*> VmAllocator::AllocateSlot() {
  if (kNodeSize > limit_ - used_) {
    return VM_ABORT(
        "Failed to allocate node (%zu bytes). Memory limit: %zu [bytes]. Used: %zu [bytes].)",
        static_cast<size_t>(kNodeSize), static_cast<size_t>(limit_), static_cast<size_t>(used_));
  }
  void* slot = slabs_.Allocate();
  if (!slot)
    return VM_ABORT("Failed to allocate node");
  used_ += kNodeSize;
  // Placement new builds the node in the raw slot, which Allocate does not clear.
  return new (slot) RwNode();
}

VmStatusOr<RwNode*> VmAllocator::AllocateBytesNode(uint8_t* data, uint64_t size) {
  VmStatusOr<RwNode*> node = AllocateSlot();
  if (!node.ok())
    return node;
  (*node)->kind = RwNodeKind::kBytes;
  (*node)->bytes = RwNodeBytes{data, size};
  return node;
}

VmStatusOr<RwNode*> VmAllocator::AllocateScalarNode(uint32_t wire_type, uint64_t value) {
  VmStatusOr<RwNode*> node = AllocateSlot();
  if (!node.ok())
    return node;
  (*node)->kind = RwNodeKind::kScalar;
  (*node)->scalar = RwNodeScalar{wire_type, value};
  return node;
}

VmStatusOr<RwNode*> VmAllocator::AllocateEmptyNode() {
  return AllocateSlot();
}

VmStatusOr<RwNode*> VmAllocator::AllocateMapEntryNode(uint64_t key, RwNode* value) {
  VmStatusOr<RwNode*> node = AllocateSlot();
  if (!node.ok())
    return node;
  (*node)->kind = RwNodeKind::kMapEntry;
  (*node)->entry.links = RbTreeNode();
  (*node)->entry.key = key;
  (*node)->entry.value = value;
  return node;
}

void VmAllocator::DeleteChildren(RwNode* node) {
  switch (node->kind) {
    case RwNodeKind::kBytes:
      FreeBytes(node->bytes.data, node->bytes.size);
      // Reset so a later FreeNode on this node, which calls DeleteChildren again, does not free
      // the buffer twice.
      node->bytes = RwNodeBytes{nullptr, 0};
      break;
    case RwNodeKind::kMessage:
    case RwNodeKind::kIndexedRepeatedField:
    case RwNodeKind::kMappedRepeatedField:
      // Always taking the first node keeps the tree valid while it shrinks, and count drops with
      // each removal. FreeNode recurses into each child's own subtree.
      while (RbTreeNode* first = RbTreeFirst(&node->map.tree)) {
        RbTreeRemove(&node->map.tree, first);
        --node->map.count;
        FreeNode(RwNode::FromLinks(first));
      }
      break;
    case RwNodeKind::kMapEntry:
      if (node->entry.value)
        FreeNode(node->entry.value);
      // Cleared for the same reason as the bytes above: the node may be freed later.
      node->entry.value = nullptr;
      break;
    case RwNodeKind::kEmpty:
    case RwNodeKind::kScalar:
      break;
  }
}

void VmAllocator::FreeNode(RwNode* node) {
  // The children go first, while the node's fields can still be read, and the slot is returned
  // last.
  DeleteChildren(node);
  node->~RwNode();
  slabs_.Free(node);
  used_ -= kNodeSize;
}

}  // namespace lumetra
