/*
 * Backs the malloc family with Slabwick roots through two dispatch tables. The allocator table
 * allocates from a malloc root that is built on first use into static storage and kept in the last
 * of nine root slots. Frees go by address: PoolOf finds the pool, and RootOf reads the owning root
 * from the metadata page at that pool's offset, so a block can be freed whichever root made it.
 * The forwarding table, returned by GetChainHead, reads g_forwarding_target on each call and calls
 * the same slot there, which by default is the allocator table. FreeWithHooks lets an installed
 * observer and override act before the normal free.
 */
#include "allocator/allocator_dispatch.h"

#include <new>

#include "allocator/slabwick_root.h"
#include "base/immediate_crash.h"

namespace slabwick {

namespace {

// Slot 8 holds the malloc root, and GetRootSlot reads slots 0 to 8.
SlabwickRoot* g_root_slots[9] = {};
std::atomic<uint8_t> g_malloc_root_building{0};
alignas(SlabwickRoot) char g_malloc_root_storage[sizeof(SlabwickRoot)];
FreeHooks g_free_hooks = {};

// The acquire load pairs with the release store in GetMallocRoot, so a non-null pointer always
// refers to a fully built root. Only the first calls take the slow path.
inline SlabwickRoot* MallocRoot() {
  SlabwickRoot* root = __atomic_load_n(&g_root_slots[8], __ATOMIC_ACQUIRE);
  return __builtin_expect(root != nullptr, 1) ? root : GetMallocRoot();
}

void* DispatchAlloc(size_t size, void*, void*) {
  return MallocRoot()->Allocate(size, kAllocNoHooks);
}
void* DispatchAllocOrNull(size_t size, void*, void*) {
  return MallocRoot()->Allocate(size, kAllocNoHooks | kAllocReturnNull);
}
// Crashes rather than wrapping. For example, on a 64-bit target a count of 2^63 times a size of 2
// would otherwise wrap to 0 and return a tiny block.
size_t CheckedProduct(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total))
    base::ImmediateCrash();
  return total;
}
void* DispatchAllocZeroed(size_t count, size_t size, void*, void*) {
  return MallocRoot()->Allocate(CheckedProduct(count, size), kAllocNoHooks | kAllocZeroFill);
}
void* DispatchAllocZeroedOrNull(size_t count, size_t size, void*, void*) {
  return MallocRoot()->Allocate(CheckedProduct(count, size),
                                kAllocNoHooks | kAllocZeroFill | kAllocReturnNull);
}
// memalign takes the alignment first, while aligned_alloc below takes the size first. Both pass
// alignment first to AllocateAligned.
void* DispatchMemalign(size_t alignment, size_t size, void*, void*) {
  return MallocRoot()->AllocateAligned(alignment, size, false);
}
void* DispatchAlignedAlloc(size_t size, size_t alignment, void*, void*) {
  return MallocRoot()->AllocateAligned(alignment, size, false);
}
void* DispatchAlignedAllocOrNull(size_t size, size_t alignment, void*, void*) {
  return MallocRoot()->AllocateAligned(alignment, size, true);
}
void* DispatchRealloc(void* block, size_t size, void*, void*) {
  return MallocRoot()->Reallocate(block, size, false);
}
void* DispatchReallocOrNull(void* block, size_t size, void*, void*) {
  return MallocRoot()->Reallocate(block, size, true);
}

// Frees a block to the root named by its metadata page.
void FreeToOwner(void* block) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(block);
  // Freeing null does nothing. A non-null address outside every pool crashes instead of being
  // freed.
  if (!address)
    return;
  const PoolHandle pool = PoolOf(address);
  if (pool == kNoPool)
    base::ImmediateCrash();
  // The owner is found from the block's own metadata page, so the block goes back to the root that
  // allocated it, not necessarily the malloc root.
  RootOf(address, g_metadata_offsets[pool])->Free(block);
}
SlabwickRoot* OwnerOf(void* block) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(block);
  const PoolHandle pool = PoolOf(address);
  if (pool == kNoPool)
    base::ImmediateCrash();
  return RootOf(address, g_metadata_offsets[pool]);
}

