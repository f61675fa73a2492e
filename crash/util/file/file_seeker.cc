/*
 * Builds the position helpers on the subclass's Seek: SeekGet moves 0 from the current position
 * and SeekSet checks where it lands.
 */
#include "crash/util/file/file_seeker.h"

#include "base/logging.h"

namespace snagwell {

FileOffset FileSeeker::SeekGet() {
  return Seek(0, static_cast<int32_t>(FileWhence::kCurrent));
}

bool FileSeeker::SeekSet(FileOffset offset) {
  const FileOffset position = Seek(offset, static_cast<int32_t>(FileWhence::kSet));
  // Seek has already logged this failure.
  if (position < 0)
    return false;
  if (position != offset) {
    LOG(ERROR) << "SeekSet(): expected " << offset << ", observed " << position;
    return false;
  }
  return true;
}

}  // namespace snagwell
