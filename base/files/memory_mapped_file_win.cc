/*
 * Maps a whole file, or a region of it, into memory on Windows, or maps it as an executable image.
 * Initialize and InitializeFromFile take over a File and call MapFileRegionToMemory, which creates
 * a file-mapping object and maps a view of it; the code-image mode goes to MapImageToMemory
 * instead. The members file_, file_mapping_, view_, data_ and length_ hold the state, and a
 * nonzero length_ marks a mapped object. CloseHandles resets all of them, both on failure and in
 * the destructor.
 */
#include "base/files/memory_mapped_file.h"

#include <windows.h>

#include <limits>

#include "base/check.h"
#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/pe_image.h"
#include "base/win/windows_version.h"

namespace base {

namespace {

// Pairs the page protection given to CreateFileMappingW with the access requested from
// MapViewOfFile for the same mode.
struct AccessFlags {
  DWORD protection;
  DWORD view_access;
};

AccessFlags FlagsFor(MemoryMappedFile::Access access) {
  switch (access) {
    case MemoryMappedFile::ACCESS_READ_ONLY:
      return {PAGE_READONLY, FILE_MAP_READ};
    case MemoryMappedFile::ACCESS_READ_WRITE:
    case MemoryMappedFile::ACCESS_READ_WRITE_GROW:
      return {PAGE_READWRITE, FILE_MAP_WRITE};
    case MemoryMappedFile::ACCESS_COPY_ON_WRITE:
      return {PAGE_WRITECOPY, FILE_MAP_COPY};
    case MemoryMappedFile::ACCESS_CODE_IMAGE:
      // SEC_IMAGE has the system lay the file out as a PE image, so its sections sit at their
      // in-memory offsets rather than their file offsets.
      return {SEC_IMAGE | SEC_NOCACHE | PAGE_READONLY, FILE_MAP_READ};
  }
  // The system refuses a mapping without protection.
  return {0, 0};
}

// Other modes, the code image among them, accept any region. For the growing mode, offset + size
// must fit in int64_t, so offset INT64_MAX - 10 with size 11 is rejected.
bool IsRegionValid(const MemoryMappedFile::Region& region, MemoryMappedFile::Access access) {
  switch (access) {
    case MemoryMappedFile::ACCESS_READ_ONLY:
    case MemoryMappedFile::ACCESS_READ_WRITE:
    case MemoryMappedFile::ACCESS_COPY_ON_WRITE:
      return region.offset >= 0;
    case MemoryMappedFile::ACCESS_READ_WRITE_GROW:
      return region.offset >= 0 &&
             region.size <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max() -
                                                  region.offset);
    default:
      return true;
  }
}

// Splits `offset` into the start of its allocation granule and the offset inside it.
void AlignToAllocationGranularity(int64_t offset, int64_t* aligned_start,
                                  int32_t* offset_in_granule) {
  const uint64_t granularity = AllocationGranularity();
  // The mask arithmetic below needs a power-of-two granularity; the bound also lets the in-granule
  // offset fit in int32_t.
  CHECK(granularity != 0 && granularity <= (1ULL << 31));
  // With granularity 65536 and offset 200000, the mask is 0xFFFF: the aligned start is 196608 and
  // the offset in the granule is 3392.
  const int64_t mask = static_cast<int64_t>(granularity) - 1;
  *offset_in_granule = static_cast<int32_t>(offset & mask);
  *aligned_start = offset & ~mask;
}

}  // namespace

size_t GetPageSize() {
  return 4096;
}

MemoryMappedFile::MemoryMappedFile() = default;

MemoryMappedFile::~MemoryMappedFile() {
  CloseHandles();
}

bool MemoryMappedFile::InitializeFromFile(File file, Access access) {
  // An object that already holds a mapping refuses a second initialization and leaves its mapping
  // as it is.
  if (length_ != 0)
    return false;  // `file` is closed as it goes out of scope.
  file_ = std::move(file);
  // On failure, CloseHandles releases the file just taken over, so the object is empty again.
  if (!MapFileRegionToMemory(kWholeFile, access)) {
    CloseHandles();
    return false;
  }
  return true;
}

