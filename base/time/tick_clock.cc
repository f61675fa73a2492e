/*
 * Supplies the process-wide default tick clock, whose readings follow any override installed on
 * TimeTicks::Now.
 */
#include "base/time/tick_clock.h"

namespace base {

const DefaultTickClock* DefaultTickClock::GetInstance() {
  // Built once on first call, with thread-safe static initialisation, and never deleted.
  static const DefaultTickClock* const instance = new DefaultTickClock();
  return instance;
}

TimeTicks DefaultTickClock::NowTicks() const {
  return TimeTicks::Now();
}

}  // namespace base
