// File: allocator/slabwick_lock.h
//
// SlabwickLock, the allocator's one mutual-exclusion primitive: an exclusive-mode slim
// reader/writer lock that spins in short exponential bursts before it blocks. All-zero is the
// unlocked state, so a lock inside zero-initialised storage is ready without construction.
// It never allocates and never calls back into the allocator. It is not recursive: acquiring
// a lock the thread already holds deadlocks.
//
// Blocking acquisitions can be timed through a process-wide contention hook (none is
// installed in this program); acquisitions taken by the inline try or while spinning are
// never timed.
//
// Thread-safety: every operation may be called from any thread.

#ifndef ALLOCATOR_SLABWICK_LOCK_H_
#define ALLOCATOR_SLABWICK_LOCK_H_

#include <windows.h>

#include "base/time/time.h"

namespace slabwick {

// Receives the duration of blocking acquisitions.
class LockContentionHook {
 public:
  // Whether the next blocking acquisition is timed.
  virtual bool ShouldTime() = 0;
  // The time one timed acquisition spent blocked.
  virtual void RecordAcquisitionTime(base::TimeDelta elapsed) = 0;

 protected:
  ~LockContentionHook() = default;
};

class SlabwickLock {
 public:
  constexpr SlabwickLock() = default;
  SlabwickLock(const SlabwickLock&) = delete;
  SlabwickLock& operator=(const SlabwickLock&) = delete;

  void Acquire() {
    if (__builtin_expect(!::TryAcquireSRWLockExclusive(&lock_), 0))
      AcquireContended();
  }
  void Release() { ::ReleaseSRWLockExclusive(&lock_); }
  // Takes the lock only when it is free (thread-cache creation must never wait).
  bool TryAcquire() { return ::TryAcquireSRWLockExclusive(&lock_); }

  // The slow path: spins, then blocks; returns with the lock held.
  __attribute__((noinline)) void AcquireContended();

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// Holds a lock for its scope.
class ScopedSlabwickLock {
 public:
  explicit ScopedSlabwickLock(SlabwickLock& lock) : lock_(lock) { lock_.Acquire(); }
  ~ScopedSlabwickLock() { lock_.Release(); }
  ScopedSlabwickLock(const ScopedSlabwickLock&) = delete;
  ScopedSlabwickLock& operator=(const ScopedSlabwickLock&) = delete;

 private:
  SlabwickLock& lock_;
};

// Releases a held lock for its scope and takes it again at the end.
class TemporaryUnlock {
 public:
  explicit TemporaryUnlock(SlabwickLock& lock) : lock_(lock) { lock_.Release(); }
  ~TemporaryUnlock() { lock_.Acquire(); }
  TemporaryUnlock(const TemporaryUnlock&) = delete;
  TemporaryUnlock& operator=(const TemporaryUnlock&) = delete;

 private:
  SlabwickLock& lock_;
};

// The number of pause instructions a contended acquisition spends before it blocks.
inline constexpr int kLockSpinLimit = 64;

// Installs the contention hook (null removes it); returns the previous one. Install it while
// no other thread contends for an allocator lock.
LockContentionHook* SetLockContentionHook(LockContentionHook* hook);

// The clock the contention timer reads; replaceable for tests (null restores the default,
// the allocator tick clock). Returns the previous function.
using LockClockFunction = base::TimeTicks (*)();
LockClockFunction SetLockClockForTesting(LockClockFunction clock);

}  // namespace slabwick

#endif  // ALLOCATOR_SLABWICK_LOCK_H_
