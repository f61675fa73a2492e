// The clocks: tick-source selection between the performance counter and the
// rollover-protected millisecond clock, the tick-derived wall clock, thread CPU time from
// the time-stamp counter, and the reference-counted high-resolution timer requests.

#include "base/time/time.h"

#include <windows.h>
#include <intrin.h>
#include <mmsystem.h>

#include <atomic>
#include <string>

#include "base/check.h"
#include "base/command_line.h"
#include "base/cpu.h"
#include "base/rand_util.h"
#include "base/synchronization/lock.h"
#include "base/time/internal/clock_internal.h"
#include "base/time/time_override.h"
#include "base/time/winmm_interface.h"

namespace base {

namespace internal {

// Converts a performance-counter reading to microseconds at `frequency` counts per second.
// Example: 25,000,000 counts at 10,000,000 per second gives 25,000,000 × 1,000,000 / 10,000,000 =
// 2,500,000 µs.
int64_t QpcToMicroseconds(int64_t count, int64_t frequency) {
  constexpr int64_t kMicrosecondsPerSecond = 1000000;
  // The largest count whose product with 1,000,000 fits in 63 bits.
  constexpr int64_t kQpcOverflowThreshold = 0x7FFFFFFFFFFFFFFF / kMicrosecondsPerSecond;
  // Multiplying before dividing keeps sub-second precision, and below the threshold the product
  // cannot overflow.
  if (count <= kQpcOverflowThreshold)
    return count * kMicrosecondsPerSecond / frequency;
  // Past the threshold, whole seconds and the remainder are scaled separately. The remainder is
  // below `frequency`, so its product stays small. Example: 10^13 counts at 10^7 per second are
  // 10^6 whole seconds (10^12 µs) with leftover 0.
  const int64_t whole_seconds = count / frequency;
  const int64_t leftover = count % frequency;
  return whole_seconds * kMicrosecondsPerSecond + leftover * kMicrosecondsPerSecond / frequency;
}

// Extends the wrapping 32-bit millisecond reading to 64 bits and returns it as microsecond ticks.
// `state` packs the wrap count in bits 16–31 and the top byte of the last reading in bits 0–7, and
// carries bits 8–15 over unchanged. A reading whose top byte is below the stored one means the
// clock wrapped, so a wrap is only seen when calls are less than one 2^32 ms cycle apart.
TimeTicks RolloverProtectedNow(std::atomic<uint32_t>& state, FunctionRef<uint32_t()> read_ms) {
  for (;;) {
    const uint32_t old_state = state.load(std::memory_order_relaxed);
    const uint32_t now32 = read_ms();
    const uint32_t now_top = now32 >> 24;
    uint32_t rollovers = old_state >> 16;
    // Example: stored top byte 0xFF with 2 wraps; reading 0x00001000 has top byte 0, so the count
    // becomes 3 and the result is (3 << 32 | 0x1000) ms. The count itself wraps at 16 bits.
    if (now_top < (old_state & 0xFF))
      rollovers = (rollovers + 1) & 0xFFFF;
    const uint32_t new_state = (rollovers << 16) | (old_state & 0xFF00) | now_top;
    uint32_t expected = old_state;
    // A failed swap means another thread folded in a newer reading: read the clock again
    // rather than compare a stale reading with it (which would count a false rollover).
    if (new_state == old_state ||
        state.compare_exchange_strong(expected, new_state, std::memory_order_relaxed)) {
      const uint64_t ms = (static_cast<uint64_t>(rollovers) << 32) | now32;
      return TimeTicks::FromInternalValue(static_cast<int64_t>(ms * 1000));
    }
  }
}

// Never chooses the counter when the frequency is not positive. Otherwise it chooses it when the
// CPU has an invariant time-stamp counter or the switch state forces it. A present switch with any
// value but "enabled" forces nothing, yet an invariant counter still wins. Example: kAbsent
// without an invariant counter gives true for a draw of 0.3 and false for 0.7.
bool ChooseQpcTicks(int64_t frequency, bool invariant_tsc, HighResSwitch switch_state,
                    std::string_view switch_value, double random_draw) {
  if (frequency <= 0)
    return false;
  bool forced = false;
  switch (switch_state) {
    case HighResSwitch::kNoCommandLine:
      break;
    case HighResSwitch::kPresent:
      forced = switch_value == "enabled";
      break;
    case HighResSwitch::kAbsent:
      forced = random_draw < 0.5;
      break;
  }
  return forced || invariant_tsc;
}

// Wall time is the system time captured at an anchor plus the ticks elapsed since that anchor. The
// anchor is retaken once it is older than 60 s, and a zero `wall_us` marks an anchor never set.
// Example: with the anchor at 5,000,000 µs of ticks, a reading of 5,250,000 gives anchor time +
// 250,000 µs. At 70,000,000 the 65 s gap retakes the anchor, and ticks are read again.
Time WallClockNow(WallClockAnchor& anchor, TimeTicks (*ticks_now)(), int64_t (*system_time_us)()) {
  constexpr int64_t kMaxAnchorAgeUs = 60 * 1000000;
  auto synchronise = [&] {
    anchor.ticks_us = ticks_now().ToInternalValue();
    anchor.wall_us = system_time_us();
  };
  if (anchor.wall_us == 0)
    synchronise();
  int64_t elapsed;
  for (;;) {
    const TimeTicks ticks = ticks_now();
    elapsed = (ticks - TimeTicks::FromInternalValue(anchor.ticks_us)).InMicroseconds();
    if (elapsed <= kMaxAnchorAgeUs)
      break;
    synchronise();
  }
  return Time::FromInternalValue(anchor.wall_us) + TimeDelta::FromMicroseconds(elapsed);
}

// Computes the time-stamp counter's rate from paired samples. It returns 0 (unknown) when the
// frequency is not positive or less than 50 ms separate the samples. Example: 1,000,000 counts at
// 10,000,000 per second is 0.1 s, and a TSC difference of 300,000,000 then gives 3,000,000,000 per
// second.
double TscTicksPerSecond(uint64_t tsc_first, uint64_t tsc_now, int64_t qpc_first, int64_t qpc_now,
                         int64_t qpc_frequency) {
  constexpr double kMinimumMeasurementSeconds = 0.05;
  if (qpc_frequency <= 0)
    return 0;
  const double elapsed_seconds =
      static_cast<double>(qpc_now - qpc_first) / static_cast<double>(qpc_frequency);
  if (elapsed_seconds < kMinimumMeasurementSeconds)
    return 0;
  return static_cast<double>(tsc_now - tsc_first) / elapsed_seconds;
}

// These are the indirections behind the Now functions. ScopedTimeClockOverrides swaps them, and
// SelectTickClock swaps in the chosen tick source.
std::atomic<Time (*)()> g_time_now_function{&TimeNowFromTicks};
std::atomic<TimeTicks (*)()> g_time_ticks_now_function{&TimeTicksNow};
std::atomic<ThreadTicks (*)()> g_thread_ticks_now_function{&ThreadTicksNow};

}  // namespace internal

namespace {

using TicksFunction = TimeTicks (*)();

constexpr char kForceHighResTimeTicksSwitch[] = "force-high-res-timeticks";

TimeTicks InitialTicksNow();

// Holds InitialTicksNow until the first read selects a clock, then QpcTicksNow or
// RolloverProtectedTickNow from then on.
std::atomic<TicksFunction> g_tick_source{&InitialTicksNow};
// Written before the selected source is published (release), read after it (acquire).
int64_t g_qpc_frequency = 0;
std::atomic<uint32_t> g_rollover_state{0};
// Static storage starts zeroed, so the first WallClockNow call sets the anchor.
internal::WallClockAnchor g_wall_clock_anchor;

TimeTicks QpcTicksNow() {
  LARGE_INTEGER count;
  ::QueryPerformanceCounter(&count);
  return TimeTicks::FromInternalValue(internal::QpcToMicroseconds(count.QuadPart, g_qpc_frequency));
}

// Goes through GetWinmmApi so that a test fake can serve the millisecond readings.
TimeTicks RolloverProtectedTickNow() {
  return internal::RolloverProtectedNow(g_rollover_state,
                                        [] { return GetWinmmApi().TimeGetTime(); });
}

// Picks the tick source and publishes it. Racing callers all reach the compare-exchange, but only
// the first publishes, and each loser returns the winner's function, so every caller ends up on
// one clock.
TicksFunction SelectTickClock() {
  LARGE_INTEGER ticks_per_sec;
  // A failed query is recorded as 0. The remaining inputs then keep their defaults, and
  // ChooseQpcTicks returns false.
  if (!::QueryPerformanceFrequency(&ticks_per_sec)) {
    ticks_per_sec.QuadPart = 0;
    NOTREACHED_WITH_MILESTONE(138);
  }
  CHECK_WITH_MILESTONE(ticks_per_sec.QuadPart > 0, 138);

  bool invariant_tsc = false;
  internal::HighResSwitch switch_state = internal::HighResSwitch::kNoCommandLine;
  std::string switch_value;
  // 1.0 is never below 0.5, so the default draw forces nothing.
  double random_draw = 1.0;
  if (ticks_per_sec.QuadPart > 0) {
    invariant_tsc = CpuInfo().has_non_stop_time_stamp_counter();
    // Without an initialised command line the state stays kNoCommandLine, and only the invariant
    // counter decides.
    if (CommandLine::InitializedForCurrentProcess()) {
      const CommandLine& command_line = *CommandLine::ForCurrentProcess();
      if (command_line.HasSwitch(kForceHighResTimeTicksSwitch)) {
        switch_state = internal::HighResSwitch::kPresent;
        switch_value = command_line.GetSwitchValueASCII(kForceHighResTimeTicksSwitch);
      } else {
        // Half the processes without an invariant counter use the performance counter, so
        // both clocks are exercised in the field.
        switch_state = internal::HighResSwitch::kAbsent;
        random_draw = RandDouble();
      }
    }
  }
  const bool use_qpc = internal::ChooseQpcTicks(ticks_per_sec.QuadPart, invariant_tsc, switch_state,
                                                switch_value, random_draw);
  const TicksFunction chosen = use_qpc ? &QpcTicksNow : &RolloverProtectedTickNow;

  // Stored before the release compare-exchange, so a thread that acquires QpcTicksNow also sees
  // the frequency it divides by.
  g_qpc_frequency = ticks_per_sec.QuadPart;
  TicksFunction expected = &InitialTicksNow;
  if (g_tick_source.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel)) {
    // Later reads skip one indirection, unless a test has replaced the clock meanwhile.
    TicksFunction now_function = &TimeTicksNow;
    internal::g_time_ticks_now_function.compare_exchange_strong(now_function, chosen);
    return chosen;
  }
  // On failure the compare-exchange has written the already published function into `expected`.
  return expected;
}

TimeTicks InitialTicksNow() {
  return SelectTickClock()();
}

// FILETIME counts 100-ns intervals, so dividing by 10 gives microseconds: 10,000,000 intervals are
// 1,000,000 µs.
int64_t PreciseSystemTimeMicroseconds() {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  const uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(v / 10);
}

int64_t ReadQpc() {
  LARGE_INTEGER v;
  ::QueryPerformanceCounter(&v);
  return v.QuadPart;
}

int64_t ReadQpcFrequency() {
  LARGE_INTEGER v;
  if (!::QueryPerformanceFrequency(&v))
    return 0;
  return v.QuadPart;
}

std::atomic<double> g_tsc_ticks_per_second{0};

// Returns the cached rate, or else measures against first samples taken on the very first call.
// Until 50 ms have passed since then it returns 0 and caches nothing. Raising the thread's
// priority keeps the paired TSC and counter reads close together.
double MeasureTscTicksPerSecond() {
  const double known = g_tsc_ticks_per_second.load(std::memory_order_relaxed);
  if (known != 0)
    return known;

  HANDLE thread = ::GetCurrentThread();
  const int saved_priority = ::GetThreadPriority(thread);
  ::SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
  // These function-local statics are initialised once, on the first call, and serve as the start
  // of every later measurement.
  static const uint64_t tsc_first = __rdtsc();
  static const int64_t qpc_first = ReadQpc();
  static const int64_t qpc_frequency = ReadQpcFrequency();
  const uint64_t tsc_now = __rdtsc();
  const int64_t qpc_now = ReadQpc();
  ::SetThreadPriority(thread, saved_priority);

  const double rate =
      internal::TscTicksPerSecond(tsc_first, tsc_now, qpc_first, qpc_now, qpc_frequency);
  if (rate != 0)
    g_tsc_ticks_per_second.store(rate, std::memory_order_relaxed);
  return rate;
}

std::atomic<WinmmApi*> g_winmm_test_api{nullptr};

// The high-resolution timer requests: activation count and the period last requested.
struct HighResolutionTimerState {
  // Guards both fields, so the count and the period requested from the system change together.
  Lock lock;
  int32_t activation_count = 0;
  uint32_t requested_period_ms = 0;
};

// Allocated on first use and never deleted, so no destructor runs for it at exit.
HighResolutionTimerState& HighResTimer() {
  static HighResolutionTimerState* const state = new HighResolutionTimerState();
  return *state;
}

}  // namespace

