// File: crash/util/file/file_io.h
//
// The crash library's handle-level file access over Win32: opening in four creation modes,
// reads and writes that loop until done, whole-file locks, seeks, truncation and closing.
// Every operation that can fail logs the failure once at error level (the Logging* forms
// and the ones documented so) and returns a failure value; callers add a message only where
// they know more.
//
//   snagwell::FileHandle file = snagwell::LoggingOpenFileForRead(path);
//   if (file == snagwell::kInvalidFileHandle) return false;
//   bool ok = snagwell::LoggingReadFileExactly(file, &header, sizeof(header));
//   snagwell::CheckedCloseFile(file);
//
// Nothing here keeps shared state; a handle is used by one thread at a time.

#ifndef CRASH_UTIL_FILE_FILE_IO_H_
#define CRASH_UTIL_FILE_FILE_IO_H_

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "base/files/file_path.h"
#include "base/function_ref.h"

namespace snagwell {

using FileHandle = HANDLE;
using FileOffset = int64_t;
// Bytes moved, 0 at end of file, -1 on error.
using FileOperationResult = int64_t;

inline const FileHandle kInvalidFileHandle = INVALID_HANDLE_VALUE;

// What to do when the file exists or not.
enum class FileOpenMode : int32_t {
  OpenExisting = 0,  // Fail when missing.
  OpenOrCreate = 1,
  TruncateOrCreate = 2,
  CreateNew = 3,  // Fail when present.
};

enum class FileLocking : int32_t { kShared = 0, kExclusive = 1 };
enum class FileLockingBlocking : int32_t { kBlocking = 0, kNonBlocking = 1 };
enum class FileLockingResult : int32_t { kSuccess = 0, kWouldBlock = 1, kFailure = 2 };

// Seek origins, as the C library numbers them.
enum class FileWhence : int32_t { kSet = 0, kCurrent = 1, kEnd = 2 };

// Opens with read and write access and read/write sharing; not logged.
FileHandle OpenFileForReadAndWrite(const base::FilePath& path, FileOpenMode mode);
// The logging opens: "CreateFile <path>" on failure. Reads open the existing file only.
FileHandle LoggingOpenFileForRead(const base::FilePath& path);
FileHandle LoggingOpenFileForWrite(const base::FilePath& path, FileOpenMode mode);
FileHandle LoggingOpenFileForReadAndWrite(const base::FilePath& path, FileOpenMode mode);

// Locks or unlocks the whole file. Only kFailure is logged ("LockFileEx"); kWouldBlock is
// an answer, not an error.
FileLockingResult LoggingLockFile(FileHandle file, FileLocking kind, FileLockingBlocking blocking);
bool LoggingUnlockFile(FileHandle file);

// The new position, or -1 ("SetFilePointerEx"). An origin above kEnd is fatal.
FileOffset LoggingSeekFile(FileHandle file, FileOffset offset, int32_t whence);
// Empties the file and leaves the position at 0.
bool LoggingTruncateFile(FileHandle file);
bool LoggingCloseFile(FileHandle file);
// A failed close ends the process.
void CheckedCloseFile(FileHandle file);

// One ReadFile of at most 2^32 - 1 bytes: the count, 0 at end of file (a broken pipe is the
// end; an empty pipe message is skipped), or -1. Not logged.
FileOperationResult ReadFileOnce(FileHandle file, void* buffer, size_t size);
// One WriteFile of at most 2^32 - 1 bytes: the count or -1. Not logged.
FileOperationResult WriteFileOnce(FileHandle file, const void* data, size_t size);

// Reads until `size` bytes or end of file: the total (short only at end of file), or -1.
FileOperationResult ReadFileUntilFull(FileHandle file, void* buffer, size_t size);
// The same, logging "ReadFile" on -1.
FileOperationResult LoggingReadFileUntilFull(FileHandle file, void* buffer, size_t size);
// Exactly `size` bytes: false after "ReadFile" or "ReadExactly: expected N, observed M".
bool LoggingReadFileExactly(FileHandle file, void* buffer, size_t size);
// Writes every byte: false after "WriteFile". A size of 0 succeeds without a call.
bool LoggingWriteFile(FileHandle file, const void* data, size_t size);

namespace internal {

// Reads exactly `size` bytes by calling `read` for the rest until done, end of file (0) or
// failure (-1, already reported by `read`). A short read logs "ReadExactly: expected N,
// observed M" when `can_log`.
using ReadFunction =
    base::FunctionRef<FileOperationResult(bool can_log, void* buffer, size_t size)>;
bool ReadExactly(ReadFunction read, bool can_log, void* buffer, size_t size);

}  // namespace internal

}  // namespace snagwell

#endif  // CRASH_UTIL_FILE_FILE_IO_H_
