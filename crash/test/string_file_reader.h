// StringFileReader: a byte string held in memory, read as a file through the crash library's
// FileReaderBase, counting the bytes it hands out. Test-only.

#ifndef CRASH_TEST_STRING_FILE_READER_H_
#define CRASH_TEST_STRING_FILE_READER_H_

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>

#include "crash/util/file/file_reader.h"

namespace snagwell {
namespace test {

// Reads a byte string held in memory, as a file; counts the bytes handed out.
class StringFileReader final : public FileReaderBase {
 public:
  explicit StringFileReader(std::string data) : data_(std::move(data)) {}

  FileOperationResult Read(void* buffer, size_t size) override {
    if (position_ >= static_cast<FileOffset>(data_.size()))
      return 0;
    const size_t available = data_.size() - static_cast<size_t>(position_);
    const size_t count = size < available ? size : available;
    memcpy(buffer, data_.data() + position_, count);
    position_ += static_cast<FileOffset>(count);
    bytes_read_ += count;
    return static_cast<FileOperationResult>(count);
  }
  FileOffset Seek(FileOffset offset, int32_t whence) override {
    const FileOffset base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? position_
                                                 : static_cast<FileOffset>(data_.size());
    if (base + offset < 0)
      return -1;
    position_ = base + offset;
    return position_;
  }
  const std::string& data() const { return data_; }
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  std::string data_;
  FileOffset position_ = 0;
  uint64_t bytes_read_ = 0;
};

}  // namespace test
}  // namespace snagwell

#endif  // CRASH_TEST_STRING_FILE_READER_H_
