// ScopedCrossProcessLock: holds a named mutex that every test process of the Wine prefix sees,
// for tests that must change a machine-wide resource whose name the product fixes (a registry
// value, a key) and that no scratch copy can stand in for. Test processes run at the same
// time (ctest runs executables and their shards side by side); each such test holds the lock
// of its resource from before its first change until after its last check and clean-up.
// Test-only. Acquire and release on the same thread (it is a mutex); the same thread may nest.

#ifndef TESTING_SCOPED_CROSS_PROCESS_LOCK_H_
#define TESTING_SCOPED_CROSS_PROCESS_LOCK_H_

#include <windows.h>

namespace testing_support {

class ScopedCrossProcessLock {
 public:
  // Waits up to two minutes for the lock named `name`; held() tells whether it was taken. A
  // holder that died still frees it (an abandoned mutex is acquired).
  explicit ScopedCrossProcessLock(const wchar_t* name) {
    mutex_ = ::CreateMutexW(nullptr, FALSE, name);
    if (!mutex_)
      return;
    const DWORD result = ::WaitForSingleObject(mutex_, 2 * 60 * 1000);
    held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  }
  ScopedCrossProcessLock(const ScopedCrossProcessLock&) = delete;
  ScopedCrossProcessLock& operator=(const ScopedCrossProcessLock&) = delete;
  ~ScopedCrossProcessLock() {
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

#endif  // TESTING_SCOPED_CROSS_PROCESS_LOCK_H_
