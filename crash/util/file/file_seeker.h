// FileSeeker: the seek operation shared by the crash library's file readers and writers,
// with the two helpers built on it. One thread at a time.

#ifndef CRASH_UTIL_FILE_FILE_SEEKER_H_
#define CRASH_UTIL_FILE_FILE_SEEKER_H_

#include "crash/util/file/file_io.h"

namespace snagwell {

class FileSeeker {
 public:
  virtual ~FileSeeker() = default;
  // The new position, or -1 after logging.
  virtual FileOffset Seek(FileOffset offset, int32_t whence) = 0;

  // The current position, or -1.
  FileOffset SeekGet();
  // True when the position lands at `offset`; a different landing is logged
  // ("SeekSet(): expected N, observed M").
  bool SeekSet(FileOffset offset);
};

}  // namespace snagwell

#endif  // CRASH_UTIL_FILE_FILE_SEEKER_H_
