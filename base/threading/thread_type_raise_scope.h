// Temporary raises of a thread's type. `ThreadTypeRaiseScope` raises the calling thread to at
// least a target type for the life of the scope (the important-file writer raises its thread
// while it writes). `RaisableThreadTypeScope` lets another thread raise this one while the
// scope lives; it keeps a real handle of the thread for that.
//
//   {
//     base::ThreadTypeRaiseScope raise(base::ThreadType::kAboveNormal);
//     ...  // runs at above-normal priority unless the thread was already higher
//   }
//
// Thread-safety: scopes live on one thread's stack and are destroyed in reverse order of
// construction; `RaisableThreadTypeScope::RaiseThreadType` may be called from any thread.

#ifndef BASE_THREADING_THREAD_TYPE_RAISE_SCOPE_H_
#define BASE_THREADING_THREAD_TYPE_RAISE_SCOPE_H_

#include <atomic>
#include <optional>

#include "base/threading/platform_thread.h"
#include "base/win/owned_handle.h"

namespace base {

// The part both scopes share: the starting type and the link to the enclosing scope.
class ThreadTypeRaiseScopeBase {
 public:
  ThreadTypeRaiseScopeBase(const ThreadTypeRaiseScopeBase&) = delete;
  ThreadTypeRaiseScopeBase& operator=(const ThreadTypeRaiseScopeBase&) = delete;

  ThreadType starting_type() const { return starting_type_; }
  // The type this scope raised the thread to; empty when it did not raise it.
  std::optional<ThreadType> boosted_type() const { return boosted_type_; }

 protected:
  ThreadTypeRaiseScopeBase();
  ~ThreadTypeRaiseScopeBase();

  ThreadType starting_type_;
  std::optional<ThreadType> boosted_type_;
  ThreadTypeRaiseScopeBase* const previous_scope_;
};

class ThreadTypeRaiseScope : public ThreadTypeRaiseScopeBase {
 public:
  // `target` above `kHighest` is a fatal error.
  explicit ThreadTypeRaiseScope(ThreadType target);
  ~ThreadTypeRaiseScope();

  bool raised() const { return boosted_type_.has_value(); }
};

class RaisableThreadTypeScope : public ThreadTypeRaiseScopeBase {
 public:
  RaisableThreadTypeScope();
  ~RaisableThreadTypeScope();

  // Raises the scope's thread to `target` (at most `kHighest`) when that is above its
  // starting type; the scope's destructor restores the starting type. Any thread may call it.
  void RaiseThreadType(ThreadType target);
  // A real handle of the scope's thread, valid while the scope lives.
  HANDLE thread_handle() const { return thread_handle_.Get(); }

 private:
  OwnedHandle thread_handle_;
  std::atomic<bool> raised_{false};
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_TYPE_RAISE_SCOPE_H_
