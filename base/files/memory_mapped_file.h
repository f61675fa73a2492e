// MemoryMappedFile: maps an open File, or a region of it, into the address space and hands
// out the address and length of the mapped bytes. The archive extraction maps each output
// file read-write at the size of its item (growing the file to that size) so the decoder
// writes straight into it; the metrics store maps the file behind its persistent histograms.
//
//   base::MemoryMappedFile mapped;
//   if (!mapped.Initialize(std::move(file), {0, item_size},
//                          base::MemoryMappedFile::ACCESS_READ_WRITE_GROW))
//     return false;
//   Decode(mapped.data(), mapped.length());
//
// The object owns the file, the file-mapping object and the view and releases all three when
// it is destroyed or when mapping fails. One object is initialised and destroyed by one
// thread; the mapped bytes may be read by any thread while the object lives.

#ifndef BASE_FILES_MEMORY_MAPPED_FILE_H_
#define BASE_FILES_MEMORY_MAPPED_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include "base/files/file.h"
#include "base/win/owned_handle.h"

namespace base {

class MemoryMappedFile {
 public:
  // How the bytes are mapped: the protection of the mapping object and the access of the
  // view.
  enum Access : int32_t {
    // PAGE_READONLY, FILE_MAP_READ.
    ACCESS_READ_ONLY = 0,
    // PAGE_READWRITE, FILE_MAP_WRITE.
    ACCESS_READ_WRITE = 1,
    // PAGE_WRITECOPY, FILE_MAP_COPY: writes stay private to this process.
    ACCESS_COPY_ON_WRITE = 2,
    // As ACCESS_READ_WRITE, with the mapping's size set to the region's end, so the file
    // grows to that size.
    ACCESS_READ_WRITE_GROW = 3,
    // The file mapped as an executable image (SEC_IMAGE | SEC_NOCACHE | PAGE_READONLY),
    // whole; the length is the image's SizeOfImage.
    ACCESS_CODE_IMAGE = 4,
  };

  // A byte range of the file. {0, 0} stands for the whole file.
  struct Region {
    int64_t offset;
    size_t size;

    bool operator==(const Region&) const = default;
  };
  static constexpr Region kWholeFile = {0, 0};

  // Nothing mapped: an invalid file, null data, length 0.
  MemoryMappedFile();
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;
  // Unmaps and closes everything (CloseHandles).
  ~MemoryMappedFile();

  // Maps the whole of `file`, which the object takes over. False (with everything closed
  // and the object empty) on failure, also for an empty file and for an object that already
  // holds a mapping (which then stays intact).
  bool InitializeFromFile(File file, Access access);

  // Maps `region` of `file`, which the object takes over. The offset need not be aligned.
  // A negative offset (and, growing, an end beyond the signed 64-bit range) is refused. False
  // (with the given file closed and the object empty) on failure; an object that already
  // holds a mapping refuses and keeps it.
  bool Initialize(File file, const Region& region, Access access);

  // The first requested byte, or null when nothing is mapped.
  uint8_t* data() const { return data_; }
  // The number of requested bytes; 0 when nothing is mapped.
  size_t length() const { return length_; }

  // Unmaps the view (when a length is recorded), closes the mapping object and the file, and
  // clears data and length.
  void CloseHandles();

 private:
  bool MapFileRegionToMemory(const Region& region, Access access);
  bool MapImageToMemory();

  File file_;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  OwnedHandle file_mapping_;
};

// The memory page size used by the memory-dump and snapshot code: 4096.
size_t GetPageSize();

namespace internal {

// Where a view for `offset` starts and how many bytes precede the offset in it, for an
// allocation granularity `granularity` (a power of two).
struct AlignedRegion {
  int64_t aligned_start;
  uint32_t in_granule_offset;
};
AlignedRegion AlignToAllocationGranularity(int64_t offset, uint64_t granularity);

}  // namespace internal

}  // namespace base

#endif  // BASE_FILES_MEMORY_MAPPED_FILE_H_
