/*
 * Implements the Windows side of the file layer on raw handles: opens mapped from FileOpenMode to
 * CreateFileW dispositions, seeks, truncation, single and looping reads and writes, and whole-file
 * byte-range locks. Functions named Logging* log their own failures, the plain ones only return -1
 * or false, and Checked* treat failure as fatal. Lock waits take their time and pauses from a
 * FileLockWaitApi that a test can swap in through a scoped global, so the retry loop in
 * LoggingLockFile can run on a fake clock.
 */
#include "crash/util/file/file_io.h"

#include <algorithm>
#include <limits>

#include "base/logging.h"

namespace snagwell {
namespace {

// Largest count one ReadFile or WriteFile call takes; larger requests are capped to it, and the
// looping callers ask again for the rest.
constexpr DWORD kMaxOnce = std::numeric_limits<DWORD>::max();

// The pauses between the tries of a lock wait: short at first, for the usual holder that
// lets go within milliseconds; at most kMaxLockPause, so a lock let go is taken within that
// time (each failed try is a round trip into the Wine server, about 0.4 ms under load).
constexpr base::TimeDelta kFirstLockPause = base::TimeDelta::FromMilliseconds(1);
constexpr base::TimeDelta kMaxLockPause = base::TimeDelta::FromMilliseconds(20);

// Null except while a ScopedFileLockWaitApiForTesting is alive.
FileLockWaitApi* g_test_file_lock_wait_api = nullptr;

// A value outside the four modes is fatal; the return after it is never reached.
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

// Other handles may read and write the file while this one is open.
FileHandle OpenWith(const base::FilePath& path, DWORD access, DWORD disposition, DWORD attributes) {
  return ::CreateFileW(path.value().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       disposition, attributes, nullptr);
}

// Passes the handle through unchanged; only the invalid handle is logged, with the system error.
FileHandle LogOpenFailure(FileHandle file, const base::FilePath& path) {
  if (file == kInvalidFileHandle)
    PLOG(ERROR) << "CreateFile " << path.AsUTF8Unsafe();
  return file;
}

}  // namespace

// Not logged; the Logging variant below wraps it.
FileHandle OpenFileForReadAndWrite(const base::FilePath& path, FileOpenMode mode) {
  return OpenWith(path, GENERIC_READ | GENERIC_WRITE, Disposition(mode), FILE_ATTRIBUTE_NORMAL);
}

// Attributes 0 and OPEN_EXISTING: a missing file fails rather than being created.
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

base::TimeTicks FileLockWaitApi::Now() {
  return base::TimeTicks::Now();
}

// Rounded up so a remainder under 1 ms still sleeps: 0.4 ms becomes Sleep(1), not Sleep(0).
void FileLockWaitApi::Pause(base::TimeDelta pause) {
  ::Sleep(static_cast<DWORD>(pause.InMillisecondsRoundedUp()));
}

FileLockWaitApi& GetFileLockWaitApi() {
  static FileLockWaitApi system_api;
  // The test's api when one is installed, otherwise the single system api, made on first use.
  return g_test_file_lock_wait_api ? *g_test_file_lock_wait_api : system_api;
}

// Saves the pointer it replaces, so nested scopes restore in reverse order.
ScopedFileLockWaitApiForTesting::ScopedFileLockWaitApiForTesting(FileLockWaitApi* api)
    : previous_(g_test_file_lock_wait_api) {
  g_test_file_lock_wait_api = api;
}

ScopedFileLockWaitApiForTesting::~ScopedFileLockWaitApiForTesting() {
  g_test_file_lock_wait_api = previous_;
}

// A blocking LockFileEx cannot be given a deadline: under Wine an overlapped lock request
// that has to wait stays pending for good (even after the holder lets go) and
// CancelSynchronousIo does not end a blocked one. So the wait is a try that fails at once,
// repeated.
FileLockingResult LoggingLockFile(FileHandle file, const base::FilePath& path, FileLocking kind,
                                  base::TimeDelta timeout) {
  // Only finite, non-negative timeouts are allowed; zero means a single try.
  if (timeout.is_negative() || timeout.is_inf())
    LOG(FATAL) << "LoggingLockFile: a lock wait needs a finite timeout";
  // LOCKFILE_FAIL_IMMEDIATELY makes each try return at once; a shared lock simply omits the
  // exclusive flag.
  const DWORD flags =
      LOCKFILE_FAIL_IMMEDIATELY | (kind == FileLocking::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  FileLockWaitApi& wait = GetFileLockWaitApi();
  const base::TimeTicks start = wait.Now();
  const base::TimeTicks deadline = start + timeout;
  base::TimeDelta pause = kFirstLockPause;
  base::TimeTicks now = start;
  for (;;) {
    OVERLAPPED overlapped = {};  // Offset 0.
    // Offset 0 with length MAXDWORD:MAXDWORD covers the whole 64-bit range, so the lock guards the
    // file at any size.
    if (::LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &overlapped))
      return FileLockingResult::kSuccess;
    // Only a conflict with another holder is retried; any other error ends the wait as kFailure.
    if (::GetLastError() != ERROR_LOCK_VIOLATION) {
      PLOG(ERROR) << "LockFileEx";
      return FileLockingResult::kFailure;
    }
    now = wait.Now();
    // Checked after a failed try, so a zero timeout still makes one try and a lock let go at the
    // deadline is found by the try made there.
    if (now >= deadline)
      break;
    // The pause never passes the deadline, and it doubles up to 20 ms: 1, 2, 4, 8, 16, 20, 20 and
    // so on.
    wait.Pause(std::min(pause, deadline - now));
    pause = std::min(pause * 2, kMaxLockPause);
  }
  // A zero timeout is a plain try, so its refusal is not an error.
  if (!timeout.is_zero()) {
    LOG(ERROR) << "LockFileEx " << path.AsUTF8Unsafe()
               << ": locked by another handle, gave up after " << (now - start).InMilliseconds()
               << " ms";
  }
  return FileLockingResult::kTimedOut;
}

bool LoggingUnlockFile(FileHandle file) {
  OVERLAPPED overlapped = {};
  // Names the same range LoggingLockFile locks, which UnlockFileEx needs to release it.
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
  // The returned position is the new absolute offset, whatever the origin.
  if (!::SetFilePointerEx(file, distance, &position, method)) {
    PLOG(ERROR) << "SetFilePointerEx";
    return -1;
  }
  return position.QuadPart;
}

bool LoggingTruncateFile(FileHandle file) {
  // SetEndOfFile cuts at the current position, so the position is first set to 0.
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
  // Checked once per call; zero-byte results are retried only on a pipe with a nonzero request,
  // since a zero-size request always reads 0 and would loop.
  const bool is_pipe = ::GetFileType(file) == FILE_TYPE_PIPE;
  for (;;) {
    DWORD got = 0;
    // A broken pipe means the writer closed, so it is reported as end of data (0), like end of
    // file.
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
    // Each call asks only for what is still missing.
    const FileOperationResult count = ReadFileOnce(file, cursor + total, size - total);
    // An error discards the bytes already read, while end of data returns the short total instead.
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
  // can_log is passed as true, so a failing read logs here; the lambda passes up ReadFileOnce's 0
  // for end of data and -1 for errors.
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
  // WriteFileOnce may write less than asked, so the rest is sent until size reaches 0.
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
