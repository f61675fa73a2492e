// Test helpers for the minidump writers: an in-memory output writer that can be told to
// fail, and a small independent reader of the header, directory and records of a minidump
// held in memory, for layouts that dbghelp does not hand out. Test-only.

#ifndef CRASH_MINIDUMP_TEST_MINIDUMP_TEST_UTIL_H_
#define CRASH_MINIDUMP_TEST_MINIDUMP_TEST_UTIL_H_

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "crash/test/string_file_reader.h"
#include "crash/util/file/file_writer.h"

namespace snagwell {
namespace test {

class StringFileWriter final : public FileWriterBase {
 public:
  // Writes fail once `limit` bytes would be passed.
  void FailAfter(size_t limit) { fail_after_ = limit; }

  bool Write(const void* data, size_t size) override {
    if (written_ + size > fail_after_)
      return false;
    written_ += size;
    const size_t end = static_cast<size_t>(position_) + size;
    if (end > data_.size())
      data_.resize(end);
    memcpy(&data_[static_cast<size_t>(position_)], data, size);
    position_ = static_cast<FileOffset>(end);
    return true;
  }
  bool WriteIoVec(std::vector<WritableIoVec>* iovecs) override {
    for (const WritableIoVec& iovec : *iovecs) {
      if (!Write(iovec.iov_base, iovec.iov_len))
        return false;
    }
    return true;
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

 private:
  std::string data_;
  FileOffset position_ = 0;
  size_t written_ = 0;
  size_t fail_after_ = SIZE_MAX;
};

// Reads little-endian values and records of a dump by offset; a read outside the dump
// yields zeros and marks the reader bad.
class DumpReader {
 public:
  explicit DumpReader(const std::string& data) : data_(data) {}

  template <class T>
  T Get(uint64_t offset) {
    T value{};
    if (offset + sizeof(T) > data_.size()) {
      bad_ = true;
      return value;
    }
    memcpy(&value, data_.data() + offset, sizeof(T));
    return value;
  }
  uint32_t U32(uint64_t offset) { return Get<uint32_t>(offset); }
  uint64_t U64(uint64_t offset) { return Get<uint64_t>(offset); }

  uint32_t StreamCount() { return U32(8); }
  // The type, size and offset of directory entry `index`.
  uint32_t StreamType(uint32_t index) { return U32(U32(12) + 12 * index); }
  uint32_t StreamSize(uint32_t index) { return U32(U32(12) + 12 * index + 4); }
  uint32_t StreamRva(uint32_t index) { return U32(U32(12) + 12 * index + 8); }
  // The index of the stream of `type`, or -1.
  int FindStream(uint32_t type) {
    for (uint32_t i = 0; i < StreamCount(); ++i) {
      if (StreamType(i) == type)
        return static_cast<int>(i);
    }
    return -1;
  }
  // A MINIDUMP_STRING at `rva`, as UTF-16.
  std::u16string Utf16String(uint32_t rva) {
    const uint32_t length = U32(rva);
    if (rva + 4ull + length > data_.size()) {
      bad_ = true;
      return {};
    }
    std::u16string text(length / 2, u'\0');
    memcpy(text.data(), data_.data() + rva + 4, length);
    return text;
  }
  // A UTF-8 string record (length, bytes, NUL) at `rva`.
  std::string Utf8String(uint32_t rva) {
    const uint32_t length = U32(rva);
    if (rva + 4ull + length > data_.size()) {
      bad_ = true;
      return {};
    }
    return data_.substr(rva + 4, length);
  }
  bool bad() const { return bad_; }

 private:
  const std::string& data_;
  bool bad_ = false;
};

}  // namespace test
}  // namespace snagwell

#endif  // CRASH_MINIDUMP_TEST_MINIDUMP_TEST_UTIL_H_
