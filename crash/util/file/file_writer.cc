/*
 * Implements the writers: BorrowedFileWriter writes, gathers and seeks through the logging file
 * functions on a handle it was given, and FileWriter owns a handle from LoggingOpenFileForWrite,
 * forwarding to an inner BorrowedFileWriter while flushing and truncating the handle itself.
 */
#include "crash/util/file/file_writer.h"

#include <windows.h>

#include "base/logging.h"

namespace snagwell {

bool BorrowedFileWriter::Write(const void* data, size_t size) {
  return LoggingWriteFile(file_, data, size);
}

bool BorrowedFileWriter::WriteIoVec(std::vector<WritableIoVec>* iovecs) {
  if (iovecs->empty()) {
    LOG(ERROR) << "WriteIoVec(): no iovecs";
    return false;
  }
  // Entries are written one after another; a failure leaves the earlier entries written.
  for (const WritableIoVec& entry : *iovecs) {
    if (!Write(entry.iov_base, entry.iov_len))
      return false;
  }
  return true;
}

FileOffset BorrowedFileWriter::Seek(FileOffset offset, int32_t whence) {
  return LoggingSeekFile(file_, offset, whence);
}

FileWriter::~FileWriter() {
  if (file_.is_valid())
    Close();
}

bool FileWriter::Open(const base::FilePath& path, FileOpenMode mode) {
  if (file_.is_valid())
    LOG(FATAL) << "FileWriter already open";
  file_.reset(LoggingOpenFileForWrite(path, mode));
  if (!file_.is_valid())
    return false;
  writer_.set_file(file_.get());
  return true;
}

void FileWriter::Close() {
  if (!file_.is_valid())
    LOG(FATAL) << "FileWriter not open";
  // Cleared before the close so the inner writer never keeps a closed handle.
  writer_.set_file(kInvalidFileHandle);
  CheckedCloseFile(file_.release());
}

bool FileWriter::Write(const void* data, size_t size) {
  return writer_.Write(data, size);
}

bool FileWriter::WriteIoVec(std::vector<WritableIoVec>* iovecs) {
  return writer_.WriteIoVec(iovecs);
}

FileOffset FileWriter::Seek(FileOffset offset, int32_t whence) {
  return writer_.Seek(offset, whence);
}

bool FileWriter::Flush() {
  if (::FlushFileBuffers(file_.get()))
    return true;
  PLOG(ERROR) << "FlushFileBuffers";
  return false;
}

bool FileWriter::Truncate() {
  // Leaves the position at 0, so the next Write starts the file again.
  return LoggingTruncateFile(file_.get());
}

}  // namespace snagwell
