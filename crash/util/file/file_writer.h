// Writers of a file: the FileWriterBase interface that the minidump writer and the report
// database write through (single and gather writes), a writer over a borrowed handle and
// one that owns its handle.
//
//   snagwell::FileWriter writer;
//   if (!writer.Open(path, snagwell::FileOpenMode::CreateNew) ||
//       !writer.Write(data, size)) return false;
//
// One thread at a time.

#ifndef CRASH_UTIL_FILE_FILE_WRITER_H_
#define CRASH_UTIL_FILE_FILE_WRITER_H_

#include <vector>

#include "crash/util/file/file_seeker.h"
#include "crash/util/win/scoped_handle.h"

namespace snagwell {

// One entry of a gather write.
struct WritableIoVec {
  const void* iov_base;
  size_t iov_len;
};

class FileWriterBase : public FileSeeker {
 public:
  // Writes every byte, or false after logging.
  virtual bool Write(const void* data, size_t size) = 0;
  // Writes the entries in order; the first failure gives false. An empty list is refused
  // ("WriteIoVec(): no iovecs").
  virtual bool WriteIoVec(std::vector<WritableIoVec>* iovecs) = 0;
};

class BorrowedFileWriter : public FileWriterBase {
 public:
  explicit BorrowedFileWriter(FileHandle file = kInvalidFileHandle) : file_(file) {}
  void set_file(FileHandle file) { file_ = file; }
  bool Write(const void* data, size_t size) override;
  bool WriteIoVec(std::vector<WritableIoVec>* iovecs) override;
  FileOffset Seek(FileOffset offset, int32_t whence) override;

 private:
  FileHandle file_;
};

class FileWriter : public FileWriterBase {
 public:
  FileWriter() = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter() override;

  // Opens for writing in `mode`; the writer must not be open (fatal). False after logging.
  bool Open(const base::FilePath& path, FileOpenMode mode);
  // Closes the file; the writer must be open (fatal otherwise, as is a failed close).
  void Close();
  bool is_open() const { return file_.is_valid(); }
  // Flushes what was written to the disk (FlushFileBuffers); false after logging.
  bool Flush();

  bool Write(const void* data, size_t size) override;
  bool WriteIoVec(std::vector<WritableIoVec>* iovecs) override;
  FileOffset Seek(FileOffset offset, int32_t whence) override;
  // Empties the file and leaves the position at 0; false after logging.
  bool Truncate();

 private:
  ScopedFileHANDLE file_;
  BorrowedFileWriter writer_;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_FILE_FILE_WRITER_H_
