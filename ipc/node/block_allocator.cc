/*
 * Implements the shared-region free list: a head word in block 0 and a link word at the start of
 * each free block, with every change published by compare-and-swap on the head. Links are
 * relative. A head link h means the first free block is h + 1, and block i's link l means its
 * successor is i + 1 + l. A zeroed region therefore already chains 1, 2, 3 and onward, and only
 * the last block needs a link, one that points at index 0, which ends the list.
 */
#include "ipc/node/block_allocator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace pexa {
namespace {

// Builds a link word from a signed relative link and a version.
uint32_t Word(int32_t link, uint16_t version) {
  // Truncating to 16 bits keeps a negative link's two's-complement pattern; LinkOf sign-extends it
  // back.
  return (static_cast<uint32_t>(static_cast<uint16_t>(link)) << 16) | version;
}
int32_t LinkOf(uint32_t word) {
  return static_cast<int16_t>(word >> 16);
}
uint16_t VersionOf(uint32_t word) {
  return static_cast<uint16_t>(word);
}

std::atomic<uint32_t>& WordAt(uint8_t* p) {
  return *reinterpret_cast<std::atomic<uint32_t>*>(p);
}

}  // namespace

BlockAllocator::BlockAllocator(void* region, size_t region_size, uint32_t block_size)
    : region_(static_cast<uint8_t*>(region)), region_size_(region_size), block_size_(block_size) {
  // A zero block size gives no blocks, which Allocate treats as exhausted.
  size_t n = block_size ? region_size / block_size : 0;
  if (n > kMaxBlocks)
    std::abort();
  num_blocks_ = static_cast<uint16_t>(n);
}

bool BlockAllocator::IsValidLayout(size_t region_size, uint32_t block_size) {
  if (block_size < 8 || (block_size & (block_size - 1)) != 0)
    return false;
  size_t n = region_size / block_size;
  return n >= 2 && n <= kMaxBlocks;
}

void BlockAllocator::InitializeRegion() const {
  std::memset(region_, 0, region_size_);
  if (num_blocks_ < 1)
    return;
  // In a 4-block region block 3 gets link -4, so its successor is 3 + 1 - 4 = 0, the end mark;
  // every other block keeps link 0.
  WordAt(region_ + size_t{num_blocks_ - 1u} * block_size_)
      .store(Word(-static_cast<int32_t>(num_blocks_), 0), std::memory_order_release);
}

void* BlockAllocator::Allocate() const {
  if (num_blocks_ < 2)
    return nullptr;
  std::atomic<uint32_t>& head = WordAt(region_);
  uint32_t word = head.load(std::memory_order_acquire);
  const int32_t last = num_blocks_ - 1;
  // A head whose link field is 0x7fff or more, negative links included, ends the loop; an empty
  // list has head link -1. With 4 blocks, allocation takes 1, 2, 3 while the head link goes 1, 2,
  // -1.
  while (word < 0x7fff0000u) {
    int32_t first = 1 + LinkOf(word);
    // A first block out of range can only come from a corrupt head.
    if (first < 1 || first > last)
      return nullptr;
    uint32_t link = WordAt(region_ + size_t(first) * block_size_).load(std::memory_order_acquire);
    int32_t next = first + 1 + LinkOf(link);
    if (next < 0 || next > last) {
      // A stale link (the block was taken and written meanwhile) shows as a changed head.
      uint32_t now = head.load(std::memory_order_acquire);
      if (now == word)
        return nullptr;
      word = now;
      continue;
    }
    // The version bump makes a compare-and-swap from an older head fail even when the same block
    // is first again; a failed compare_exchange_weak reloads word and the loop retries.
    uint32_t new_head = Word(next - 1, static_cast<uint16_t>(VersionOf(word) + 1));
    if (head.compare_exchange_weak(word, new_head, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return region_ + size_t(first) * block_size_;
    }
  }
  return nullptr;
}

bool BlockAllocator::IsBlock(const void* address) const {
  const uint8_t* p = static_cast<const uint8_t*>(address);
  if (block_size_ == 0 || p < region_ || p >= region_ + size_t{num_blocks_} * block_size_)
    return false;
  const size_t offset = static_cast<size_t>(p - region_);
  // Block 0 holds the head, so it is never a usable block.
  return offset % block_size_ == 0 && offset / block_size_ >= 1;
}

bool BlockAllocator::Free(void* address) const {
  if (!IsBlock(address))
    return false;
  uint8_t* p = static_cast<uint8_t*>(address);
  const int32_t index = static_cast<int32_t>(static_cast<size_t>(p - region_) / block_size_);
  const int32_t last = num_blocks_ - 1;
  std::atomic<uint32_t>& head = WordAt(region_);
  std::atomic<uint32_t>& link = WordAt(p);
  uint32_t word = head.load(std::memory_order_acquire);
  int32_t first = 1 + LinkOf(word);
  // A first block below 0 or beyond the last means a corrupt head; the list is left untouched.
  while (first >= 0) {
    if (first > last)
      return false;
    // first - 1 - index makes the freed block's successor index + 1 + link equal to first, and
    // with an empty list (first 0) it ends the list. The link is written before the
    // compare-and-swap publishes the block as head.
    link.store(Word(first - 1 - index, 0), std::memory_order_release);
    uint32_t new_head = Word(index - 1, static_cast<uint16_t>(VersionOf(word) + 1));
    if (head.compare_exchange_weak(word, new_head, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return true;
    }
    first = 1 + LinkOf(word);
  }
  return false;
}

}  // namespace pexa
