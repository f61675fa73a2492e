// File: base/synchronization/lock.h
//
// Lock is the process's mutual-exclusion lock: a Windows slim reader/writer lock used only
// in exclusive mode. It has no owner tracking and is not recursive (a thread that acquires a
// lock it holds deadlocks). AutoLock holds a lock for a scope; AutoUnlock releases a held
// lock for a scope.
//
//   base::Lock lock;
//   {
//     base::AutoLock hold(lock);
//     ... touch the guarded state ...
//   }
//
// Thread-safety: all methods may be called from any thread. The uncontended acquisition is
// one inline try; a contended one may be timed for the lock-contention recorder.

#ifndef BASE_SYNCHRONIZATION_LOCK_H_
#define BASE_SYNCHRONIZATION_LOCK_H_

#include <windows.h>

namespace base {

class Lock {
 public:
  Lock() : srwlock_(SRWLOCK_INIT) {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Blocks until the lock is held by the caller.
  void Acquire() {
    if (!::TryAcquireSRWLockExclusive(&srwlock_))
      AcquireContended();
  }
  // Releases a lock the caller holds.
  void Release() { ::ReleaseSRWLockExclusive(&srwlock_); }
  // Takes the lock if it is free; true when the caller now holds it.
  bool Try() { return ::TryAcquireSRWLockExclusive(&srwlock_) != FALSE; }
  // Kept for callers' documentation; the lock tracks no owner.
  void AssertAcquired() const {}

  // The underlying lock, for condition variables that sleep on it.
  SRWLOCK* native_handle() { return &srwlock_; }

 private:
  // Waits for the lock after the inline try failed; times the wait when the
  // lock-contention recorder samples this acquisition.
  void AcquireContended();

  SRWLOCK srwlock_;
};

class AutoLock {
 public:
  explicit AutoLock(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;
  ~AutoLock() { lock_.Release(); }

 private:
  Lock& lock_;
};

class AutoUnlock {
 public:
  // |lock| must be held by the caller; it is released here and taken again at scope end.
  explicit AutoUnlock(Lock& lock) : lock_(lock) { lock_.Release(); }
  AutoUnlock(const AutoUnlock&) = delete;
  AutoUnlock& operator=(const AutoUnlock&) = delete;
  ~AutoUnlock() { lock_.Acquire(); }

 private:
  Lock& lock_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_LOCK_H_
