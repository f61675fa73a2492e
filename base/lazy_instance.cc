/*
 * Carries the two halves of lazy creation: BeginCreate claims the word by swapping 0 for
 * kCreating, or waits while another thread holds that mark, and CompleteCreate publishes the
 * address and registers any destructor.
 */
#include "base/lazy_instance.h"

#include "base/at_exit.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {

bool LazyInstance::BeginCreate(std::atomic<uintptr_t>& word) {
  uintptr_t expected = 0;
  if (word.compare_exchange_strong(expected, kCreating, std::memory_order_acquire))
    return true;
  if (expected == kCreating) {
    const TimeTicks start = TimeTicks::Now();
    do {
      const TimeDelta waited = TimeTicks::Now() - start;
      // Waiters yield for about the first millisecond, then sleep 1 ms between checks.
      if (waited > TimeDelta::FromMicroseconds(999)) {
        PlatformThread::Sleep(TimeDelta::FromMilliseconds(1));
      } else {
        PlatformThread::YieldCurrentThread();
      }
    } while (word.load(std::memory_order_acquire) == kCreating);
  }
  return false;
}

void LazyInstance::CompleteCreate(std::atomic<uintptr_t>& word, void* instance,
                                  void (*destructor)(void*), void* destructor_arg) {
  word.store(reinterpret_cast<uintptr_t>(instance), std::memory_order_release);
  if (instance && destructor)
    AtExitManager::RegisterCallback(destructor, destructor_arg);
}

}  // namespace base
