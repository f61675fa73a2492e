// File: base/time/internal/clock_internal.h
//
// The arithmetic cores of the clocks in base/time/time_win.cc, as pure functions so that
// their edges (counter overflow, millisecond-counter rollover, wall-clock re-synchronisation,
// source choice, counter-rate measurement) can be exercised with chosen readings.

#ifndef BASE_TIME_INTERNAL_CLOCK_INTERNAL_H_
#define BASE_TIME_INTERNAL_CLOCK_INTERNAL_H_

#include <stdint.h>

#include <atomic>
#include <string_view>

#include "base/function_ref.h"
#include "base/time/time.h"

namespace base::internal {

// Microseconds of a performance-counter reading |count| at |frequency| counts per second,
// truncating, without overflowing for any non-negative count.
int64_t QpcToMicroseconds(int64_t count, int64_t frequency);

// One read of the rollover-protected millisecond clock: folds a reading of |read_ms| (a
// timeGetTime value) into |state| (bits 0-7: top byte of the last reading; bits 16-31:
// rollovers seen; bits 8-15 carried unchanged) and returns the extended reading in
// microseconds. When another thread changes |state| meanwhile, the clock is read again.
TimeTicks RolloverProtectedNow(std::atomic<uint32_t>& state, FunctionRef<uint32_t()> read_ms);

// How the process command line speaks about "force-high-res-timeticks".
enum class HighResSwitch {
  kNoCommandLine,  // the process command line is not initialised
  kAbsent,         // initialised, without the switch
  kPresent,        // initialised, with the switch (value in |switch_value|)
};

// Whether the tick clock should be the performance counter. |frequency| is the counter's
// rate (not above 0: never); |random_draw| is a value in [0, 1) used only when the command
// line is initialised and lacks the switch.
bool ChooseQpcTicks(int64_t frequency, bool invariant_tsc, HighResSwitch switch_state,
                    std::string_view switch_value, double random_draw);

// The wall-clock anchor: the wall time and the ticks read together at the last
// synchronisation; a wall time of 0 means none yet.
struct WallClockAnchor {
  int64_t wall_us = 0;
  int64_t ticks_us = 0;
};

// One read of the tick-derived wall clock: synchronises |anchor| (ticks first, then the
// system time) when it is unset or more than 60 s of ticks old, then returns the anchor's
// wall time plus the ticks elapsed since.
Time WallClockNow(WallClockAnchor& anchor, TimeTicks (*ticks_now)(), int64_t (*system_time_us)());

// The time-stamp-counter rate in counts per second from a first and a current reading of
// the time-stamp counter and the performance counter; 0 when less than 0.05 s of
// performance-counter time separates the readings (too short to trust).
double TscTicksPerSecond(uint64_t tsc_first, uint64_t tsc_now, int64_t qpc_first, int64_t qpc_now,
                         int64_t qpc_frequency);

}  // namespace base::internal

#endif  // BASE_TIME_INTERNAL_CLOCK_INTERNAL_H_
