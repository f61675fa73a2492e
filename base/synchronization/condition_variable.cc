/*
 * Implements ConditionVariable with the Windows SRW condition variable calls, sleeping on the SRW
 * lock of the bound Lock. Unless declare_only_used_while_idle was called, Wait opens a may-block
 * scope first.
 */
#include "base/synchronization/condition_variable.h"

#include <optional>

#include "base/threading/scoped_blocking_call.h"

namespace base {

ConditionVariable::ConditionVariable(Lock* user_lock) : srwlock_(user_lock->native_handle()) {}

ConditionVariable::~ConditionVariable() {
  srwlock_ = nullptr;
}

void ConditionVariable::Wait(const Location& from_here) {
  std::optional<ScopedBlockingCallWithBaseSyncPrimitives> scoped_blocking_call;
  if (waiting_is_blocking_ == 1)
    scoped_blocking_call.emplace(from_here, BlockingType::kMayBlock);
  // Spurious wake-ups are the caller's to handle by re-testing its predicate.
  ::SleepConditionVariableSRW(&cv_, srwlock_, INFINITE, 0);
}

void ConditionVariable::Signal() {
  ::WakeConditionVariable(&cv_);
}

void ConditionVariable::Broadcast() {
  ::WakeAllConditionVariable(&cv_);
}

}  // namespace base
