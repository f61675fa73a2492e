// ScopedSetEvent: sets an event when the scope ends, on every way out.

#ifndef CRASH_UTIL_WIN_SCOPED_SET_EVENT_H_
#define CRASH_UTIL_WIN_SCOPED_SET_EVENT_H_

#include <windows.h>

namespace snagwell {

class ScopedSetEvent {
 public:
  // `event` is borrowed; null holds nothing.
  explicit ScopedSetEvent(HANDLE event) : event_(event) {}
  ScopedSetEvent(const ScopedSetEvent&) = delete;
  ScopedSetEvent& operator=(const ScopedSetEvent&) = delete;
  // Sets the event if one is held; a failure is logged ("SetEvent").
  ~ScopedSetEvent();

 private:
  HANDLE event_;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_SCOPED_SET_EVENT_H_
