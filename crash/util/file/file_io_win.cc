#include "crash/util/file/file_io.h"

#include <limits>

#include "base/logging.h"

namespace snagwell {
namespace {

constexpr DWORD kMaxOnce = std::numeric_limits<DWORD>::max();

DWORD Disposition(FileOpenMode mode) {
  switch (mode) {
    case FileOpenMode::OpenExisting:
      return OPEN_EXISTING;
    case FileOpenMode::OpenOrCreate:
      return OPEN_ALWAYS;
    case FileOpenMode::TruncateOrCreate:
      return CREATE_ALWAYS;
    case FileOpenMode::CreateNew:
      return CREATE_NEW;
  }
  LOG(FATAL) << "unknown file open mode " << static_cast<int32_t>(mode);
  return 0;
}

FileHandle OpenWith(const base::FilePath& path, DWORD access, DWORD disposition, DWORD attributes) {
  return ::CreateFileW(path.value().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       disposition, attributes, nullptr);
}

FileHandle LogOpenFailure(FileHandle file, const base::FilePath& path) {
  if (file == kInvalidFileHandle)
    PLOG(ERROR) << "CreateFile " << path.AsUTF8Unsafe();
  return file;
}

}  // namespace

FileHandle OpenFileForReadAndWrite(const base::FilePath& path, FileOpenMode mode) {
  return OpenWith(path, GENERIC_READ | GENERIC_WRITE, Disposition(mode), FILE_ATTRIBUTE_NORMAL);
}

FileHandle LoggingOpenFileForRead(const base::FilePath& path) {
  return LogOpenFailure(OpenWith(path, GENERIC_READ, OPEN_EXISTING, 0), path);
}

FileHandle LoggingOpenFileForWrite(const base::FilePath& path, FileOpenMode mode) {
  return LogOpenFailure(OpenWith(path, GENERIC_WRITE, Disposition(mode), FILE_ATTRIBUTE_NORMAL),
                        path);
}

FileHandle LoggingOpenFileForReadAndWrite(const base::FilePath& path, FileOpenMode mode) {
  return LogOpenFailure(OpenFileForReadAndWrite(path, mode), path);
}

FileLockingResult LoggingLockFile(FileHandle file, FileLocking kind, FileLockingBlocking blocking) {
  DWORD flags = 0;
  if (kind == FileLocking::kExclusive)
    flags |= LOCKFILE_EXCLUSIVE_LOCK;
  if (blocking == FileLockingBlocking::kNonBlocking)
    flags |= LOCKFILE_FAIL_IMMEDIATELY;
  OVERLAPPED overlapped = {};  // Offset 0.
  if (::LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &overlapped))
    return FileLockingResult::kSuccess;
  if (blocking == FileLockingBlocking::kNonBlocking && ::GetLastError() == ERROR_LOCK_VIOLATION)
    return FileLockingResult::kWouldBlock;
  PLOG(ERROR) << "LockFileEx";
  return FileLockingResult::kFailure;
}

bool LoggingUnlockFile(FileHandle file) {
  OVERLAPPED overlapped = {};
  if (::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &overlapped))
    return true;
  PLOG(ERROR) << "UnlockFileEx";
  return false;
}

FileOffset LoggingSeekFile(FileHandle file, FileOffset offset, int32_t whence) {
  DWORD method = 0;
  switch (whence) {
    case static_cast<int32_t>(FileWhence::kSet):
      method = FILE_BEGIN;
      break;
    case static_cast<int32_t>(FileWhence::kCurrent):
      method = FILE_CURRENT;
      break;
    case static_cast<int32_t>(FileWhence::kEnd):
      method = FILE_END;
      break;
    default:
      LOG(FATAL) << "unknown seek origin " << whence;
  }
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position;
  if (!::SetFilePointerEx(file, distance, &position, method)) {
    PLOG(ERROR) << "SetFilePointerEx";
    return -1;
  }
  return position.QuadPart;
}

bool LoggingTruncateFile(FileHandle file) {
  if (LoggingSeekFile(file, 0, static_cast<int32_t>(FileWhence::kSet)) != 0)
    return false;
  if (!::SetEndOfFile(file)) {
    PLOG(ERROR) << "SetEndOfFile";
    return false;
  }
  return true;
}

bool LoggingCloseFile(FileHandle file) {
  if (::CloseHandle(file))
    return true;
  PLOG(ERROR) << "CloseHandle";
  return false;
}

void CheckedCloseFile(FileHandle file) {
  if (!LoggingCloseFile(file))
    LOG(FATAL) << "CheckedCloseFile";
}

FileOperationResult ReadFileOnce(FileHandle file, void* buffer, size_t size) {
  const DWORD wanted = size > kMaxOnce ? kMaxOnce : static_cast<DWORD>(size);
  const bool is_pipe = ::GetFileType(file) == FILE_TYPE_PIPE;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer, wanted, &got, nullptr))
      return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    // A zero-byte read on a pipe is an empty message, not the end.
    if (got == 0 && is_pipe && wanted != 0)
      continue;
    return got;
  }
}

FileOperationResult WriteFileOnce(FileHandle file, const void* data, size_t size) {
  const DWORD wanted = size > kMaxOnce ? kMaxOnce : static_cast<DWORD>(size);
  DWORD written = 0;
  if (!::WriteFile(file, data, wanted, &written, nullptr))
    return -1;
  return written;
}

FileOperationResult ReadFileUntilFull(FileHandle file, void* buffer, size_t size) {
  auto* cursor = static_cast<char*>(buffer);
  size_t total = 0;
  while (total < size) {
    const FileOperationResult count = ReadFileOnce(file, cursor + total, size - total);
    if (count < 0)
      return -1;
    if (count == 0)
      break;
    total += static_cast<size_t>(count);
  }
  return static_cast<FileOperationResult>(total);
}

FileOperationResult LoggingReadFileUntilFull(FileHandle file, void* buffer, size_t size) {
  const FileOperationResult count = ReadFileUntilFull(file, buffer, size);
  if (count < 0)
    PLOG(ERROR) << "ReadFile";
  return count;
}

bool LoggingReadFileExactly(FileHandle file, void* buffer, size_t size) {
  return internal::ReadExactly(
      [file](bool can_log, void* chunk, size_t chunk_size) {
        const FileOperationResult count = ReadFileOnce(file, chunk, chunk_size);
        if (count < 0 && can_log)
          PLOG(ERROR) << "ReadFile";
        return count;
      },
      true, buffer, size);
}

bool LoggingWriteFile(FileHandle file, const void* data, size_t size) {
  const auto* cursor = static_cast<const char*>(data);
  while (size > 0) {
    const FileOperationResult count = WriteFileOnce(file, cursor, size);
    if (count <= 0) {  // A write that moves nothing would never finish.
      PLOG(ERROR) << "WriteFile";
      return false;
    }
    cursor += count;
    size -= static_cast<size_t>(count);
  }
  return true;
}

}  // namespace snagwell
