// A tick clock that moves only when a test advances it, for tests of the thread pool's
// time-driven decisions (reclaiming idle workers, the may-block adjustment). Workers read it
// from their own threads while the test advances it, so the reading is atomic. It starts at
// one second, so that a zero TimeTicks never reads as "now".

#ifndef BASE_TASK_TEST_MANUAL_TICK_CLOCK_H_
#define BASE_TASK_TEST_MANUAL_TICK_CLOCK_H_

#include <stdint.h>

#include <atomic>

#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace base::test {

class ManualTickClock : public TickClock {
 public:
  TimeTicks NowTicks() const override { return TimeTicks::FromInternalValue(now_.load()); }
  void Advance(TimeDelta delta) { now_ += delta.InMicroseconds(); }

 private:
  std::atomic<int64_t> now_{1000000};
};

}  // namespace base::test

#endif  // BASE_TASK_TEST_MANUAL_TICK_CLOCK_H_