Time Time::Now() {
  return internal::g_time_now_function.load(std::memory_order_relaxed)();
}

TimeTicks TimeTicks::Now() {
  return internal::g_time_ticks_now_function.load(std::memory_order_relaxed)();
}

bool TimeTicks::IsHighResolution() {
  return IsHighResolutionTicks();
}

ThreadTicks ThreadTicks::Now() {
  return internal::g_thread_ticks_now_function.load(std::memory_order_relaxed)();
}

// The acquire load pairs with SelectTickClock's release, making g_qpc_frequency visible before
// QpcTicksNow runs.
TimeTicks TimeTicksNow() {
  return g_tick_source.load(std::memory_order_acquire)();
}

Time TimeNowFromTicks() {
  return internal::WallClockNow(g_wall_clock_anchor, &TimeTicksNow, &PreciseSystemTimeMicroseconds);
}

// Converts this thread's cycle count to microseconds with the measured rate. Example:
// 6,000,000,000 cycles at 3,000,000,000 per second is 2 s, giving 2,000,000.
ThreadTicks ThreadTicksNow() {
  ULONG64 cycles = 0;
  // Some platforms (Wine among them) cannot read thread cycle times; report 0 then, as
  // while the rate is unknown, rather than an arbitrary value.
  if (!::QueryThreadCycleTime(::GetCurrentThread(), &cycles))
    return ThreadTicks();
  const double rate = MeasureTscTicksPerSecond();
  if (rate == 0)
    return ThreadTicks();
  return ThreadTicks::FromInternalValue(
      static_cast<int64_t>(static_cast<double>(cycles) / rate * 1000000.0));
}