void DispatchFree(void* block, void*) {
  FreeToOwner(block);
}
// Null is skipped here because OwnerOf does not check for it.
void DispatchFreeWithSize(void* block, size_t size, void*) {
  if (block)
    OwnerOf(block)->FreeWithSize(block, size);
}
void DispatchFreeWithAlignment(void* block, size_t, void*) {
  FreeToOwner(block);
}
void DispatchFreeWithSizeAndAlignment(void* block, size_t size, size_t alignment, void*) {
  if (block)
    OwnerOf(block)->FreeWithSizeAndAlignment(block, size, alignment);
}
size_t DispatchSizeEstimate(void* block, void*) {
  return SlabwickRoot::UsableSize(block);
}
// Fills the results one block at a time and reports all count entries as handled.
uint32_t DispatchBatchAlloc(size_t size, void** results, uint32_t count, void*) {
  for (uint32_t i = 0; i < count; ++i)
    results[i] = DispatchAlloc(size, nullptr, nullptr);
  return count;
}
void DispatchBatchFree(void** blocks, uint32_t count, void*) {
  for (uint32_t i = 0; i < count; ++i)
    FreeToOwner(blocks[i]);
}

void* AlignedRealloc(void* block, size_t size, size_t alignment, bool return_null) {
  // A zero size frees the block and returns null, as realloc does.
  if (size == 0) {
    FreeToOwner(block);
    return nullptr;
  }
  // The new block is allocated before anything else. A null block makes this a plain aligned
  // allocation, and a failed allocation leaves the old block untouched.
  void* result = MallocRoot()->AllocateAligned(alignment, size, return_null);
  if (!result || !block)
    return result;
  const size_t old_size = SlabwickRoot::UsableSize(block);
  // Copies the smaller of the new size and the old usable size. For example, an old usable size of
  // 48 and a new size of 32 copies 32 bytes.
  __builtin_memcpy(result, block, size < old_size ? size : old_size);
  FreeToOwner(block);
  return result;
}
void* DispatchAlignedRealloc(void* block, size_t size, size_t alignment, void*, void*) {
  return AlignedRealloc(block, size, alignment, false);
}
void* DispatchAlignedReallocOrNull(void* block, size_t size, size_t alignment, void*, void*) {
  return AlignedRealloc(block, size, alignment, true);
}
void DispatchAlignedFree(void* block, void*) {
  FreeToOwner(block);
}

// The order of entries follows the AllocatorDispatch members listed in the forwarding table below.
// The null entries sit at unused12, unused13 and unused16 and in the final slot.
constinit const AllocatorDispatch g_allocator_table = {
    &DispatchAlloc,
    &DispatchAllocOrNull,
    &DispatchAllocZeroed,
    &DispatchAllocZeroedOrNull,
    &DispatchMemalign,
    &DispatchRealloc,
    &DispatchReallocOrNull,
    &DispatchFree,
    &DispatchFreeWithSize,
    &DispatchFreeWithAlignment,
    &DispatchFreeWithSizeAndAlignment,
    &DispatchSizeEstimate,
    nullptr,
    nullptr,
    &DispatchBatchAlloc,
    &DispatchBatchFree,
    nullptr,
    &DispatchAlignedAlloc,
    &DispatchAlignedAllocOrNull,
    &DispatchAlignedRealloc,
    &DispatchAlignedReallocOrNull,
    &DispatchAlignedFree,
    nullptr,
};

// ForwardingEntry reads this on every call, so pointing it at another table redirects every entry
// of the forwarding table at once.
const AllocatorDispatch* g_forwarding_target = &g_allocator_table;

// The forwarding table: each entry calls the same slot of the forwarding target.
template <auto Member, typename Result, typename... Args>
Result ForwardingEntry(Args... args) {
  // Result and Args must match the signature of the member named by Member, and each table entry
  // spells them out.
  return (g_forwarding_target->*Member)(args...);
}

