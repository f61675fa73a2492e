// File: base/time/winmm_interface.h
//
// The multimedia-timer calls the clocks make (timeGetTime for the millisecond clock,
// timeBeginPeriod/timeEndPeriod for the high-resolution timer requests), behind an interface.
// The real implementation is the default; the seam exists because the effect of a system
// timer-period request cannot be observed from a test, so tests install a fake that counts
// the calls and serves chosen millisecond readings.
//
// Thread-safety: the installed instance is read atomically; install a fake only while no
// other thread reads the clocks through it.

#ifndef BASE_TIME_WINMM_INTERFACE_H_
#define BASE_TIME_WINMM_INTERFACE_H_

#include <stdint.h>

namespace base {

class WinmmInterface {
 public:
  virtual ~WinmmInterface() = default;
  // Milliseconds since system start, wrapping every 2^32 ms.
  virtual uint32_t TimeGetTime() = 0;
  // Request and release of a system timer period in milliseconds; 0 on success.
  virtual uint32_t TimeBeginPeriod(uint32_t period_ms) = 0;
  virtual uint32_t TimeEndPeriod(uint32_t period_ms) = 0;
};

// The instance in use (the real one unless replaced).
WinmmInterface* GetWinmmInterface();
// Installs |winmm| (null restores the real one); returns the previous instance.
WinmmInterface* SetWinmmInterfaceForTesting(WinmmInterface* winmm);

// Clears the high-resolution timer's count and requested period, so that a test starts from
// a process that has made no request. Not for product code.
void ResetHighResolutionTimerForTesting();

}  // namespace base

#endif  // BASE_TIME_WINMM_INTERFACE_H_
