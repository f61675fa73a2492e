// File: base/time/allocator_tick_clock.h
//
// The memory allocator's own monotonic clock, built like TimeTicks::Now but independent of
// it (no command-line switch, no random choice, no checks), so the allocator can read time
// before and beneath the rest of the library: the performance counter when the processor's
// compact record reports an invariant time-stamp counter, else the rollover-protected
// millisecond clock.
//
// Thread-safety: callable from any thread; the source is chosen once, at the first read.

#ifndef BASE_TIME_ALLOCATOR_TICK_CLOCK_H_
#define BASE_TIME_ALLOCATOR_TICK_CLOCK_H_

#include "base/time/time.h"

namespace base {

// The allocator clock's current reading.
TimeTicks AllocatorTicksNow();
// Whether the allocator clock is the performance counter (selects it if not yet done).
bool AllocatorTicksAreHighResolution();

}  // namespace base

#endif  // BASE_TIME_ALLOCATOR_TICK_CLOCK_H_
