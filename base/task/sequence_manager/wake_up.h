// CachedNow: a current time read from a clock at most once, passed by pointer through one
// scheduling step so every consumer sees the same time. WakeUp: one request to wake the
// thread at a time, with the leeway and delay policy that say how far it may move.
//
// Thread-safety: plain values; a CachedNow belongs to the stack frame that made it.

#ifndef BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_H_
#define BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_H_

#include "base/task/pending_task.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace base::sequence_manager {

class CachedNow {
 public:
  // Holds `now` from the start.
  explicit CachedNow(TimeTicks now) : now_(now), has_now_(true) {}
  // Reads `clock` on the first Now().
  explicit CachedNow(const TickClock* clock) : tick_clock_(clock) {}
  CachedNow(const CachedNow&) = delete;
  CachedNow& operator=(const CachedNow&) = delete;

  TimeTicks Now() {
    if (!has_now_) {
      now_ = tick_clock_->NowTicks();
      has_now_ = true;
    }
    return now_;
  }
  // Holds `now` from here on (a reading taken elsewhere).
  void Set(TimeTicks now) {
    now_ = now;
    has_now_ = true;
  }
  // Whether a time is held already (no clock read needed).
  bool has_value() const { return has_now_; }

 private:
  TimeTicks now_;
  bool has_now_ = false;
  const TickClock* tick_clock_ = nullptr;
};

struct WakeUp {
  TimeTicks time;
  TimeDelta leeway;
  DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner;

  // time - leeway for PreferEarly, else time (saturating).
  TimeTicks earliest_time() const {
    return delay_policy == DelayPolicy::kFlexiblePreferEarly ? time - leeway : time;
  }
  // time + leeway for NoSooner, else time (saturating).
  TimeTicks latest_time() const {
    return delay_policy == DelayPolicy::kFlexibleNoSooner ? time + leeway : time;
  }
  // An immediate wake-up: every field zero.
  bool is_immediate() const { return time.is_null(); }

  friend bool operator==(const WakeUp& a, const WakeUp& b) {
    return a.time == b.time && a.leeway == b.leeway && a.delay_policy == b.delay_policy;
  }
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_H_