constinit const AllocatorDispatch g_forwarding_table = {
    &ForwardingEntry<&AllocatorDispatch::allocate, void*, size_t, void*, void*>,
    &ForwardingEntry<&AllocatorDispatch::allocate_or_null, void*, size_t, void*, void*>,
    &ForwardingEntry<&AllocatorDispatch::allocate_zeroed, void*, size_t, size_t, void*, void*>,
    &ForwardingEntry<&AllocatorDispatch::allocate_zeroed_or_null, void*, size_t, size_t, void*,
                     void*>,
    &ForwardingEntry<&AllocatorDispatch::allocate_aligned_first, void*, size_t, size_t, void*,
                     void*>,
    &ForwardingEntry<&AllocatorDispatch::reallocate, void*, void*, size_t, void*, void*>,
    &ForwardingEntry<&AllocatorDispatch::reallocate_or_null, void*, void*, size_t, void*, void*>,
    &ForwardingEntry<&AllocatorDispatch::release, void, void*, void*>,
    &ForwardingEntry<&AllocatorDispatch::release_with_size, void, void*, size_t, void*>,
    &ForwardingEntry<&AllocatorDispatch::release_with_alignment, void, void*, size_t, void*>,
    &ForwardingEntry<&AllocatorDispatch::release_with_size_and_alignment, void, void*, size_t,
                     size_t, void*>,
    &ForwardingEntry<&AllocatorDispatch::estimate_size, size_t, void*, void*>,
    &ForwardingEntry<&AllocatorDispatch::unused12, void, void*, void*>,
    &ForwardingEntry<&AllocatorDispatch::unused13, void, void*, void*>,
    &ForwardingEntry<&AllocatorDispatch::allocate_batch, uint32_t, size_t, void**, uint32_t, void*>,
    &ForwardingEntry<&AllocatorDispatch::release_batch, void, void**, uint32_t, void*>,
    &ForwardingEntry<&AllocatorDispatch::unused16, void, void*, void*>,
    &ForwardingEntry<&AllocatorDispatch::allocate_aligned, void*, size_t, size_t, void*, void*>,
    &ForwardingEntry<&AllocatorDispatch::allocate_aligned_or_null, void*, size_t, size_t, void*,
                     void*>,
    &ForwardingEntry<&AllocatorDispatch::reallocate_aligned, void*, void*, size_t, size_t, void*,
                     void*>,
    &ForwardingEntry<&AllocatorDispatch::reallocate_aligned_or_null, void*, void*, size_t, size_t,
                     void*, void*>,
    &ForwardingEntry<&AllocatorDispatch::release_aligned, void, void*, void*>,
    nullptr,
};

}  // namespace

const AllocatorDispatch* GetChainHead() {
  return &g_forwarding_table;
}

const AllocatorDispatch* GetAllocatorTable() {
  return &g_allocator_table;
}

// The flag is a spin lock. compare_exchange_weak writes the current value into expected when it
// fails, so expected is reset to 0 before each retry.
SlabwickRoot* GetMallocRoot() {
  uint8_t expected = 0;
  while (!g_malloc_root_building.compare_exchange_weak(expected, 1, std::memory_order_acquire))
    expected = 0;
  // Checked again under the lock, because another thread may have built the root while this one
  // was waiting.
  SlabwickRoot* root = g_root_slots[8];
  if (!root) {
    // Placement new into static storage means building the root allocates nothing through the heap
    // it is about to serve.
    root = new (g_malloc_root_storage) SlabwickRoot(SlabwickRootOptions());
    __atomic_store_n(&g_root_slots[8], root, __ATOMIC_RELEASE);
  }
  g_malloc_root_building.store(0, std::memory_order_release);
  return root;
}

// Builds the malloc root if it does not exist yet, just like an allocation does.
SlabwickRoot* GetMallocRootForDiagnostics() {
  return MallocRoot();
}

SlabwickRoot* GetRootSlot(size_t index) {
  return index < 9 ? __atomic_load_n(&g_root_slots[index], __ATOMIC_ACQUIRE) : nullptr;
}

void SetFreeHooks(const FreeHooks& hooks) {
  g_free_hooks = hooks;
}

void FreeWithHooks(void* block) {
  // Hooks run only for non-null blocks while they are enabled. The observer gets the address of
  // the local pointer, so whatever it leaves there is what is overridden or freed. An override
  // that returns true has handled the block, and the normal free is skipped.
  if (block && g_free_hooks.enabled) {
    if (g_free_hooks.observer)
      g_free_hooks.observer(&block);
    if (g_free_hooks.override_free && g_free_hooks.override_free(block))
      return;
  }
  FreeToOwner(block);
}

}  // namespace slabwick
