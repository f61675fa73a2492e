// File: tracing/base/paged_memory.h
//
// Large page-aligned memory of the tracing library (trace buffers, in-process shared memory):
// a reservation with one inaccessible guard page on each side, committed in steps of 4 MiB as
// the owner asks. Also the library's aligned allocation.
//
//   PagedMemory memory = PagedMemory::Allocate(size, PagedMemory::kCommitLazily);
//   memory.EnsureCommitted(bytes_needed);
//
// Out-of-memory and system failures are fatal unless kAllowFailure is given to Allocate.
//
// Thread-safety: none; owners that share a region synchronise themselves.

#ifndef TRACING_BASE_PAGED_MEMORY_H_
#define TRACING_BASE_PAGED_MEMORY_H_

#include <stddef.h>
#include <stdint.h>

namespace lumetra {

inline constexpr size_t kPageSize = 4096;

class PagedMemory {
 public:
  enum Flags : int {
    kAllowFailure = 1,  // a failed reservation gives an invalid region instead of stopping
    kCommitLazily = 2,  // commit only the first 4 MiB of a region of 4 MiB or more
  };
  static constexpr size_t kCommitChunkSize = 4194304;

  // Reserves |size| bytes (rounded up to pages) between two guard pages and commits them (or
  // the first 4 MiB with kCommitLazily).
  static PagedMemory Allocate(size_t size, int flags);

  PagedMemory() = default;
  PagedMemory(PagedMemory&& other) noexcept;
  PagedMemory& operator=(PagedMemory&& other) noexcept;
  ~PagedMemory();

  // Commits at least the first |size| bytes, in steps of 4 MiB but never past the size asked
  // for at allocation.
  void EnsureCommitted(size_t size);

  bool IsValid() const { return start_ != nullptr; }
  void* Get() const { return start_; }
  size_t size() const { return size_; }
  size_t committed_size() const { return committed_size_; }

 private:
  PagedMemory(void* start, size_t size) : start_(static_cast<uint8_t*>(start)), size_(size) {}
  void Release();

  uint8_t* start_ = nullptr;
  size_t size_ = 0;
  size_t committed_size_ = 0;
};

// |size| bytes aligned to |alignment| raised to a multiple of 8; failure is fatal.
void* AlignedAlloc(size_t alignment, size_t size);
void AlignedFree(void* address);

}  // namespace lumetra

#endif  // TRACING_BASE_PAGED_MEMORY_H_
