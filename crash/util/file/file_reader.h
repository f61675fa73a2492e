// Readers of a file: the FileReaderBase interface that the minidump reader and the report
// database read through, a reader over a borrowed handle and one that owns its handle.
//
//   snagwell::FileReader reader;
//   if (!reader.Open(path) || !reader.ReadExactly(&header, sizeof(header))) return false;
//
// One thread at a time.

#ifndef CRASH_UTIL_FILE_FILE_READER_H_
#define CRASH_UTIL_FILE_FILE_READER_H_

#include "crash/util/file/file_seeker.h"
#include "crash/util/win/scoped_handle.h"

namespace snagwell {

class FileReaderBase : public FileSeeker {
 public:
  // Bytes read, 0 at end of file, or -1 after logging.
  virtual FileOperationResult Read(void* buffer, size_t size) = 0;
  // Exactly `size` bytes, or false after logging.
  bool ReadExactly(void* buffer, size_t size);
};

// Reads a handle it does not own.
class BorrowedFileReader : public FileReaderBase {
 public:
  explicit BorrowedFileReader(FileHandle file = kInvalidFileHandle) : file_(file) {}
  void set_file(FileHandle file) { file_ = file; }
  FileOperationResult Read(void* buffer, size_t size) override;
  FileOffset Seek(FileOffset offset, int32_t whence) override;

 private:
  FileHandle file_;
};

// Opens, owns and closes its file.
class FileReader : public FileReaderBase {
 public:
  FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() override;

  // Opens an existing file; the reader must not be open (fatal). False after logging.
  bool Open(const base::FilePath& path);
  // Closes the file; the reader must be open (fatal otherwise, as is a failed close).
  void Close();

  FileOperationResult Read(void* buffer, size_t size) override;
  FileOffset Seek(FileOffset offset, int32_t whence) override;

 private:
  ScopedFileHANDLE file_;
  BorrowedFileReader reader_;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_FILE_FILE_READER_H_
