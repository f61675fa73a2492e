// File: base/synchronization/lock_contention_recorder.h
//
// The process-wide recorder of contended lock acquisitions. Task scheduling makes one thread
// the target; on that thread one contended acquisition in a thousand is timed and the time
// kept in a fixed ring of 256 samples per lock kind (0: Lock, 1: the allocator's locks),
// which the target thread later reports as histograms.
//
// Thread-safety: the rings are written and reported only on the target thread; the target
// id is exchanged atomically.

#ifndef BASE_SYNCHRONIZATION_LOCK_CONTENTION_RECORDER_H_
#define BASE_SYNCHRONIZATION_LOCK_CONTENTION_RECORDER_H_

#include <stdint.h>

#include <atomic>

#include "base/function_ref.h"
#include "base/rand_util.h"

namespace base {

class LockContentionRecorder {
 public:
  static constexpr int kRingSize = 256;
  static constexpr uint32_t kKindLock = 0;
  static constexpr uint32_t kKindAllocatorLock = 1;

  // The process-wide recorder (created on first use, never destroyed).
  static LockContentionRecorder& GetInstance();

  LockContentionRecorder();
  LockContentionRecorder(const LockContentionRecorder&) = delete;
  LockContentionRecorder& operator=(const LockContentionRecorder&) = delete;

  // Makes the calling thread the target; a second, different target thread is fatal.
  void SetTargetThread();
  bool IsTargetThread() const;

  // Whether the calling thread should time the contended acquisition it is about to make:
  // the target thread, outside a report, one time in a thousand.
  bool ShouldTimeAcquisition();

  // Stores |sample_us| in the ring of |kind| (above 1 is fatal), overwriting the oldest once
  // 256 are held.
  void RecordSample(int64_t sample_us, uint32_t kind);

  // Hands the samples of |kind| to |receiver| oldest first and empties the ring. A kind
  // above 1 or a report inside a report is fatal.
  void ReportSamples(uint32_t kind, FunctionRef<void(int64_t)> receiver);

 private:
  struct Ring {
    int64_t samples[kRingSize];
    uint64_t count;
  };

  Ring rings_[2];
  FastRandomGenerator generator_;
  bool reporting_ = false;
  std::atomic<uint32_t> target_thread_id_{0};
};

// On the target thread only: reports both rings into the exponential histograms
// "Scheduling.ContendedLockAcquisitionTime.BaseLock.<thread name>" and
// "...SlabwickLock.<thread name>" (1 us to 1 s, 100 buckets), emptying them. Samples are
// recorded only when the tick clock is high-resolution. Elsewhere does nothing.
void ReportLockContentionHistograms();

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_LOCK_CONTENTION_RECORDER_H_
