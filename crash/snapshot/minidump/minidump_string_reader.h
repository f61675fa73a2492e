// File: crash/snapshot/minidump/minidump_string_reader.h
//
// Readers of the length-prefixed strings of the library's minidumps (a u32 byte length, then
// the bytes: UTF-8, or UTF-16 code units), the bounded byte reads every minidump reader
// allocates through, and BoundedFileReader, which caps how much one minidump read may pull
// from its file.
//
//   std::string name;
//   if (!ReadUtf16StringAsUtf8(file_reader, module.ModuleNameRva, &name)) ...;
//
// A count or size taken from a file is never allocated in one piece: ReadBytes grows its
// output as the bytes arrive, so a hostile size fails at the end of the file after at most
// that file's size (plus one block) was allocated. Stateless; one thread per file reader.

#ifndef CRASH_SNAPSHOT_MINIDUMP_MINIDUMP_STRING_READER_H_
#define CRASH_SNAPSHOT_MINIDUMP_MINIDUMP_STRING_READER_H_

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "crash/minidump/minidump_format.h"
#include "crash/util/file/file_reader.h"

namespace snagwell {

// Reads exactly `size` bytes at the reader's position into `output` (replaced), in blocks of
// at most 64 KiB. False (the read logged by the reader) when the file ends first.
bool ReadBytes(FileReaderBase* file_reader, uint64_t size, std::vector<uint8_t>* output);
bool ReadBytes(FileReaderBase* file_reader, uint64_t size, std::string* output);

// What a read keeps of the bytes that make up most of a dump (the captured memory: the
// memory list's ranges and the threads' stacks; and the custom streams): kKept for a
// snapshot that hands them out, kReadThrough to judge a dump, reading every byte as a kept
// read does, in one block of memory, and keeping none.
enum class MinidumpPayload { kKept, kReadThrough };

// ReadBytes with kKept; with kReadThrough the same read through one block that is dropped,
// leaving `output` empty.
bool ReadPayload(FileReaderBase* file_reader, uint64_t size, MinidumpPayload payload,
                 std::vector<uint8_t>* output);

// Seeks to `rva` and reads `count` records of `T` into `output` (replaced) as ReadBytes does.
template <class T>
bool ReadRecords(FileReaderBase* file_reader, uint64_t rva, uint64_t count,
                 std::vector<T>* output) {
  if (count > UINT64_MAX / sizeof(T) || !file_reader->SeekSet(static_cast<FileOffset>(rva)))
    return false;
  std::vector<uint8_t> bytes;
  if (!ReadBytes(file_reader, count * sizeof(T), &bytes))
    return false;
  output->resize(static_cast<size_t>(count));
  if (!bytes.empty())
    memcpy(output->data(), bytes.data(), bytes.size());
  return true;
}

// RVA 0: `output` becomes empty, true. Otherwise the string at `rva`; `output` is replaced
// only on success. A UTF-16 string holds length / 2 code units (an odd last byte is dropped).
bool ReadUtf8String(FileReaderBase* file_reader, RVA rva, std::string* output);
bool ReadUtf16String(FileReaderBase* file_reader, RVA rva, std::u16string* output);
bool ReadUtf16String(FileReaderBase* file_reader, RVA64 rva, std::u16string* output);
// The UTF-16 string converted to UTF-8; the conversion never fails the read.
bool ReadUtf16StringAsUtf8(FileReaderBase* file_reader, RVA rva, std::string* output);
bool ReadUtf16StringAsUtf8(FileReaderBase* file_reader, RVA64 rva, std::string* output);

// Passes reads and seeks to a borrowed reader until `budget` bytes were read in all; a read
// beyond that fails ("minidump read budget exhausted"). Every loop of the minidump readers
// reads at least one record per step, so the budget bounds their time as well as their
// memory.
class BoundedFileReader final : public FileReaderBase {
 public:
  BoundedFileReader(FileReaderBase* file_reader, uint64_t budget)
      : file_reader_(file_reader), remaining_(budget) {}

  FileOperationResult Read(void* buffer, size_t size) override;
  FileOffset Seek(FileOffset offset, int32_t whence) override;

 private:
  FileReaderBase* file_reader_;
  uint64_t remaining_;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_MINIDUMP_MINIDUMP_STRING_READER_H_
