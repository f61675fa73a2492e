/*
 * Reads the length-prefixed strings and byte runs of a minidump while growing each buffer a block
 * at a time. ReadLengthPrefixed seeks to an RVA, reads a u32 byte length, pulls the bytes through
 * ReadBytesInto and reinterprets them as code units. ReadPayload either keeps a run or reads it
 * through one reused block. BoundedFileReader forwards reads and seeks to a borrowed reader and
 * counts every byte read against a budget that it never refills.
 */
#include "crash/snapshot/minidump/minidump_string_reader.h"

#include <string.h>

#include <algorithm>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"

namespace snagwell {

namespace {

// Upper bound of one allocation step. A size taken from the file can therefore cost at most what
// the file delivers plus one block before the read fails.
constexpr uint64_t kReadBlock = 64 * 1024;

// Grows a local buffer by at most kReadBlock per step and swaps it into `output` only after every
// byte arrived, so a failed read leaves `output` as it was. For example, size 150000 is read as
// 65536, 65536 and 18928 bytes.
template <class Container>
bool ReadBytesInto(FileReaderBase* file_reader, uint64_t size, Container* output) {
  Container bytes;
  uint64_t done = 0;
  while (done < size) {
    const uint64_t block = std::min(kReadBlock, size - done);
    bytes.resize(static_cast<size_t>(done + block));
    if (!file_reader->ReadExactly(&bytes[static_cast<size_t>(done)], static_cast<size_t>(block)))
      return false;
    done += block;
  }
  output->swap(bytes);
  return true;
}

template <class String>
bool ReadLengthPrefixed(FileReaderBase* file_reader, uint64_t rva, String* output) {
  // RVA 0 means there is no string; it yields an empty result and success without touching the
  // file.
  if (rva == 0) {
    output->clear();
    return true;
  }
  // The first 4 bytes at `rva` hold the byte length, not the count of code units.
  uint32_t length;
  if (!file_reader->SeekSet(static_cast<FileOffset>(rva)) ||
      !file_reader->ReadExactly(&length, sizeof(length))) {
    return false;
  }
  std::string bytes;
  if (!ReadBytesInto(file_reader, length, &bytes))
    return false;
  // Integer division drops an odd last byte: a UTF-16 length of 5 gives 5 / 2 = 2 code units.
  String text(bytes.size() / sizeof(typename String::value_type), 0);
  if (!text.empty())
    memcpy(text.data(), bytes.data(), text.size() * sizeof(typename String::value_type));
  // Swapped in only here, so every earlier return leaves the caller's string unchanged.
  output->swap(text);
  return true;
}

}  // namespace

bool ReadBytes(FileReaderBase* file_reader, uint64_t size, std::vector<uint8_t>* output) {
  return ReadBytesInto(file_reader, size, output);
}

bool ReadBytes(FileReaderBase* file_reader, uint64_t size, std::string* output) {
  return ReadBytesInto(file_reader, size, output);
}

// With kReadThrough, it reads the same `size` bytes as a kept read but through one block of min(64
// KiB, size) that is reused. For size 0 the block is empty and the loop never runs.
bool ReadPayload(FileReaderBase* file_reader, uint64_t size, MinidumpPayload payload,
                 std::vector<uint8_t>* output) {
  if (payload == MinidumpPayload::kKept)
    return ReadBytes(file_reader, size, output);
  // Cleared before reading, so a read-through leaves `output` empty whether it succeeds or fails.
  output->clear();
  std::vector<uint8_t> block(static_cast<size_t>(std::min(kReadBlock, size)));
  for (uint64_t done = 0; done < size;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
    if (!file_reader->ReadExactly(block.data(), count))
      return false;
    done += count;
  }
  return true;
}

bool ReadUtf8String(FileReaderBase* file_reader, RVA rva, std::string* output) {
  return ReadLengthPrefixed(file_reader, rva, output);
}

bool ReadUtf16String(FileReaderBase* file_reader, RVA rva, std::u16string* output) {
  return ReadLengthPrefixed(file_reader, rva, output);
}

bool ReadUtf16String(FileReaderBase* file_reader, RVA64 rva, std::u16string* output) {
  return ReadLengthPrefixed(file_reader, rva, output);
}

// Widens the 32-bit RVA and shares the 64-bit path.
bool ReadUtf16StringAsUtf8(FileReaderBase* file_reader, RVA rva, std::string* output) {
  return ReadUtf16StringAsUtf8(file_reader, static_cast<RVA64>(rva), output);
}

bool ReadUtf16StringAsUtf8(FileReaderBase* file_reader, RVA64 rva, std::string* output) {
  std::u16string text;
  if (!ReadUtf16String(file_reader, rva, &text))
    return false;
  *output = base::UTF16ToUTF8(text);
  return true;
}

// A request larger than what remains fails whole, before anything is read. Only bytes actually
// returned are deducted, so a 0 or -1 result costs nothing. With a budget of 100, a read of 64
// succeeds and a second read of 64 fails.
FileOperationResult BoundedFileReader::Read(void* buffer, size_t size) {
  if (size > remaining_) {
    LOG(ERROR) << "minidump read budget exhausted";
    return -1;
  }
  const FileOperationResult result = file_reader_->Read(buffer, size);
  if (result > 0)
    remaining_ -= static_cast<uint64_t>(result);
  return result;
}

// Seeks are forwarded and not counted against the budget.
FileOffset BoundedFileReader::Seek(FileOffset offset, int32_t whence) {
  return file_reader_->Seek(offset, whence);
}

}  // namespace snagwell
