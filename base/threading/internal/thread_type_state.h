// Per-thread type state shared by PlatformThread and the thread-type raise scopes.

#ifndef BASE_THREADING_INTERNAL_THREAD_TYPE_STATE_H_
#define BASE_THREADING_INTERNAL_THREAD_TYPE_STATE_H_

#include <windows.h>
#include <stdint.h>

#include <optional>

#include "base/threading/platform_thread.h"

namespace base {

class ThreadTypeRaiseScopeBase;

namespace internal {

struct ThreadTypeState {
  // The type last set with SetCurrentThreadType.
  std::optional<ThreadType> explicit_type;
  // The type whose settings were last applied to the thread.
  std::optional<ThreadType> effective_type;
  // Active boosts of task scheduling: bit i is a boost to type i.
  uint32_t boost_bits = 0;
  // The innermost raise scope open on the thread.
  ThreadTypeRaiseScopeBase* innermost_scope = nullptr;
};

// The calling thread's state.
ThreadTypeState& CurrentThreadTypeState();

// Applies the Windows settings of `type` to `thread`; a type out of range is fatal.
void ApplyThreadTypeToHandle(HANDLE thread, ThreadType type);

}  // namespace internal
}  // namespace base

#endif  // BASE_THREADING_INTERNAL_THREAD_TYPE_STATE_H_
