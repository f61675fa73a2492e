/*
 * Implements the readers: BorrowedFileReader reads and seeks a handle it was given, and FileReader
 * owns a handle from LoggingOpenFileForRead and forwards every read and seek to an inner
 * BorrowedFileReader pointed at it.
 */
#include "crash/util/file/file_reader.h"

#include <limits>

#include "base/logging.h"

namespace snagwell {

bool FileReaderBase::ReadExactly(void* buffer, size_t size) {
  // Read already logs its failures, so the lambda ignores the can_log flag.
  return internal::ReadExactly(
      [this](bool, void* chunk, size_t chunk_size) { return Read(chunk, chunk_size); }, true,
      buffer, size);
}

FileOperationResult BorrowedFileReader::Read(void* buffer, size_t size) {
  // A request above the result type's maximum is fatal, so any count returned fits in
  // FileOperationResult.
  if (size > static_cast<size_t>(std::numeric_limits<FileOperationResult>::max()))
    LOG(FATAL) << "read size " << size << " out of range";
  const FileOperationResult count = ReadFileOnce(file_, buffer, size);
  if (count < 0)
    PLOG(ERROR) << "ReadFile";
  return count;
}

FileOffset BorrowedFileReader::Seek(FileOffset offset, int32_t whence) {
  return LoggingSeekFile(file_, offset, whence);
}

FileReader::~FileReader() {
  // Closing here makes a failed close fatal even at destruction.
  if (file_.is_valid())
    Close();
}

bool FileReader::Open(const base::FilePath& path) {
  if (file_.is_valid())
    LOG(FATAL) << "FileReader already open";
  file_.reset(LoggingOpenFileForRead(path));
  if (!file_.is_valid())
    return false;
  reader_.set_file(file_.get());
  return true;
}

void FileReader::Close() {
  if (!file_.is_valid())
    LOG(FATAL) << "FileReader not open";
  // The inner reader is cleared first, so it never holds a closed handle.
  reader_.set_file(kInvalidFileHandle);
  CheckedCloseFile(file_.release());
}

FileOperationResult FileReader::Read(void* buffer, size_t size) {
  return reader_.Read(buffer, size);
}

FileOffset FileReader::Seek(FileOffset offset, int32_t whence) {
  return reader_.Seek(offset, whence);
}

}  // namespace snagwell
