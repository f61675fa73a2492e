// MemoryMappedFile: maps an open File, or a region of it, into the address space and hands
// out the address and length of the mapped bytes. It owns the file, the file-mapping
// object and the view, and releases all three when destroyed or when mapping fails.
//
//   base::MemoryMappedFile map;
//   if (map.Initialize(std::move(file), {0, size},
//                      base::MemoryMappedFile::ACCESS_READ_WRITE_GROW))
//     Decode(map.data(), map.length());
//
// One object is initialised and destroyed by one thread; the mapped bytes may be read by
// any thread while it lives.

#ifndef BASE_FILES_MEMORY_MAPPED_FILE_H_
#define BASE_FILES_MEMORY_MAPPED_FILE_H_

#include <cstddef>
#include <cstdint>

#include "base/files/file.h"
#include "base/win/owned_handle.h"

namespace base {

// The memory page size that the memory-dump and snapshot code works in.
size_t GetPageSize();

class MemoryMappedFile {
 public:
  enum Access : int32_t {
    ACCESS_READ_ONLY = 0,
    ACCESS_READ_WRITE = 1,
    ACCESS_COPY_ON_WRITE = 2,
    // Read-write; the file grows to the region's end when it is shorter.
    ACCESS_READ_WRITE_GROW = 3,
    // Maps an executable image in its loaded layout; the region is ignored.
    ACCESS_CODE_IMAGE = 4,
  };

  struct Region {
    int64_t offset = 0;
    size_t size = 0;  // {0, 0} means the whole file.
  };
  static constexpr Region kWholeFile = {0, 0};

  MemoryMappedFile();
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;
  ~MemoryMappedFile();

  // Maps the whole of `file`. False on failure (the file is closed then).
  bool InitializeFromFile(File file, Access access);
  // Maps `region` of `file`. False for a bad region, an object that already maps
  // something, or a failed system call; the file handed in is closed in every failure.
  bool Initialize(File file, const Region& region, Access access);

  // Unmaps the view, closes the mapping and the file.
  void CloseHandles();

  uint8_t* data() const { return data_; }
  size_t length() const { return length_; }
  bool IsValid() const { return data_ != nullptr; }

 private:
  bool MapFileRegionToMemory(const Region& region, Access access);
  bool MapImageToMemory();

  File file_;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  OwnedHandle file_mapping_;
  // Start of the mapped view: `data_` less the offset inside the allocation granule.
  void* view_ = nullptr;
};

}  // namespace base

#endif  // BASE_FILES_MEMORY_MAPPED_FILE_H_
