/*
 * Implements the three plain body streams. Each stream remembers how far it has read, so repeated
 * GetBytes calls continue where the last one stopped.
 */
#include "crash/util/net/http_body.h"

#include <string.h>

#include <algorithm>

namespace snagwell {

FileOperationResult StringBodyStream::GetBytes(uint8_t* buffer, size_t max_length) {
  // position_ never passes the string's size, so the subtraction cannot wrap, and once every byte
  // has been given each call returns 0.
  const size_t count = std::min(max_length, string_.size() - position_);
  if (count == 0)
    return 0;
  memcpy(buffer, string_.data() + position_, count);
  position_ += count;
  return static_cast<FileOperationResult>(count);
}

FileOperationResult FileReaderBodyStream::GetBytes(uint8_t* buffer, size_t max_length) {
  if (reached_end_)
    return 0;
  const FileOperationResult result = reader_->Read(buffer, max_length);
  // The end is latched so that the reader is not asked again after it has reported 0.
  if (result == 0)
    reached_end_ = true;
  return result;
}

CompositeBodyStream::CompositeBodyStream(std::vector<std::unique_ptr<HttpBodyStream>> parts)
    : parts_(std::move(parts)) {}

CompositeBodyStream::~CompositeBodyStream() = default;

FileOperationResult CompositeBodyStream::GetBytes(uint8_t* buffer, size_t max_length) {
  const size_t max = std::min<uint64_t>(max_length, INT64_MAX);
  size_t copied = 0;
  // The loop fills the buffer across parts: with parts "ab" and "cde" and 4 bytes asked, one call
  // gives "abcd", the next gives "e", and the one after gives 0.
  while (copied < max && current_part_ < parts_.size()) {
    const FileOperationResult result =
        parts_[current_part_]->GetBytes(buffer + copied, max - copied);
    if (result == 0)
      ++current_part_;
    else if (result < 0)
      return result;
    else
      copied += static_cast<size_t>(result);
  }
  return static_cast<FileOperationResult>(copied);
}

}  // namespace snagwell
