// Semaphore: a counting Win32 semaphore, the only wake-up mechanism of the crash library's
// worker threads. Any thread may signal or wait. Creation, signalling and closing failures
// end the process ("CreateSemaphore").

#ifndef CRASH_UTIL_THREAD_SEMAPHORE_H_
#define CRASH_UTIL_THREAD_SEMAPHORE_H_

#include <windows.h>

namespace snagwell {

class Semaphore {
 public:
  explicit Semaphore(int initial_count);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits up to `seconds` (infinity of either sign: without limit; otherwise truncated to
  // whole milliseconds, a negative time not waiting). True when signalled, false on
  // time-out.
  bool TimedWait(double seconds);
  // Adds one to the count; each signal ends at most one wait.
  void Signal();

 private:
  HANDLE semaphore_;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_THREAD_SEMAPHORE_H_
