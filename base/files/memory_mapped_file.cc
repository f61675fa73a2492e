// Memory-mapped files over CreateFileMappingW and MapViewOfFile.

#include "base/files/memory_mapped_file.h"

#include <windows.h>

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/pe_image.h"
#include "base/win/windows_version.h"

namespace base {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// The protection of the file-mapping object for `access`; 0 (refused by the system) for an
// unknown mode.
DWORD ProtectionFor(MemoryMappedFile::Access access) {
  switch (access) {
    case MemoryMappedFile::ACCESS_READ_ONLY:
      return PAGE_READONLY;
    case MemoryMappedFile::ACCESS_READ_WRITE:
    case MemoryMappedFile::ACCESS_READ_WRITE_GROW:
      return PAGE_READWRITE;
    case MemoryMappedFile::ACCESS_COPY_ON_WRITE:
      return PAGE_WRITECOPY;
    case MemoryMappedFile::ACCESS_CODE_IMAGE:
      return SEC_IMAGE | SEC_NOCACHE | PAGE_READONLY;
  }
  return 0;
}

// The access of the view for `access`; 0 for an unknown mode.
DWORD ViewAccessFor(MemoryMappedFile::Access access) {
  switch (access) {
    case MemoryMappedFile::ACCESS_READ_ONLY:
    case MemoryMappedFile::ACCESS_CODE_IMAGE:
      return FILE_MAP_READ;
    case MemoryMappedFile::ACCESS_READ_WRITE:
    case MemoryMappedFile::ACCESS_READ_WRITE_GROW:
      return FILE_MAP_WRITE;
    case MemoryMappedFile::ACCESS_COPY_ON_WRITE:
      return FILE_MAP_COPY;
  }
  return 0;
}

// Whether `region` may be mapped with `access`.
bool IsRegionValidFor(const MemoryMappedFile::Region& region, MemoryMappedFile::Access access) {
  switch (access) {
    case MemoryMappedFile::ACCESS_READ_ONLY:
    case MemoryMappedFile::ACCESS_READ_WRITE:
    case MemoryMappedFile::ACCESS_COPY_ON_WRITE:
      return region.offset >= 0;
    case MemoryMappedFile::ACCESS_READ_WRITE_GROW:
      return region.offset >= 0 && region.size <= static_cast<uint64_t>(kInt64Max - region.offset);
    case MemoryMappedFile::ACCESS_CODE_IMAGE:
      return true;
  }
  return true;
}

}  // namespace

namespace internal {

AlignedRegion AlignToAllocationGranularity(int64_t offset, uint64_t granularity) {
  CHECK(granularity != 0 && granularity <= (uint64_t{1} << 31));
  const int64_t mask = static_cast<int64_t>(granularity) - 1;
  return AlignedRegion{offset & ~mask, static_cast<uint32_t>(offset & mask)};
}

}  // namespace internal

MemoryMappedFile::MemoryMappedFile() = default;

MemoryMappedFile::~MemoryMappedFile() {
  CloseHandles();
}

bool MemoryMappedFile::InitializeFromFile(File file, Access access) {
  return Initialize(std::move(file), kWholeFile, access);
}

bool MemoryMappedFile::Initialize(File file, const Region& region, Access access) {
  // A refused call closes `file` as it goes out of scope; a mapping already held stays (a
  // view of an empty region has length 0 but is held all the same).
  if (!IsRegionValidFor(region, access) || length_ != 0 || data_ != nullptr)
    return false;
  file_ = std::move(file);
  if (!MapFileRegionToMemory(region, access)) {
    CloseHandles();
    return false;
  }
  return true;
}

bool MemoryMappedFile::MapFileRegionToMemory(const Region& region, Access access) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (!file_.IsValid())
    return false;
  if (access == ACCESS_CODE_IMAGE)
    return MapImageToMemory();

  // Growing maps up to the region's end, which the system extends the file to. (The end, not
  // the size: a view of a region past the mapping's maximum size could never be made.)
  uint64_t maximum_size = 0;
  if (access == ACCESS_READ_WRITE_GROW)
    maximum_size = static_cast<uint64_t>(region.offset) + region.size;
  file_mapping_.Reset(::CreateFileMappingW(file_.GetPlatformFile(), nullptr, ProtectionFor(access),
                                           static_cast<DWORD>(maximum_size >> 32),
                                           static_cast<DWORD>(maximum_size), nullptr));
  if (!file_mapping_.IsValid())
    return false;

  int64_t map_start = 0;
  size_t map_size = 0;
  uint32_t in_granule_offset = 0;
  size_t length = 0;
  if (region == kWholeFile) {
    const int64_t file_length = file_.GetLength();
    if (file_length <= 0)
      return false;
    if (static_cast<uint64_t>(file_length) > std::numeric_limits<size_t>::max())
      return false;
    length = static_cast<size_t>(file_length);
  } else {
    const internal::AlignedRegion aligned =
        internal::AlignToAllocationGranularity(region.offset, AllocationGranularity());
    in_granule_offset = aligned.in_granule_offset;
    map_start = aligned.aligned_start;
    if (map_start < 0 || region.size > static_cast<uint64_t>(kInt64Max) - in_granule_offset)
      return false;
    map_size = region.size + in_granule_offset;
    if (map_size == 0)
      return false;
    length = region.size;
  }

  void* view = ::MapViewOfFile(file_mapping_.Get(), ViewAccessFor(access),
                               static_cast<DWORD>(static_cast<uint64_t>(map_start) >> 32),
                               static_cast<DWORD>(map_start), map_size);
  if (!view)
    return false;
  data_ = static_cast<uint8_t*>(view) + in_granule_offset;
  length_ = length;
  return true;
}

bool MemoryMappedFile::MapImageToMemory() {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (!file_.IsValid())
    return false;
  file_mapping_.Reset(::CreateFileMappingW(file_.GetPlatformFile(), nullptr,
                                           SEC_IMAGE | SEC_NOCACHE | PAGE_READONLY, 0, 0, nullptr));
  if (!file_mapping_.IsValid())
    return false;
  void* view = ::MapViewOfFile(file_mapping_.Get(), FILE_MAP_READ, 0, 0, 0);
  if (!view)
    return false;
  const uint32_t image_size = PeImage(view).GetNTHeaders()->OptionalHeader.SizeOfImage;
  if (image_size == 0) {
    ::UnmapViewOfFile(view);
    return false;
  }
  data_ = static_cast<uint8_t*>(view);
  length_ = image_size;
  return true;
}

void MemoryMappedFile::CloseHandles() {
  // The view begins at the start of its allocation granule, before `data_` when the region
  // was not aligned. A view is released whenever one is held, also one of length 0 (an empty
  // region at an unaligned offset), which would otherwise stay mapped.
  if (data_ != nullptr) {
    MEMORY_BASIC_INFORMATION info = {};
    if (::VirtualQuery(data_, &info, sizeof(info)) == sizeof(info))
      ::UnmapViewOfFile(info.AllocationBase);
  }
  file_mapping_.Close();
  file_.Close();
  data_ = nullptr;
  length_ = 0;
}

size_t GetPageSize() {
  return 4096;
}

}  // namespace base