// Forces selection when no source is published yet, so the answer matches the clock that later
// reads use.
bool IsHighResolutionTicks() {
  TicksFunction source = g_tick_source.load(std::memory_order_acquire);
  if (source == &InitialTicksNow)
    source = SelectTickClock();
  return source == &QpcTicksNow;
}

// Holds an 8 ms system timer period while the activation count is nonzero and releases it when the
// count returns to 0. Example: two activations issue one TimeBeginPeriod(8). The first
// deactivation calls nothing, and the second calls TimeEndPeriod(8). It always returns true.
bool ActivateHighResolutionTimer(bool activating) {
  constexpr uint32_t kHighResolutionPeriodMs = 8;
  HighResolutionTimerState& state = HighResTimer();
  AutoLock hold(state.lock);
  state.activation_count += activating ? 1 : -1;
  const uint32_t wanted = state.activation_count == 0 ? 0 : kHighResolutionPeriodMs;
  if (wanted != state.requested_period_ms) {
    WinmmApi& winmm = GetWinmmApi();
    // The old period is released before a new one is requested, so each begin pairs with an end of
    // the same value.
    if (state.requested_period_ms != 0)
      winmm.TimeEndPeriod(state.requested_period_ms);
    state.requested_period_ms = wanted;
    if (wanted != 0)
      winmm.TimeBeginPeriod(wanted);
  }
  return true;
}

