/*
 * Page-granular regions built on the Windows virtual memory API. Allocate reserves the rounded
 * size plus one no-access guard page on each side, then EnsureCommitted makes reserved pages
 * readable and writable in 4 MiB steps. The object owns the reservation: moves leave the source
 * empty, and Release frees the whole reservation from the leading guard page. The file also wraps
 * _aligned_malloc with a floor of 8-byte alignment.
 */
#include "tracing/base/paged_memory.h"

#include <windows.h>
#include <malloc.h>

#include <algorithm>

#include "tracing/base/logging.h"

namespace lumetra {
namespace {

size_t RoundUp(size_t value, size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

PagedMemory PagedMemory::Allocate(size_t req_size, int flags) {
  const size_t rounded_up_size = RoundUp(req_size, kPageSize);
  // Rounding a size within a page of SIZE_MAX wraps to a small value; this stops the process even
  // with kAllowFailure.
  LUMETRA_CHECK(rounded_up_size >= req_size);
  void* ptr = nullptr;
  // Keeps the addition of the two guard pages from overflowing; a size too large counts as a
  // failed reservation.
  if (rounded_up_size <= SIZE_MAX - 2 * kPageSize) {
    ptr = VirtualAlloc(nullptr, rounded_up_size + 2 * kPageSize, MEM_RESERVE, PAGE_NOACCESS);
  }
  if (!ptr) {
    if (flags & kAllowFailure)
      return PagedMemory();
    LUMETRA_CHECK(ptr);
  }
  PagedMemory memory(static_cast<uint8_t*>(ptr) + kPageSize, req_size);
  // Only regions of 4 MiB or more are committed lazily; smaller ones are committed whole, so a
  // 100-byte region commits 100.
  const bool lazily = (flags & kCommitLazily) && req_size >= kCommitChunkSize;
  memory.EnsureCommitted(lazily ? kCommitChunkSize : req_size);
  return memory;
}

PagedMemory::PagedMemory(PagedMemory&& other) noexcept
    : start_(other.start_), size_(other.size_), committed_size_(other.committed_size_) {
  other.start_ = nullptr;
  other.size_ = 0;
  other.committed_size_ = 0;
}

PagedMemory& PagedMemory::operator=(PagedMemory&& other) noexcept {
  if (this != &other) {
    Release();
    start_ = other.start_;
    size_ = other.size_;
    committed_size_ = other.committed_size_;
    other.start_ = nullptr;
    other.size_ = 0;
    other.committed_size_ = 0;
  }
  return *this;
}

PagedMemory::~PagedMemory() {
  Release();
}

void PagedMemory::Release() {
  if (!start_)
    return;
  LUMETRA_CHECK(size_);
  // Size 0 with MEM_RELEASE frees the whole reservation, which starts at the leading guard page.
  const BOOL res = VirtualFree(start_ - kPageSize, 0, MEM_RELEASE);
  LUMETRA_CHECK(res != 0);
  start_ = nullptr;
  size_ = 0;
  committed_size_ = 0;
}

void PagedMemory::EnsureCommitted(size_t size) {
  if (committed_size_ >= size)
    return;
  // Example: a 10 MiB region with 4 MiB committed, asked for 5 MiB, commits min(4, 6) = 4 MiB and
  // reaches 8. Asked for 10, it then commits min(4, 2) = 2 MiB.
  const size_t step =
      std::min(RoundUp(size - committed_size_, kCommitChunkSize), size_ - committed_size_);
  void* res = VirtualAlloc(start_ + committed_size_, step, MEM_COMMIT, PAGE_READWRITE);
  LUMETRA_CHECK(res);
  committed_size_ += step;
}

void* AlignedAlloc(size_t alignment, size_t size) {
  // 0 becomes 8, and other values round up to a multiple of 8: 1 gives 8, 64 stays 64.
  alignment = RoundUp(alignment == 0 ? 8 : alignment, 8);
  void* res = _aligned_malloc(size, alignment);
  LUMETRA_CHECK(res);
  return res;
}

void AlignedFree(void* address) {
  _aligned_free(address);
}

}  // namespace lumetra
