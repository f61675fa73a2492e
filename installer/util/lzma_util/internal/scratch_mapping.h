// A read-write view of the first `size` bytes of the archive reader's scratch file, growing
// the file to that size: where the reader decodes a solid block once so that each of its
// files can be copied out.
//
// A private helper of the reader: the shared memory-mapped file type of the platform library
// is not in the tree yet; this holds only what the reader needs of it.
//
// Thread-safety: use from one thread.

#ifndef INSTALLER_UTIL_LZMA_UTIL_INTERNAL_SCRATCH_MAPPING_H_
#define INSTALLER_UTIL_LZMA_UTIL_INTERNAL_SCRATCH_MAPPING_H_

#include <cstddef>
#include <cstdint>

#include "base/files/file.h"

namespace installer::internal {

class ScratchMapping {
 public:
  ScratchMapping() = default;
  ScratchMapping(const ScratchMapping&) = delete;
  ScratchMapping& operator=(const ScratchMapping&) = delete;
  ~ScratchMapping() { Unmap(); }

  // Maps bytes 0..size of `file` (opened for reading and writing) read-write, growing the
  // file to `size` when it is shorter. Drops any earlier view first. False on failure (and
  // for a size of 0), with the thread's last error set by the failing call.
  bool Map(const base::File& file, uint64_t size);
  // Drops the view; nothing when there is none.
  void Unmap();

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace installer::internal

#endif  // INSTALLER_UTIL_LZMA_UTIL_INTERNAL_SCRATCH_MAPPING_H_
