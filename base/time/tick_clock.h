// File: base/time/tick_clock.h
//
// TickClock is the source of monotonic time that task scheduling and other time-driven code
// read, so that tests can drive time by hand. DefaultTickClock reads TimeTicks::Now.
//
// Thread-safety: NowTicks of the default clock may be called from any thread; other clocks
// state their own contract.

#ifndef BASE_TIME_TICK_CLOCK_H_
#define BASE_TIME_TICK_CLOCK_H_

#include "base/time/time.h"

namespace base {

class TickClock {
 public:
  virtual ~TickClock() = default;
  // The current monotonic time of this clock.
  virtual TimeTicks NowTicks() const = 0;
};

class DefaultTickClock : public TickClock {
 public:
  // The process-wide instance (created on first use, never destroyed).
  static const DefaultTickClock* GetInstance();

  TimeTicks NowTicks() const override;
};

}  // namespace base

#endif  // BASE_TIME_TICK_CLOCK_H_
