// File: base/time/elapsed_timer.h
//
// ElapsedTimer measures the time since its construction on the monotonic clock.
//
//   base::ElapsedTimer timer;
//   DoWork();
//   base::TimeDelta took = timer.Elapsed();
//
// Thread-safety: const methods may be called concurrently.

#ifndef BASE_TIME_ELAPSED_TIMER_H_
#define BASE_TIME_ELAPSED_TIMER_H_

#include "base/time/time.h"

namespace base {

class ElapsedTimer {
 public:
  ElapsedTimer() : start_(TimeTicks::Now()) {}

  // TimeTicks::Now minus the start, saturating (a start far in the past gives the largest
  // delta, never an overflow).
  TimeDelta Elapsed() const { return TimeTicks::Now() - start_; }
  TimeTicks start_time() const { return start_; }

 private:
  TimeTicks start_;
};

}  // namespace base

#endif  // BASE_TIME_ELAPSED_TIMER_H_
