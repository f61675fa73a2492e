// File: base/time/time_override.h
//
// Replaces the clocks behind Time::Now, TimeTicks::Now and ThreadTicks::Now for the life of
// a scope, so that code reading time can be tested with a clock the test drives.
//
//   base::subtle::ScopedTimeClockOverrides clocks(&FakeTimeNow, &FakeTicksNow, nullptr);
//
// Not thread-safe: install overrides only while no other thread reads the clocks. Scopes
// must not overlap.

#ifndef BASE_TIME_TIME_OVERRIDE_H_
#define BASE_TIME_TIME_OVERRIDE_H_

#include <atomic>

#include "base/time/time.h"

namespace base {

namespace internal {
// The replaceable clock pointers read by the ::Now functions.
extern std::atomic<Time (*)()> g_time_now_function;
extern std::atomic<TimeTicks (*)()> g_time_ticks_now_function;
extern std::atomic<ThreadTicks (*)()> g_thread_ticks_now_function;
}  // namespace internal

namespace subtle {

class ScopedTimeClockOverrides {
 public:
  // A null function leaves that clock as it is.
  ScopedTimeClockOverrides(Time (*time_now)(), TimeTicks (*ticks_now)(),
                           ThreadTicks (*thread_ticks_now)());
  ScopedTimeClockOverrides(const ScopedTimeClockOverrides&) = delete;
  ScopedTimeClockOverrides& operator=(const ScopedTimeClockOverrides&) = delete;
  // Restores the clocks that were in place at construction.
  ~ScopedTimeClockOverrides();

 private:
  Time (*saved_time_)();
  TimeTicks (*saved_ticks_)();
  ThreadTicks (*saved_thread_ticks_)();
};

}  // namespace subtle
}  // namespace base

#endif  // BASE_TIME_TIME_OVERRIDE_H_
