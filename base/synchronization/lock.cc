/*
 * Slow path of Lock::Acquire. On the recorder's target thread it sometimes measures the wait for
 * the SRW lock in microseconds and stores it in the Lock ring.
 */
#include "base/synchronization/lock.h"

#include "base/synchronization/lock_contention_recorder.h"
#include "base/time/time.h"

namespace base {

void Lock::AcquireContended() {
  LockContentionRecorder& recorder = LockContentionRecorder::GetInstance();
  if (!recorder.ShouldTimeAcquisition()) {
    ::AcquireSRWLockExclusive(&srwlock_);
    return;
  }
  const TimeTicks start = TimeTicksNow();
  ::AcquireSRWLockExclusive(&srwlock_);
  const TimeDelta waited = TimeTicksNow() - start;
  recorder.RecordSample(waited.InMicroseconds(), LockContentionRecorder::kKindLock);
}

}  // namespace base
