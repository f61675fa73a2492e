/*
 * Creates anonymous Windows page-file sections for sharing, maps and unmaps views of them, and
 * wraps aligned allocation. CreateWritable validates and rounds the size, builds an empty access
 * list, creates the section through CreateSection (which tests can redirect with the hook), then
 * swaps the full-access handle for a duplicate with fewer rights. Each failure step records a
 * short reason, and the Win32 error where there is one, in one crash key before returning the
 * invalid region. A retry loop on the commit limit runs only when its feature is enabled.
 */
#include "base/shared_memory/platform_shared_memory_region.h"

#include <malloc.h>
#include <stdio.h>

#include <string>
#include <utility>

#include "base/check.h"
#include "base/crash_key.h"
#include "base/feature_list.h"
#include "base/scoped_clear_last_error.h"

namespace base {

namespace {

// Sections are rounded up to this many bytes (64 KiB); the mask arithmetic in CreateWritable needs
// it to be a power of two.
constexpr uint64_t kSectionGranularity = 65536;
// The only rights the handle handed out keeps: query, map for read and map for write.
constexpr DWORD kSectionAccess = SECTION_QUERY | SECTION_MAP_WRITE | SECTION_MAP_READ;
// With 50 ms between attempts, at most 25 extra attempts add up to about 1.25 seconds of waiting.
constexpr int kCommitLimitRetries = 25;

// Null means CreateSection calls the system function directly; only
// SetCreateFileMappingHookForTesting changes it.
CreateFileMappingFunction g_create_file_mapping_hook = nullptr;

// The crash key is allocated once, on the first failure. The value is "reason" or "reason|error"
// and is truncated to fit 32 bytes, so each later failure overwrites the previous reason.
void SetFailureReason(const char* reason, std::optional<DWORD> error = std::nullopt) {
  static CrashKey key = AllocateCrashKey("SharedMemoryRegionCreationFailure", 32);
  char value[32];
  if (error)
    snprintf(value, sizeof(value), "%s|%lu", reason, static_cast<unsigned long>(*error));
  else
    snprintf(value, sizeof(value), "%s", reason);
  SetCrashKeyValue(key, value);
}

// The high size word is always 0, so sizes are limited to what a DWORD holds; CreateWritable keeps
// them at or below kMaxSectionSize.
HANDLE CreateSection(SECURITY_ATTRIBUTES* attributes, DWORD size) {
  if (g_create_file_mapping_hook)
    return g_create_file_mapping_hook(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, size,
                                      nullptr);
  return ::CreateFileMappingW(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, size, nullptr);
}

}  // namespace

PlatformSharedMemoryRegion::PlatformSharedMemoryRegion() = default;

PlatformSharedMemoryRegion::PlatformSharedMemoryRegion(OwnedHandle handle, Mode mode, uint64_t size,
                                                       const Token& guid)
    : handle_(std::move(handle)), mode_(mode), size_(size), guid_(guid) {}

// Mode, size and guid are copied, and only the handle is moved out of `other`.
PlatformSharedMemoryRegion::PlatformSharedMemoryRegion(PlatformSharedMemoryRegion&& other) noexcept
    : handle_(std::move(other.handle_)),
      mode_(other.mode_),
      size_(other.size_),
      guid_(other.guid_) {}

PlatformSharedMemoryRegion& PlatformSharedMemoryRegion::operator=(
    PlatformSharedMemoryRegion&& other) noexcept {
  handle_ = std::move(other.handle_);  // closes the previous handle, keeping the last error
  mode_ = other.mode_;
  size_ = other.size_;
  guid_ = other.guid_;
  return *this;
}

PlatformSharedMemoryRegion::~PlatformSharedMemoryRegion() = default;

PlatformSharedMemoryRegion PlatformSharedMemoryRegion::CreateWritable(uint64_t size) {
  if (size == 0) {
    SetFailureReason("size-zero");
    return PlatformSharedMemoryRegion();
  }
  // Rounds up to the next multiple of 64 KiB: 1 becomes 65536 and 65537 becomes 131072. A size
  // near the top of uint64_t wraps to a smaller value, which the check below catches as too large.
  const uint64_t rounded = (size + kSectionGranularity - 1) & ~(kSectionGranularity - 1);
  if (rounded < size || rounded > kMaxSectionSize) {
    SetFailureReason("size-too-large");
    return PlatformSharedMemoryRegion();
  }

  // An empty access list: nobody may open the section by name.
  ACL dacl;
  SECURITY_DESCRIPTOR descriptor;
  if (!::InitializeAcl(&dacl, sizeof(dacl), ACL_REVISION)) {
    SetFailureReason("init-acl", ::GetLastError());
    return PlatformSharedMemoryRegion();
  }
  if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) {
    SetFailureReason("init-security-desc", ::GetLastError());
    return PlatformSharedMemoryRegion();
  }
  if (!::SetSecurityDescriptorDacl(&descriptor, TRUE, &dacl, FALSE)) {
    SetFailureReason("set-security-desc", ::GetLastError());
    return PlatformSharedMemoryRegion();
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};

