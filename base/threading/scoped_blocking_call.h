// Blocking-call scopes: code that may block the calling thread on input/output, a child
// process or a wait marks the stretch with one of these. The scope tells task scheduling that
// the thread is blocked (a thread pool may compensate) and records the stretch as a trace
// slice in category "base" with the caller's location.
//
//   {
//     base::ScopedBlockingCall scoped_blocking_call(FROM_HERE, base::BlockingType::kMayBlock);
//     ::ReadFile(...);
//   }
//
// Waits on the library's own events, condition variables and thread joins use
// `ScopedBlockingCallWithBaseSyncPrimitives`.
//
// Thread-safety: scopes are per thread and nest strictly, destroyed in reverse order.

#ifndef BASE_THREADING_SCOPED_BLOCKING_CALL_H_
#define BASE_THREADING_SCOPED_BLOCKING_CALL_H_

#include "base/location.h"
#include "base/task/scoped_blocking_call_internal.h"
#include "base/threading/blocking_type.h"
#include "base/threading/internal/blocking_trace_slice.h"

namespace base {

class ScopedBlockingCall {
 public:
  ScopedBlockingCall(const Location& location, BlockingType blocking_type);
  ScopedBlockingCall(const ScopedBlockingCall&) = delete;
  ScopedBlockingCall& operator=(const ScopedBlockingCall&) = delete;
  ~ScopedBlockingCall();

  // True when this stretch will block (this scope or an enclosing one is `kWillBlock`).
  bool is_will_block() const { return core_.is_will_block(); }

 private:
  BlockingCallScope core_;
  internal::BlockingTraceSlice slice_;
};

// The scope around waits on the library's own synchronisation primitives.
class ScopedBlockingCallWithBaseSyncPrimitives {
 public:
  ScopedBlockingCallWithBaseSyncPrimitives(const Location& location, BlockingType blocking_type);
  ScopedBlockingCallWithBaseSyncPrimitives(const ScopedBlockingCallWithBaseSyncPrimitives&) =
      delete;
  ScopedBlockingCallWithBaseSyncPrimitives& operator=(
      const ScopedBlockingCallWithBaseSyncPrimitives&) = delete;
  ~ScopedBlockingCallWithBaseSyncPrimitives();

  bool is_will_block() const { return core_.is_will_block(); }

 private:
  BlockingCallScope core_;
  internal::BlockingTraceSlice slice_;
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_BLOCKING_CALL_H_
