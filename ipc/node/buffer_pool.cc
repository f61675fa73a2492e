/*
 * Keeps the shared-memory buffers this process has mapped and hands out fixed-size blocks from
 * them. BufferPool maps each buffer id to its mapping, and each block size to a BlockAllocatorPool
 * that chains one entry per buffer with a BlockAllocator of that size. It also holds callbacks
 * waiting for a buffer id and runs them once AddBlockBuffer registers that id. Block allocation
 * itself is lock-free in the shared region; the mutexes guard only the maps, the entry chain and
 * the capacity.
 */
#include "ipc/node/buffer_pool.h"

#include <utility>

namespace pexa {

BlockAllocatorPool::BlockAllocatorPool() = default;
BlockAllocatorPool::~BlockAllocatorPool() = default;

bool BlockAllocatorPool::Add(BufferId id, void* address, size_t size,
                             const BlockAllocator& allocator) {
  absl::MutexLock lock(&mutex_);
  if (by_id_.contains(id))
    return false;
  auto entry = std::make_unique<Entry>();
  entry->id = id;
  entry->address = static_cast<uint8_t*>(address);
  entry->size = size;
  entry->allocator = allocator;
  // A buffer of n blocks adds (n - 1) * block size, since block 0 holds the free-list head: 4
  // blocks of 64 add 192.
  if (allocator.num_blocks() > 0)
    capacity_ += size_t{allocator.num_blocks() - 1u} * allocator.block_size();
  Entry* raw = entry.get();
  // Entries chain in the order added; the first one added also becomes the entry Allocate starts
  // from.
  if (!entries_.empty()) {
    entries_.back()->next = raw;
  } else {
    active_.store(raw, std::memory_order_release);
  }
  entries_.push_back(std::move(entry));
  by_id_[id] = raw;
  return true;
}

Fragment BlockAllocatorPool::Allocate() {
  Entry* start = active_.load(std::memory_order_acquire);
  Entry* entry = start;
  while (entry != nullptr) {
    if (void* block = entry->allocator.Allocate()) {
      size_t offset = static_cast<uint8_t*>(block) - entry->address;
      uint32_t block_size = entry->allocator.block_size();
      // The block is bounds-checked against this buffer because the allocator's free list lives in
      // memory the peer also writes.
      if (offset > entry->size || entry->size - offset < block_size || offset > UINT32_MAX) {
        return Fragment();
      }
      // When a later entry served the block, it becomes the start for later calls; if another
      // thread already moved the start, the compare-and-swap fails and that choice stands.
      if (entry != start) {
        Entry* expected = start;
        active_.compare_exchange_strong(expected, entry, std::memory_order_acq_rel);
      }
      return Fragment(FragmentDescriptor{entry->id, static_cast<uint32_t>(offset), block_size},
                      block);
    }
    // next is written under this mutex in Add, so it is read under it too.
    absl::MutexLock lock(&mutex_);
    entry = entry->next;
    if (entry == start)
      break;
  }
  return Fragment();
}

const BlockAllocatorPool::Entry* BlockAllocatorPool::EntryOfBlock(const Fragment& fragment) const {
  const Entry* entry;
  {
    absl::MutexLock lock(&mutex_);
    auto it = by_id_.find(fragment.buffer_id());
    if (it == by_id_.end())
      return nullptr;
    entry = it->second;
  }
  // The descriptor may come from the peer: it must name a whole block of this buffer, at the
  // address where this process maps it, before the allocator touches the free list.
  if (!fragment.is_addressable() || fragment.size() != entry->allocator.block_size() ||
      fragment.descriptor().end() > entry->size ||
      fragment.address() != entry->address + fragment.offset() ||
      !entry->allocator.IsBlock(fragment.address())) {
    return nullptr;
  }
  return entry;
}

bool BlockAllocatorPool::IsBlock(const Fragment& fragment) const {
  return EntryOfBlock(fragment) != nullptr;
}

bool BlockAllocatorPool::Free(const Fragment& fragment) {
  const Entry* entry = EntryOfBlock(fragment);
  // The allocator only sees an address that passed every check in EntryOfBlock.
  return entry != nullptr && entry->allocator.Free(fragment.address());
}

size_t BlockAllocatorPool::GetCapacity() const {
  absl::MutexLock lock(&mutex_);
  return capacity_;
}

BufferPool::BufferPool() = default;
BufferPool::~BufferPool() = default;

bool BufferPool::AddBlockBuffer(BufferId id, DriverMemoryMapping mapping,
                                const std::vector<BlockAllocator>& allocators) {
  uint8_t* begin = static_cast<uint8_t*>(mapping.address());
  if (begin == nullptr)
    return false;
  uint8_t* end = begin + mapping.size();
  for (size_t i = 0; i < allocators.size(); ++i) {
    const BlockAllocator& a = allocators[i];
    uint8_t* region = static_cast<uint8_t*>(a.region());
    uint32_t bs = a.block_size();
    // Each region must lie wholly inside the mapping, each block size must be a nonzero power of
    // two, and no two allocators may share a block size, since pools are keyed by it. All checks
    // run before anything is stored, so a refused buffer changes nothing.
    if (region < begin || region > end || a.region_size() > size_t(end - region))
      return false;
    if (bs == 0 || (bs & (bs - 1)) != 0)
      return false;
    for (size_t j = 0; j < i; ++j) {
      if (allocators[j].block_size() == bs)
        return false;
    }
  }
  std::vector<absl::AnyInvocable<void()>> callbacks;
  {
    absl::MutexLock lock(&mutex_);
    if (mappings_.contains(id))
      return false;
    // Address and size are read before the mapping is moved into the map.
    void* address = mapping.address();
    size_t size = mapping.size();
    mappings_.emplace(id, std::move(mapping));
    auto it = waiters_.find(id);
    if (it != waiters_.end()) {
      callbacks = std::move(it->second);
      waiters_.erase(it);
    }
    // Each allocator joins the pool for its block size; BlockAllocatorPool::Add refuses an id it
    // already holds.
    for (const BlockAllocator& a : allocators) {
      auto& pool = pools_[a.block_size()];
      if (!pool)
        pool = std::make_unique<BlockAllocatorPool>();
      pool->Add(id, address, size, a);
    }
  }
  // Waiters run after the lock is released, so they may call back into this pool.
  for (auto& callback : callbacks)
    callback();
  return true;
}

Fragment BufferPool::GetFragment(const FragmentDescriptor& descriptor) {
  if (descriptor.is_null())
    return Fragment();
  absl::MutexLock lock(&mutex_);
  auto it = mappings_.find(descriptor.buffer_id);
  // A buffer that is not mapped yet gives a fragment that keeps the descriptor but has no address.
  if (it == mappings_.end())
    return Fragment(descriptor, nullptr);
  // A descriptor reaching past the mapping gives a null fragment.
  if (descriptor.end() > it->second.size())
    return Fragment();
  return Fragment(descriptor, static_cast<uint8_t*>(it->second.address()) + descriptor.offset);
}

size_t BufferPool::GetTotalBlockCapacity(uint32_t block_size) {
  BlockAllocatorPool* pool;
  {
    absl::MutexLock lock(&mutex_);
    auto it = pools_.find(block_size);
    if (it == pools_.end())
      return 0;
    pool = it->second.get();
  }
  // The capacity is read outside this lock; the pool takes its own.
  return pool->GetCapacity();
}

Fragment BufferPool::AllocateBlock(uint32_t block_size) {
  BlockAllocatorPool* pool;
  {
    absl::MutexLock lock(&mutex_);
    // lower_bound picks the smallest block size at least as large as requested: with pools of 64
    // and 256, a request for 100 goes to 256. Only that one pool is tried.
    auto it = pools_.lower_bound(block_size);
    if (it == pools_.end())
      return Fragment();
    pool = it->second.get();
  }
  return pool->Allocate();
}

BlockAllocatorPool* BufferPool::PoolOfBlockSize(uint32_t block_size) {
  absl::MutexLock lock(&mutex_);
  auto it = pools_.find(block_size);
  return it == pools_.end() ? nullptr : it->second.get();
}

bool BufferPool::FreeBlock(const Fragment& fragment) {
  // The pool is found by the fragment's exact size, so only a whole block of some pool's size can
  // be freed.
  BlockAllocatorPool* pool = PoolOfBlockSize(fragment.size());
  return pool != nullptr && pool->Free(fragment);
}

bool BufferPool::IsBlock(const Fragment& fragment) {
  BlockAllocatorPool* pool = PoolOfBlockSize(fragment.size());
  return pool != nullptr && pool->IsBlock(fragment);
}

void BufferPool::WaitForBufferAsync(BufferId id, absl::AnyInvocable<void()> callback) {
  {
    absl::MutexLock lock(&mutex_);
    // The check and the enqueue share the lock with AddBlockBuffer, so a callback is either queued
    // and later run there, or run here at once.
    if (!mappings_.contains(id)) {
      waiters_[id].push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void BufferPool::CancelWaits() {
  absl::flat_hash_map<BufferId, std::vector<absl::AnyInvocable<void()>>> taken;
  {
    absl::MutexLock lock(&mutex_);
    // Waiters are swapped out under the lock and destroyed unrun when taken leaves scope, after
    // the lock is released.
    taken.swap(waiters_);
  }
}

}  // namespace pexa
