/*
 * Slow path of SlabwickLock: retries the SRW lock between growing pause bursts, then blocks,
 * timing only that blocking wait when the process-wide hook asks.
 */
#include "allocator/slabwick_lock.h"

#include <atomic>

#include "base/time/allocator_tick_clock.h"

namespace slabwick {

namespace {

std::atomic<LockContentionHook*> g_contention_hook{nullptr};
std::atomic<LockClockFunction> g_lock_clock{&base::AllocatorTicksNow};

// Measures one blocking acquisition when the hook asks for it.
class ContentionTimer {
 public:
  ContentionTimer() : hook_(g_contention_hook.load(std::memory_order_relaxed)) {
    if (hook_ && hook_->ShouldTime()) {
      start_ = g_lock_clock.load(std::memory_order_relaxed)();
      started_ = true;
    }
  }
  ~ContentionTimer() {
    if (started_)
      hook_->RecordAcquisitionTime(g_lock_clock.load(std::memory_order_relaxed)() - start_);
  }

 private:
  LockContentionHook* const hook_;
  base::TimeTicks start_;
  bool started_ = false;
};

}  // namespace

void SlabwickLock::AcquireContended() {
  const int spin_limit = kLockSpinLimit;
  int burst = 1;
  int spun = 0;
  do {
    if (::TryAcquireSRWLockExclusive(&lock_))
      return;
    for (int i = 0; i < burst; ++i)
      __builtin_ia32_pause();
    spun += burst;
    // The bursts run 1, 2, 4, 8, 16, then 16 each time, so spun reaches 31, 47, 63 and 79. Against
    // a limit of 64 that makes eight tries and 79 pauses before blocking.
    burst = burst * 2 > 16 ? 16 : burst * 2;
  } while (spun < spin_limit);
  // The timer is built only after the spinning, and its destructor records after the blocking
  // acquire returns.
  ContentionTimer timer;
  ::AcquireSRWLockExclusive(&lock_);
}

LockContentionHook* SetLockContentionHook(LockContentionHook* hook) {
  return g_contention_hook.exchange(hook);
}

LockClockFunction SetLockClockForTesting(LockClockFunction clock) {
  return g_lock_clock.exchange(clock ? clock : &base::AllocatorTicksNow);
}

}  // namespace slabwick