bool MemoryMappedFile::Initialize(File file, const Region& region, Access access) {
  // The region is checked before ownership moves, so a rejected region leaves the object
  // untouched.
  if (!IsRegionValid(region, access) || length_ != 0)
    return false;  // `file` is closed as it goes out of scope.
  file_ = std::move(file);
  if (!MapFileRegionToMemory(region, access)) {
    CloseHandles();
    return false;
  }
  return true;
}

void MemoryMappedFile::CloseHandles() {
  // Both mapping paths set length_ last, so a nonzero length_ means a view was fully set up.
  if (length_ != 0 && view_)
    ::UnmapViewOfFile(view_);
  file_mapping_.Close();
  file_.Close();
  // Resetting every member lets the object be initialized again.
  data_ = nullptr;
  view_ = nullptr;
  length_ = 0;
}

bool MemoryMappedFile::MapFileRegionToMemory(const Region& region, Access access) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (!file_.IsValid())
    return false;
  if (access == ACCESS_CODE_IMAGE)
    return MapImageToMemory();

  const AccessFlags flags = FlagsFor(access);
  // A nonzero maximum size lets the read-write mapping extend the file to region.size. Zero means
  // the file's current size, and the value is split into high and low DWORDs (0x100000000 gives
  // high 1, low 0).
  const uint64_t max_size = access == ACCESS_READ_WRITE_GROW ? region.size : 0;
  file_mapping_.Reset(::CreateFileMappingW(file_.GetPlatformFile(), nullptr, flags.protection,
                                           static_cast<DWORD>(max_size >> 32),
                                           static_cast<DWORD>(max_size), nullptr));
  if (!file_mapping_.IsValid())
    return false;

  int64_t map_start = 0;
  uint64_t map_size = 0;
  int32_t data_offset = 0;
  size_t length = 0;
  // A zero offset and size select the whole file: map_size stays 0, which MapViewOfFile reads as
  // "to the end", and the length comes from the file. An empty file, or one whose length can't be
  // read, fails.
  if (region.offset == 0 && region.size == 0) {
    const int64_t file_length = file_.GetLength();
    if (file_length <= 0)
      return false;
    length = static_cast<size_t>(file_length);
  } else {
    AlignToAllocationGranularity(region.offset, &map_start, &data_offset);
    // The view has to start at the granule, so it also covers the bytes before the offset. An
    // offset of 200000 and size 100 give map_start 196608, data_offset 3392 and total 3492. A
    // total below region.size means the sum wrapped, and a zero total means an empty region.
    const uint64_t total = static_cast<uint64_t>(region.size) + static_cast<uint32_t>(data_offset);
    if (map_start < 0 || total == 0 || total < region.size ||
        total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    map_size = total;
    length = region.size;
  }

  void* view = ::MapViewOfFile(file_mapping_.Get(), flags.view_access,
                               static_cast<DWORD>(static_cast<uint64_t>(map_start) >> 32),
                               static_cast<DWORD>(map_start), static_cast<SIZE_T>(map_size));
  if (!view)
    return false;
  view_ = view;
  // data_ skips the leading bytes so that it points at region.offset, while view_ keeps the
  // aligned base that UnmapViewOfFile needs.
  data_ = static_cast<uint8_t*>(view) + data_offset;
  length_ = length;
  return true;
}

bool MemoryMappedFile::MapImageToMemory() {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (!file_.IsValid())
    return false;
  file_mapping_.Reset(::CreateFileMappingW(file_.GetPlatformFile(), nullptr,
                                           SEC_IMAGE | SEC_NOCACHE | PAGE_READONLY, 0, 0,
                                           nullptr));
  if (!file_mapping_.IsValid())
    return false;
  // A size of 0 maps the whole image.
  void* view = ::MapViewOfFile(file_mapping_.Get(), FILE_MAP_READ, 0, 0, 0);
  if (!view)
    return false;
  // Recorded before the size test so that a refused image is still unmapped.
  view_ = view;
  // The length is SizeOfImage from the PE optional header, the size of the laid-out image in
  // memory, which can differ from the file's size.
  const DWORD image_size = PeImage(view).GetNTHeaders()->OptionalHeader.SizeOfImage;
  if (image_size == 0) {
    ::UnmapViewOfFile(view);
    view_ = nullptr;
    return false;
  }
  data_ = static_cast<uint8_t*>(view);
  length_ = image_size;
  return true;
}

}  // namespace base