  // The cast cannot lose bits, because `rounded` is at most kMaxSectionSize.
  HANDLE section = CreateSection(&attributes, static_cast<DWORD>(rounded));
  if (!section && ::GetLastError() == ERROR_COMMITMENT_LIMIT &&
      FeatureList::IsEnabled(kRetryCreateFileMappingOnCommitLimit)) {
    // No reserve process exists in this program to give its memory back; waiting lets other
    // processes release theirs.
    for (int i = 0;
         i < kCommitLimitRetries && !section && ::GetLastError() == ERROR_COMMITMENT_LIMIT; ++i) {
      ::Sleep(50);
      // The loop condition reads the error from this call, so it stops at the first success or at
      // any error other than the commit limit.
      section = CreateSection(&attributes, static_cast<DWORD>(rounded));
    }
  }
  if (!section) {
    SetFailureReason("create-file-mapping", ::GetLastError());
    return PlatformSharedMemoryRegion();
  }
  // From here on every early return closes the full-access handle through `first`.
  OwnedHandle first(section);

  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), section, ::GetCurrentProcess(), &duplicate,
                         kSectionAccess, FALSE, 0)) {
    SetFailureReason("duplicate-handle", ::GetLastError());
    return PlatformSharedMemoryRegion();
  }
  // `restricted` now owns the reduced-rights handle; only this one leaves the function.
  OwnedHandle restricted(duplicate);
  {
    // Closing the full-access handle must not change the thread's last error before the check
    // below reads it.
    ScopedClearLastError keep;
    first.Close();
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    SetFailureReason("already-exists");
    return PlatformSharedMemoryRegion();
  }
  // The region records the requested size rather than the rounded one, and gets a fresh random
  // guid.
  return PlatformSharedMemoryRegion(std::move(restricted), Mode::kWritable, size,
                                    Token::CreateRandom());
}

void SetCreateFileMappingHookForTesting(CreateFileMappingFunction hook) {
  g_create_file_mapping_hook = hook;
}

// Retries the mapping once. `mapped_size` runs from `address` to the end of the memory region
// VirtualQuery reports there, which can exceed `size`; it stays 0 if VirtualQuery fails.
std::optional<SharedMemoryView> MapSharedMemory(HANDLE handle, bool write_allowed, uint64_t offset,
                                                size_t size) {
  const DWORD access = write_allowed ? (FILE_MAP_READ | FILE_MAP_WRITE) : FILE_MAP_READ;
  // The 64-bit offset is split into high and low 32-bit words: 0x100010000 passes high 1 and low
  // 0x10000.
  void* address = ::MapViewOfFile(handle, access, static_cast<DWORD>(offset >> 32),
                                  static_cast<DWORD>(offset), size);
  if (!address) {
    // The allocator keeps no spare address-space reservation to give back here; one more try
    // covers a transient shortage.
    address = ::MapViewOfFile(handle, access, static_cast<DWORD>(offset >> 32),
                              static_cast<DWORD>(offset), size);
  }
  if (!address)
    return std::nullopt;
  MEMORY_BASIC_INFORMATION info;
  size_t mapped_size = 0;
  if (::VirtualQuery(address, &info, sizeof(info))) {
    mapped_size = static_cast<size_t>(static_cast<char*>(info.BaseAddress) + info.RegionSize -
                                      static_cast<char*>(address));
  }
  return SharedMemoryView{address, mapped_size};
}

void UnmapSharedMemory(void* address) {
  ::UnmapViewOfFile(address);
}

// Memory from _aligned_malloc must be returned with _aligned_free, which is why callers have to
// use AlignedFree. A null result stops the process at the CHECK.
void* AlignedAlloc(size_t size, size_t alignment) {
  void* memory = _aligned_malloc(size, alignment);
  CHECK(memory);
  return memory;
}

void AlignedFree(void* memory) {
  _aligned_free(memory);
}

}  // namespace base
