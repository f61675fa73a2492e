// HoldFileLock: another handle opens a file and takes its exclusive lock, as another process
// sharing a database would (the system keeps file locks per handle). Closing the handle lets go.
//
//   snagwell::ScopedFileHANDLE holder = testing_support::HoldFileLock(metadata);
//   ASSERT_TRUE(holder.is_valid());
//   ...an operation that finds the lock taken...
//   holder.reset();  // lets go
//
// Test-only.

#ifndef CRASH_TEST_HELD_FILE_LOCK_H_
#define CRASH_TEST_HELD_FILE_LOCK_H_

#include <windows.h>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "crash/util/file/file_io.h"
#include "crash/util/win/scoped_handle.h"

namespace testing_support {

// The holding handle, or an invalid one when the file could not be opened (`disposition` as
// CreateFileW takes it) or locked at once.
inline snagwell::ScopedFileHANDLE HoldFileLock(const base::FilePath& path,
                                               DWORD disposition = OPEN_ALWAYS) {
  snagwell::ScopedFileHANDLE holder(::CreateFileW(
      path.value().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!holder.is_valid() ||
      snagwell::LoggingLockFile(holder.get(), path, snagwell::FileLocking::kExclusive,
                                base::TimeDelta()) != snagwell::FileLockingResult::kSuccess) {
    return snagwell::ScopedFileHANDLE();
  }
  return holder;
}

}  // namespace testing_support

#endif  // CRASH_TEST_HELD_FILE_LOCK_H_
