// File: buffer_pool.h
// The per-link registry of shared buffers: BufferPool maps buffer ids to mapped buffers,
// resolves fragment descriptors received from the peer, and allocates blocks through one
// BlockAllocatorPool per block size. Allocation and free are lock-free in the common case;
// the locks guard only this process's maps and lists. Thread-safe; callbacks never run under
// a lock.
#ifndef IPC_NODE_BUFFER_POOL_H_
#define IPC_NODE_BUFFER_POOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/any_invocable.h"
#include "absl/synchronization/mutex.h"

#include "ipc/node/block_allocator.h"
#include "ipc/node/driver.h"
#include "ipc/node/fragment.h"

namespace pexa {

// The allocators of one block size across every buffer that has them.
class BlockAllocatorPool {
 public:
  BlockAllocatorPool();
  ~BlockAllocatorPool();

  // Adds a buffer's allocator; false for a buffer id already held.
  bool Add(BufferId id, void* address, size_t size, const BlockAllocator& allocator);
  // A block from the active buffer or the ones added after it; null when all are exhausted.
  Fragment Allocate();
  // Frees `fragment`; false unless it names a block of a buffer of this pool at the address
  // where this process maps it.
  bool Free(const Fragment& fragment);
  // Whether `fragment` names a whole usable block of a buffer of this pool at the address
  // where this process maps it (what Free accepts).
  bool IsBlock(const Fragment& fragment) const;
  size_t GetCapacity() const;

 private:
  struct Entry {
    BufferId id;
    uint8_t* address;
    size_t size;
    BlockAllocator allocator;
    Entry* next = nullptr;
  };

  // The entry whose usable block `fragment` names, or null.
  const Entry* EntryOfBlock(const Fragment& fragment) const;

  mutable absl::Mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<BufferId, Entry*> by_id_ ABSL_GUARDED_BY(mutex_);
  size_t capacity_ ABSL_GUARDED_BY(mutex_) = 0;
  std::atomic<Entry*> active_{nullptr};
};

class BufferPool {
 public:
  BufferPool();
  ~BufferPool();

  // Adds a mapped buffer with its block allocators (each inside the mapping, a power-of-two
  // block size, no size twice); false, with nothing changed, otherwise or for a known id.
  // Runs the callbacks that waited for `id`.
  bool AddBlockBuffer(BufferId id, DriverMemoryMapping mapping,
                      const std::vector<BlockAllocator>& allocators);
  // Null for the null descriptor or one reaching beyond its buffer; pending for a buffer not
  // added yet; addressable otherwise.
  Fragment GetFragment(const FragmentDescriptor& descriptor);
  size_t GetTotalBlockCapacity(uint32_t block_size);
  // A block from the pool of the smallest block size not below `block_size`.
  Fragment AllocateBlock(uint32_t block_size);
  bool FreeBlock(const Fragment& fragment);
  // Whether `fragment` is a whole block that FreeBlock would accept.
  bool IsBlock(const Fragment& fragment);
  void WaitForBufferAsync(BufferId id, absl::AnyInvocable<void()> callback);
  void CancelWaits();

 private:
  // The pool of exactly `block_size`, or null; pools live as long as this object.
  BlockAllocatorPool* PoolOfBlockSize(uint32_t block_size);

  absl::Mutex mutex_;
  absl::flat_hash_map<BufferId, DriverMemoryMapping> mappings_ ABSL_GUARDED_BY(mutex_);
  std::map<uint32_t, std::unique_ptr<BlockAllocatorPool>> pools_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<BufferId, std::vector<absl::AnyInvocable<void()>>> waiters_
      ABSL_GUARDED_BY(mutex_);
};

}  // namespace pexa

#endif  // IPC_NODE_BUFFER_POOL_H_