bool CpuHasInvariantTsc() {
  static const bool invariant_tsc = CpuInfo().has_non_stop_time_stamp_counter();
  return invariant_tsc;
}

WinmmApi::~WinmmApi() = default;

uint32_t WinmmApi::TimeGetTime() {
  return ::timeGetTime();
}

uint32_t WinmmApi::TimeBeginPeriod(uint32_t period_ms) {
  return ::timeBeginPeriod(period_ms);
}

uint32_t WinmmApi::TimeEndPeriod(uint32_t period_ms) {
  return ::timeEndPeriod(period_ms);
}

WinmmApi& GetWinmmApi() {
  static WinmmApi system_api;
  WinmmApi* test_api = g_winmm_test_api.load(std::memory_order_acquire);
  return test_api ? *test_api : system_api;
}

// The exchange returns the fake being replaced, so nested scopes restore in reverse order.
ScopedWinmmApiForTesting::ScopedWinmmApiForTesting(WinmmApi* api)
    : previous_(g_winmm_test_api.exchange(api, std::memory_order_acq_rel)) {}

ScopedWinmmApiForTesting::~ScopedWinmmApiForTesting() {
  g_winmm_test_api.store(previous_, std::memory_order_release);
}

// Clears only the bookkeeping; it issues no TimeEndPeriod for a period already requested.
void ResetHighResolutionTimerForTesting() {
  HighResolutionTimerState& state = HighResTimer();
  AutoLock hold(state.lock);
  state.activation_count = 0;
  state.requested_period_ms = 0;
}

namespace subtle {

// A null argument leaves that clock unchanged. All three current functions are saved and restored
// by the destructor. SelectTickClock replaces the ticks function only while it is still
// TimeTicksNow, so tick selection leaves an active override in place.
ScopedTimeClockOverrides::ScopedTimeClockOverrides(Time (*time_now)(), TimeTicks (*ticks_now)(),
                                                   ThreadTicks (*thread_ticks_now)())
    : saved_time_(internal::g_time_now_function.load()),
      saved_ticks_(internal::g_time_ticks_now_function.load()),
      saved_thread_ticks_(internal::g_thread_ticks_now_function.load()) {
  if (time_now)
    internal::g_time_now_function.store(time_now);
  if (ticks_now)
    internal::g_time_ticks_now_function.store(ticks_now);
  if (thread_ticks_now)
    internal::g_thread_ticks_now_function.store(thread_ticks_now);
}

ScopedTimeClockOverrides::~ScopedTimeClockOverrides() {
  internal::g_time_now_function.store(saved_time_);
  internal::g_time_ticks_now_function.store(saved_ticks_);
  internal::g_thread_ticks_now_function.store(saved_thread_ticks_);
}

}  // namespace subtle

}  // namespace base
