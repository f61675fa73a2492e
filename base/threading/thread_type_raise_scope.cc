/*
 * Each scope links itself as the thread's innermost scope when constructed and unlinks when
 * destroyed, so scopes must end in reverse order. ThreadTypeRaiseScope raises the calling thread
 * through its pseudo-handle only when the target is above the starting type.
 * RaisableThreadTypeScope duplicates a real handle so another thread can raise it later, and
 * restores the starting type afterwards.
 */
#include "base/threading/thread_type_raise_scope.h"

#include "base/immediate_crash.h"
#include "base/threading/internal/thread_type_state.h"

namespace base {

namespace {

void CheckRaiseTarget(ThreadType target) {
  // Rejects negative values and anything above kHighest before any handle is touched.
  if (static_cast<int32_t>(target) < 0 || target > ThreadType::kHighest)
    ImmediateCrash();
}

}  // namespace

ThreadTypeRaiseScopeBase::ThreadTypeRaiseScopeBase()
    : previous_scope_(internal::CurrentThreadTypeState().innermost_scope) {
  // Start from the nearest enclosing raise that is in effect: a scope that did not raise the
  // thread must not make a nested one restore below an outer raise.
  starting_type_ = PlatformThread::GetCurrentThreadType();
  // Example: an outer scope raised the thread to kAboveNormal and a middle scope raised nothing. A
  // new inner scope then starts at kAboveNormal.
  for (const ThreadTypeRaiseScopeBase* scope = previous_scope_; scope;
       scope = scope->previous_scope_) {
    if (scope->boosted_type_) {
      starting_type_ = *scope->boosted_type_;
      break;
    }
  }
  internal::CurrentThreadTypeState().innermost_scope = this;
}

ThreadTypeRaiseScopeBase::~ThreadTypeRaiseScopeBase() {
  internal::CurrentThreadTypeState().innermost_scope = previous_scope_;
}

ThreadTypeRaiseScope::ThreadTypeRaiseScope(ThreadType target) {
  CheckRaiseTarget(target);
  if (starting_type_ < target) {
    boosted_type_ = target;
    internal::ApplyThreadTypeToHandle(::GetCurrentThread(), target);
  }
}

ThreadTypeRaiseScope::~ThreadTypeRaiseScope() {
  if (boosted_type_)
    internal::ApplyThreadTypeToHandle(::GetCurrentThread(), starting_type_);
}

RaisableThreadTypeScope::RaisableThreadTypeScope() {
  HANDLE duplicate = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                        &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    thread_handle_.Reset(duplicate);
  }
}

RaisableThreadTypeScope::~RaisableThreadTypeScope() {
  if (raised_.load(std::memory_order_acquire) && thread_handle_.IsValid()) {
    internal::ApplyThreadTypeToHandle(thread_handle_.Get(), starting_type_);
  }
  thread_handle_.Close();
}

void RaisableThreadTypeScope::RaiseThreadType(ThreadType target) {
  CheckRaiseTarget(target);
  // Nothing happens when the target is not above the start or duplication failed. raised_ is
  // released after the apply, so the destructor restores only after a raise.
  if (!(starting_type_ < target) || !thread_handle_.IsValid())
    return;
  internal::ApplyThreadTypeToHandle(thread_handle_.Get(), target);
  raised_.store(true, std::memory_order_release);
}

}  // namespace base
