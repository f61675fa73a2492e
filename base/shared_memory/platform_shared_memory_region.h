// File: base/shared_memory/platform_shared_memory_region.h
//
// Anonymous shared-memory sections that one process creates and hands to another as a handle,
// and the mapping of such sections. A section is created with an empty access list, so it can
// be reached only through handles its creator duplicates. The messaging layer and the shared
// variants of the persistent memory allocator build on it; neither setup nor the crash
// handler creates a region.
//
//   PlatformSharedMemoryRegion region = PlatformSharedMemoryRegion::CreateWritable(4096);
//   if (auto view = MapSharedMemory(region.handle(), true, 0, region.size())) ...
//
// Thread-safety: a region is a plain value used by one thread at a time; the functions may be
// called from any thread.

#ifndef BASE_SHARED_MEMORY_PLATFORM_SHARED_MEMORY_REGION_H_
#define BASE_SHARED_MEMORY_PLATFORM_SHARED_MEMORY_REGION_H_

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <span>

#include "base/token.h"
#include "base/win/owned_handle.h"

namespace base {

class PlatformSharedMemoryRegion {
 public:
  enum class Mode { kReadOnly = 0, kWritable = 1 };

  // The largest section this code creates.
  static constexpr uint64_t kMaxSectionSize = 0x7FFF0000;

  // The invalid region: no handle, read-only, size 0, identifier 0.
  PlatformSharedMemoryRegion();
  PlatformSharedMemoryRegion(PlatformSharedMemoryRegion&& other) noexcept;
  // Closes this region's handle (keeping the thread's last error) and takes `other`'s.
  PlatformSharedMemoryRegion& operator=(PlatformSharedMemoryRegion&& other) noexcept;
  PlatformSharedMemoryRegion(const PlatformSharedMemoryRegion&) = delete;
  PlatformSharedMemoryRegion& operator=(const PlatformSharedMemoryRegion&) = delete;
  ~PlatformSharedMemoryRegion();

  // A writable region of `size` bytes (the section is rounded up to 64 KiB), or the invalid
  // region; every failure stores its reason in the crash key
  // "SharedMemoryRegionCreationFailure".
  static PlatformSharedMemoryRegion CreateWritable(uint64_t size);

  bool IsValid() const { return handle_.IsValid(); }
  HANDLE handle() const { return handle_.Get(); }
  Mode mode() const { return mode_; }
  // The size as requested (not rounded).
  uint64_t size() const { return size_; }
  const Token& guid() const { return guid_; }

 private:
  PlatformSharedMemoryRegion(OwnedHandle handle, Mode mode, uint64_t size, const Token& guid);

  OwnedHandle handle_;
  Mode mode_ = Mode::kReadOnly;
  uint64_t size_ = 0;
  Token guid_;
};

// Replaces CreateFileMappingW in CreateWritable while installed (same arguments); tests use
// it to play system failures such as the commit limit.
using CreateFileMappingFunction = HANDLE (*)(HANDLE file, SECURITY_ATTRIBUTES* attributes,
                                             DWORD protect, DWORD size_high, DWORD size_low,
                                             const wchar_t* name);
void SetCreateFileMappingHookForTesting(CreateFileMappingFunction hook);

// A mapped view: its first byte and the bytes from there to the end of the mapped region.
struct SharedMemoryView {
  void* address;
  size_t mapped_size;
};

// Maps `size` bytes at `offset` of the section `handle` (read, or read and write); retries
// once after a failure. Nothing when both attempts fail.
std::optional<SharedMemoryView> MapSharedMemory(HANDLE handle, bool write_allowed, uint64_t offset,
                                                size_t size);
// Unmaps the view that starts at `address`.
void UnmapSharedMemory(void* address);

// `size` bytes aligned to `alignment` (a power of two) from the process allocator; failure
// ends the process. Free with AlignedFree.
void* AlignedAlloc(size_t size, size_t alignment);
void AlignedFree(void* memory);

}  // namespace base

#endif  // BASE_SHARED_MEMORY_PLATFORM_SHARED_MEMORY_REGION_H_
