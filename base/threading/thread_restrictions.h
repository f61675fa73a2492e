// Scopes that allow blocking or waiting where a thread would otherwise not expect it. In this
// program no thread forbids blocking, so they amount to their trace slices (category "base");
// allowing a wait on the library's primitives outside a blocking scope also excuses the wait
// from the thread's hang watch.
//
// Thread-safety: scopes are per thread and nest strictly.

#ifndef BASE_THREADING_THREAD_RESTRICTIONS_H_
#define BASE_THREADING_THREAD_RESTRICTIONS_H_

#include "base/location.h"
#include "base/threading/internal/blocking_trace_slice.h"

namespace base {

class ScopedAllowBlocking {
 public:
  explicit ScopedAllowBlocking(const Location& location);
  ScopedAllowBlocking(const ScopedAllowBlocking&) = delete;
  ScopedAllowBlocking& operator=(const ScopedAllowBlocking&) = delete;
  ~ScopedAllowBlocking();

 private:
  internal::BlockingTraceSlice slice_;
};

class ScopedAllowBaseSyncPrimitivesOutsideBlockingScope {
 public:
  // Excuses the thread's ongoing wait from hang watching.
  explicit ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(const Location& location);
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(
      const ScopedAllowBaseSyncPrimitivesOutsideBlockingScope&) = delete;
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope& operator=(
      const ScopedAllowBaseSyncPrimitivesOutsideBlockingScope&) = delete;
  ~ScopedAllowBaseSyncPrimitivesOutsideBlockingScope();

 private:
  internal::BlockingTraceSlice slice_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_RESTRICTIONS_H_
