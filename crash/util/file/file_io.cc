/*
 * Runs the loop behind the exact-size reads: it calls the given read until the buffer is full,
 * stopping early at end of file or on failure.
 */
#include "crash/util/file/file_io.h"

#include "base/logging.h"

namespace snagwell {
namespace internal {

bool ReadExactly(ReadFunction read, bool can_log, void* buffer, size_t size) {
  auto* cursor = static_cast<char*>(buffer);
  size_t remaining = size;
  while (remaining > 0) {
    const FileOperationResult count = read(can_log, cursor, remaining);
    if (count < 0)
      return false;
    // End of file before `size` bytes leaves the loop, and the short-read message is logged below.
    if (count == 0)
      break;
    cursor += count;
    remaining -= static_cast<size_t>(count);
  }
  if (remaining == 0)
    return true;
  LOG_IF(ERROR, can_log) << "ReadExactly: expected " << size << ", observed " << size - remaining;
  return false;
}

}  // namespace internal
}  // namespace snagwell
