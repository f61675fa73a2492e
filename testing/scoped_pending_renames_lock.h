// ScopedPendingRenamesLock: holds, across every test process sharing the Wine prefix, the
// right to change the system's pending-rename list (HKLM "Session Manager"
// "PendingFileRenameOperations"). That value is machine-wide and every writer rewrites it
// whole, so a test that schedules, restores or takes back entries while a test of another
// process does the same loses the other's entries. Each such test holds this lock from
// before its first change until after its last check and clean-up.
// Test-only. Acquire and release on the same thread (it is a mutex).

#ifndef TESTING_SCOPED_PENDING_RENAMES_LOCK_H_
#define TESTING_SCOPED_PENDING_RENAMES_LOCK_H_

#include <windows.h>

namespace testing_support {

class ScopedPendingRenamesLock {
 public:
  // Waits up to two minutes for the lock; held() tells whether it was taken. A holder that
  // died still frees it (an abandoned mutex is acquired).
  ScopedPendingRenamesLock() {
    mutex_ = ::CreateMutexW(nullptr, FALSE, L"BreltoTestPendingFileRenameOperations");
    if (!mutex_)
      return;
    const DWORD result = ::WaitForSingleObject(mutex_, 2 * 60 * 1000);
    held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  }
  ScopedPendingRenamesLock(const ScopedPendingRenamesLock&) = delete;
  ScopedPendingRenamesLock& operator=(const ScopedPendingRenamesLock&) = delete;
  ~ScopedPendingRenamesLock() {
    if (held_)
      ::ReleaseMutex(mutex_);
    if (mutex_)
      ::CloseHandle(mutex_);
  }

  bool held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_PENDING_RENAMES_LOCK_H_
