// File: base/time/winmm_interface.h
//
// WinmmApi: the multimedia-timer calls the clocks make (timeGetTime for the millisecond
// clock, timeBeginPeriod/timeEndPeriod for the high-resolution timer requests). The default
// calls the system. Seam: the effect of a system timer-period request cannot be observed
// from a test, so tests install a fake with `ScopedWinmmApiForTesting` that counts the calls
// and serves chosen millisecond readings.
//
// Thread-safety: the installed instance is read atomically; install a fake only while no
// other thread reads the clocks through it.

#ifndef BASE_TIME_WINMM_INTERFACE_H_
#define BASE_TIME_WINMM_INTERFACE_H_

#include <stdint.h>

namespace base {

class WinmmApi {
 public:
  virtual ~WinmmApi();
  // Milliseconds since system start, wrapping every 2^32 ms.
  virtual uint32_t TimeGetTime();
  // Request and release of a system timer period in milliseconds; 0 on success.
  virtual uint32_t TimeBeginPeriod(uint32_t period_ms);
  virtual uint32_t TimeEndPeriod(uint32_t period_ms);
};

// The process-wide instance: the system's unless a test installed a fake.
WinmmApi& GetWinmmApi();

// Installs `api` for the scope's lifetime; the caller keeps ownership. Scopes nest.
class ScopedWinmmApiForTesting {
 public:
  explicit ScopedWinmmApiForTesting(WinmmApi* api);
  ScopedWinmmApiForTesting(const ScopedWinmmApiForTesting&) = delete;
  ScopedWinmmApiForTesting& operator=(const ScopedWinmmApiForTesting&) = delete;
  ~ScopedWinmmApiForTesting();

 private:
  WinmmApi* previous_;
};

// Clears the high-resolution timer's count and requested period, so that a test starts from
// a process that has made no request. Not for product code.
void ResetHighResolutionTimerForTesting();

}  // namespace base

#endif  // BASE_TIME_WINMM_INTERFACE_H_
