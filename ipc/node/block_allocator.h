// File: block_allocator.h
// A lock-free allocator of fixed-size blocks inside a region that two processes share. All
// state lives in the region: block 0's first word is the free-list head, every free block's
// first word links to the next. A word's high 16 bits are a signed relative link, its low 16
// bits a version counter bumped by every allocation and free, so a compare-and-swap fails
// when the list changed in between. BlockAllocator is a view: copy it freely; Allocate and
// Free may run concurrently from any thread or process sharing the region.
#ifndef IPC_NODE_BLOCK_ALLOCATOR_H_
#define IPC_NODE_BLOCK_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>

namespace pexa {

class BlockAllocator {
 public:
  static constexpr size_t kMaxBlocks = 0x7fff;

  BlockAllocator() = default;
  // A view of `region`; a region of more than kMaxBlocks blocks is a fatal error (use
  // IsValidLayout first for a region described by a peer).
  BlockAllocator(void* region, size_t region_size, uint32_t block_size);

  // True when a region of this size and block size can be served: block size a power of two
  // of at least 8, at least two blocks, at most kMaxBlocks.
  static bool IsValidLayout(size_t region_size, uint32_t block_size);

  void* region() const { return region_; }
  size_t region_size() const { return region_size_; }
  uint32_t block_size() const { return block_size_; }
  uint16_t num_blocks() const { return num_blocks_; }

  // Zeroes the region and builds the free list 1, 2, ..., n-1. Only the creator calls this.
  void InitializeRegion() const;
  // A free block, or null when none is left (or the shared state is corrupt).
  void* Allocate() const;
  // Whether `address` is the start of a usable block (1 to n-1) of this region.
  bool IsBlock(const void* address) const;
  // Returns the block at `address` to the free list; false for an address that is not a
  // usable block of this region.
  bool Free(void* address) const;

 private:
  uint8_t* region_ = nullptr;
  size_t region_size_ = 0;
  uint32_t block_size_ = 0;
  uint16_t num_blocks_ = 0;
};

}  // namespace pexa

#endif  // IPC_NODE_BLOCK_ALLOCATOR_H_
