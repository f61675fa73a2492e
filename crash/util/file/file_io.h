// File: crash/util/file/file_io.h
//
// The crash library's handle-level file access over Win32: opening in four creation modes,
// reads and writes that loop until done, whole-file locks waited for with a deadline, seeks,
// truncation and closing.
// Every operation that can fail logs the failure once at error level (the Logging* forms
// and the ones documented so) and returns a failure value; callers add a message only where
// they know more.
//
//   snagwell::FileHandle file = snagwell::LoggingOpenFileForRead(path);
//   if (file == snagwell::kInvalidFileHandle) return false;
//   bool ok = snagwell::LoggingReadFileExactly(file, &header, sizeof(header));
//   snagwell::CheckedCloseFile(file);
//
// Nothing here keeps shared state but the lock wait's seam, which only tests replace; a handle
// is used by one thread at a time.

#ifndef CRASH_UTIL_FILE_FILE_IO_H_
#define CRASH_UTIL_FILE_FILE_IO_H_

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "base/files/file_path.h"
#include "base/function_ref.h"
#include "base/time/time.h"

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
// kTimedOut: another handle held a conflicting lock until the deadline.
enum class FileLockingResult : int32_t { kSuccess = 0, kTimedOut = 1, kFailure = 2 };

// Seek origins, as the C library numbers them.
enum class FileWhence : int32_t { kSet = 0, kCurrent = 1, kEnd = 2 };

// Opens with read and write access and read/write sharing; not logged.
FileHandle OpenFileForReadAndWrite(const base::FilePath& path, FileOpenMode mode);
// The logging opens: "CreateFile <path>" on failure. Reads open the existing file only.
FileHandle LoggingOpenFileForRead(const base::FilePath& path);
FileHandle LoggingOpenFileForWrite(const base::FilePath& path, FileOpenMode mode);
FileHandle LoggingOpenFileForReadAndWrite(const base::FilePath& path, FileOpenMode mode);

// Locks the whole file of `path` through `file`, waiting at most `timeout` for another handle
// (in this process or another) to let go of a conflicting lock: a file shared by processes
// must not stop its users for good because one of them stopped while holding it. Tries at
// once, then again after pauses that grow from 1 ms to 20 ms, the last try at the deadline.
// kTimedOut when the lock was held elsewhere throughout, logged with the path and the time
// waited unless `timeout` is zero (a single try, whose answer is no error); kFailure after
// "LockFileEx" for any other failure. There is no unbounded form: a negative or infinite
// `timeout` is a programming error that ends the process.
FileLockingResult LoggingLockFile(FileHandle file, const base::FilePath& path, FileLocking kind,
                                  base::TimeDelta timeout);
bool LoggingUnlockFile(FileHandle file);

// The clock and the pause of LoggingLockFile's wait. Seam: tests install one that moves a
// clock of their own at each pause instead of sleeping, so that a holder that never lets go
// costs them no real time and one that lets go at a chosen moment of the wait does so
// exactly. The default reads TimeTicks::Now and sleeps.
class FileLockWaitApi {
 public:
  virtual ~FileLockWaitApi() = default;
  virtual base::TimeTicks Now();
  virtual void Pause(base::TimeDelta pause);
};

// The process-wide instance (the system's unless a test replaced it).
FileLockWaitApi& GetFileLockWaitApi();

// Installs `api` for the scope's lifetime; the caller keeps ownership.
class ScopedFileLockWaitApiForTesting {
 public:
  explicit ScopedFileLockWaitApiForTesting(FileLockWaitApi* api);
  ScopedFileLockWaitApiForTesting(const ScopedFileLockWaitApiForTesting&) = delete;
  ScopedFileLockWaitApiForTesting& operator=(const ScopedFileLockWaitApiForTesting&) = delete;
  ~ScopedFileLockWaitApiForTesting();

 private:
  FileLockWaitApi* previous_;
};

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
