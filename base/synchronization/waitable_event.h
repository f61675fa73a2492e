// WaitableEvent: a Windows event object with timed waits and waits on several events at once.
// A manual-reset event stays signaled until `Reset`; an automatic-reset event is reset by the
// one wait it releases. Waits run inside a blocking-call scope and link, in traces, the signal
// to the wake-up.
//
//   base::WaitableEvent done;
//   ...  // another thread calls done.Signal()
//   if (!done.TimedWait(base::TimeDelta::FromSeconds(5))) { ...timed out... }
//
// Thread-safety: every operation may be called from any thread.

#ifndef BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
#define BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_

#include <windows.h>
#include <stddef.h>

#include "base/location.h"
#include "base/time/time.h"
#include "base/win/owned_handle.h"

namespace base {

class WaitableEvent {
 public:
  enum class ResetPolicy { kManual = 0, kAutomatic = 1 };
  enum class InitialState { kSignaled = 0, kNotSignaled = 1 };

  // A new unnamed event; failing to create it ends the process.
  explicit WaitableEvent(ResetPolicy reset_policy = ResetPolicy::kManual,
                         InitialState initial_state = InitialState::kNotSignaled);
  // Adopts an existing event handle; an invalid handle ends the process.
  explicit WaitableEvent(OwnedHandle event_handle);
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;
  ~WaitableEvent();

  void Reset();
  void Signal();
  // Polls the event. On an automatic-reset event a true answer consumes the signal.
  bool IsSignaled();

  // Waits until the event is signaled.
  void Wait(const Location& from_here = Location::Current());
  // Waits at most `wait_delta` (rounded up to whole milliseconds on the monotonic clock);
  // true when the event was signaled in time. Zero or negative only polls.
  bool TimedWait(TimeDelta wait_delta, const Location& from_here = Location::Current());

  // Waits until one of `count` events (1 to 64) is signaled and returns its index; the lowest
  // index wins when several are. Any other count, and a failed wait, end the process.
  static size_t WaitMany(WaitableEvent** events, size_t count);

  // Marks an event that is waited on only while its thread is idle: it emits no trace events
  // and its waits open no blocking scope.
  void declare_only_used_while_idle() { only_used_while_idle_ = true; }

  HANDLE handle() const { return handle_.Get(); }

 private:
  bool TimedWaitImpl(TimeDelta wait_delta);
  uint64_t FlowId() const;

  OwnedHandle handle_;
  bool only_used_while_idle_ = false;
};

// Records an unexpected wait result and its last error in crash keys and asks for a
// rate-limited dump without crashing (at most one a day).
void ReportInvalidWaitableEventResult(DWORD result, DWORD last_error);

namespace internal {

// The time-out to hand Windows for `remaining` time: whole milliseconds rounded up, INFINITE
// only for an infinite remainder. A finite remainder too long for one wait is waited in the
// longest finite piece; the caller re-checks its deadline.
DWORD WaitMillisecondsFor(TimeDelta remaining);

}  // namespace internal

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
