#include "base/synchronization/lock_contention_recorder.h"

#include <windows.h>

#include <string.h>

namespace base {

namespace {
constexpr double kSamplingProbability = 0.001;
}  // namespace

LockContentionRecorder& LockContentionRecorder::GetInstance() {
  static LockContentionRecorder* const instance = new LockContentionRecorder();
  return *instance;
}

LockContentionRecorder::LockContentionRecorder() { memset(rings_, 0, sizeof(rings_)); }

void LockContentionRecorder::SetTargetThread() {
  const uint32_t self = ::GetCurrentThreadId();
  const uint32_t previous = target_thread_id_.exchange(self, std::memory_order_acq_rel);
  if (previous != 0 && previous != self) __builtin_trap();
}

bool LockContentionRecorder::IsTargetThread() const {
  return target_thread_id_.load(std::memory_order_acquire) == ::GetCurrentThreadId();
}

bool LockContentionRecorder::ShouldTimeAcquisition() {
  if (!IsTargetThread() || reporting_) return false;
  return ShouldSampleWithProbability(generator_, kSamplingProbability);
}

void LockContentionRecorder::RecordSample(int64_t sample_us, uint32_t kind) {
  if (kind > kKindAllocatorLock) __builtin_trap();
  Ring& ring = rings_[kind];
  ring.samples[ring.count % kRingSize] = sample_us;
  ++ring.count;
}

void LockContentionRecorder::ReportSamples(uint32_t kind, FunctionRef<void(int64_t)> receiver) {
  if (reporting_ || kind > kKindAllocatorLock) __builtin_trap();
  reporting_ = true;
  Ring& ring = rings_[kind];
  const uint64_t count = ring.count;
  if (count < kRingSize) {
    for (uint64_t i = 0; i < count; ++i) receiver(ring.samples[i]);
  } else {
    const uint64_t oldest = count % kRingSize;
    for (uint64_t i = 0; i < kRingSize; ++i) receiver(ring.samples[(oldest + i) % kRingSize]);
  }
  ring.count = 0;
  reporting_ = false;
}

}  // namespace base
