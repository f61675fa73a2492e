/*
 * Implements the process-wide contention recorder. Lock's contended path asks
 * ShouldTimeAcquisition whether to time its wait, then calls RecordSample, and
 * ReportLockContentionHistograms drains each ring into a histogram named after the target thread.
 * While a report runs, reporting_ makes ShouldTimeAcquisition return false.
 */
#include "base/synchronization/lock_contention_recorder.h"

#include <windows.h>
#include <string.h>

#include <string>

#include "base/histogram_recorder.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {

namespace {

constexpr double kSamplingProbability = 0.001;

// Adds a time sample in microseconds to the exponential histogram |name| (1 us to 1 s, 100
// buckets, uploaded); recorded only with a high-resolution tick clock.
void AddTimeMicrosecondsGranularity(const std::string& name, int64_t sample_us) {
  RecordHistogramCustomMicrosecondsTimes(name, TimeDelta::FromMicroseconds(sample_us), 1, 1000000,
                                         100);
}

}  // namespace

LockContentionRecorder& LockContentionRecorder::GetInstance() {
  // The object is allocated on first use and never deleted; the language makes the initialization
  // of the local static happen once.
  static LockContentionRecorder* const instance = new LockContentionRecorder();
  return *instance;
}

LockContentionRecorder::LockContentionRecorder() {
  // Zeroing sets both counts to 0, which is what marks each ring as empty.
  memset(rings_, 0, sizeof(rings_));
}

void LockContentionRecorder::SetTargetThread() {
  const uint32_t self = ::GetCurrentThreadId();
  // Thread id 0 stands for no target. Setting the current target again is allowed; any other
  // thread traps.
  const uint32_t previous = target_thread_id_.exchange(self, std::memory_order_acq_rel);
  if (previous != 0 && previous != self)
    __builtin_trap();
}

bool LockContentionRecorder::IsTargetThread() const {
  return target_thread_id_.load(std::memory_order_acquire) == ::GetCurrentThreadId();
}

bool LockContentionRecorder::ShouldTimeAcquisition() {
  // While a report runs, no acquisition is timed, so locks taken by the receiver never reach
  // RecordSample.
  if (!IsTargetThread() || reporting_)
    return false;
  return ShouldSampleWithProbability(generator_, kSamplingProbability);
}

void LockContentionRecorder::RecordSample(int64_t sample_us, uint32_t kind) {
  if (kind > kKindAllocatorLock)
    __builtin_trap();
  Ring& ring = rings_[kind];
  // Writes at count modulo 256, so sample n (counting from 1) lands in slot (n-1) % 256, and
  // sample 257 overwrites sample 1.
  ring.samples[ring.count % kRingSize] = sample_us;
  ++ring.count;
}

void LockContentionRecorder::ReportSamples(uint32_t kind, FunctionRef<void(int64_t)> receiver) {
  if (reporting_ || kind > kKindAllocatorLock)
    __builtin_trap();
  reporting_ = true;
  Ring& ring = rings_[kind];
  const uint64_t count = ring.count;
  // With fewer than 256 samples, slots 0 to count-1 already run oldest first.
  if (count < kRingSize) {
    for (uint64_t i = 0; i < count; ++i)
      receiver(ring.samples[i]);
  } else {
    // A full ring's oldest slot is the next one to be written. For example, count 300 gives 300 %
    // 256 = 44, so output starts at slot 44, which holds sample 45, and wraps around to slot 43.
    const uint64_t oldest = count % kRingSize;
    for (uint64_t i = 0; i < kRingSize; ++i)
      receiver(ring.samples[(oldest + i) % kRingSize]);
  }
  ring.count = 0;
  reporting_ = false;
}

void ReportLockContentionHistograms() {
  LockContentionRecorder& recorder = LockContentionRecorder::GetInstance();
  if (!recorder.IsTargetThread())
    return;
  // The target thread never changes, so each name is built once, at its first report.
  static const std::string lock_histogram =
      std::string("Scheduling.ContendedLockAcquisitionTime.BaseLock.") +
      PlatformThread::GetNameForCurrentThread();
  // The lambdas can use the static name without capturing it, because it has static storage
  // duration.
  recorder.ReportSamples(LockContentionRecorder::kKindLock, [](int64_t sample) {
    AddTimeMicrosecondsGranularity(lock_histogram, sample);
  });
  static const std::string allocator_lock_histogram =
      std::string("Scheduling.ContendedLockAcquisitionTime.SlabwickLock.") +
      PlatformThread::GetNameForCurrentThread();
  recorder.ReportSamples(LockContentionRecorder::kKindAllocatorLock, [](int64_t sample) {
    AddTimeMicrosecondsGranularity(allocator_lock_histogram, sample);
  });
}

}  // namespace base
