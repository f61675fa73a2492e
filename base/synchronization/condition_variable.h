// ConditionVariable: a Windows condition variable bound to a `Lock`. `Wait` must be called with
// the lock held; it releases the lock while waiting and holds it again when it returns.
// Wake-ups may be spurious: re-test the predicate in a loop.
//
//   base::AutoLock hold(lock);
//   while (!ready) condition.Wait();
//
// Thread-safety: any thread may signal; waiters must hold the bound lock. The condition
// variable must not outlive its lock.

#ifndef BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
#define BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_

#include <windows.h>

#include "base/location.h"
#include "base/synchronization/lock.h"

namespace base {

class ConditionVariable {
 public:
  explicit ConditionVariable(Lock* user_lock);
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;
  ~ConditionVariable();

  // Waits until signaled (or spuriously woken); the bound lock must be held.
  void Wait(const Location& from_here = Location::Current());
  // Wakes one waiter.
  void Signal();
  // Wakes every waiter.
  void Broadcast();

  // Waits of a condition variable that is only waited on while its thread is idle open no
  // blocking scope.
  void declare_only_used_while_idle() { waiting_is_blocking_ = 0; }

 private:
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
  SRWLOCK* srwlock_;
  int32_t waiting_is_blocking_ = 1;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
