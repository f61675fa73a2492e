/*
 * Time sources of the tracing library, all read through a replaceable ClockApi pointer. Monotonic
 * time scales the performance counter to nanoseconds. Thread CPU time divides the thread's cycle
 * count by a TSC rate that is measured against the performance counter and cached. The UTC offset
 * is produced by the clock as "+hhmm" text and parsed back into minutes. Installing or removing a
 * test clock discards the cached calibration, so the next estimate starts over.
 */
#include "tracing/base/time.h"

#include <windows.h>
#include <intrin.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "tracing/base/logging.h"

namespace lumetra {
namespace {

class RealClock : public ClockApi {
 public:
  int64_t QueryPerformanceCounter() override {
    LARGE_INTEGER value;
    ::QueryPerformanceCounter(&value);
    return value.QuadPart;
  }
  int64_t QueryPerformanceFrequency() override {
    LARGE_INTEGER value;
    ::QueryPerformanceFrequency(&value);
    return value.QuadPart;
  }
  std::optional<uint64_t> QueryThreadCycleTime() override {
    ULONG64 cycles = 0;
    if (!::QueryThreadCycleTime(GetCurrentThread(), &cycles))
      return std::nullopt;
    return cycles;
  }
  uint64_t ReadTsc() override { return __rdtsc(); }
  std::string LocalUtcOffsetText() override {
    // The C runtime's "%z" names the zone instead of giving the offset, so the offset comes
    // from the system's zone record: bias is minutes west of UTC.
    TIME_ZONE_INFORMATION zone;
    const DWORD kind = GetTimeZoneInformation(&zone);
    if (kind == TIME_ZONE_ID_INVALID)
      return std::string();
    LONG bias = zone.Bias;
    if (kind == TIME_ZONE_ID_DAYLIGHT)
      bias += zone.DaylightBias;
    else if (kind == TIME_ZONE_ID_STANDARD)
      bias += zone.StandardBias;
    // For example, a zone record bias of 300 with a standard bias of 0 gives east = -300 and the
    // text "-0500".
    const LONG east = -bias;
    const LONG magnitude = east < 0 ? -east : east;
    char text[16];
    snprintf(text, sizeof(text), "%c%02ld%02ld", east < 0 ? '-' : '+', magnitude / 60,
             magnitude % 60);
    return text;
  }
};

RealClock g_real_clock;
// Starts at the real clock. The testing scope swaps it and puts back the previous pointer.
std::atomic<ClockApi*> g_clock{&g_real_clock};

// The TSC calibration: the first readings of the process and the rate measured from them.
struct TscCalibration {
  std::once_flag initial_once;
  uint64_t tsc_initial = 0;
  int64_t perf_counter_initial = 0;
  std::atomic<double> rate{0.0};
};
TscCalibration* g_calibration = new TscCalibration();

}  // namespace

ClockApi& GetClockApi() {
  return *g_clock.load(std::memory_order_acquire);
}

ScopedClockApiForTesting::ScopedClockApiForTesting(ClockApi* clock)
    : previous_(g_clock.exchange(clock, std::memory_order_acq_rel)) {
  delete g_calibration;
  g_calibration = new TscCalibration();
}

ScopedClockApiForTesting::~ScopedClockApiForTesting() {
  g_clock.store(previous_, std::memory_order_release);
  delete g_calibration;
  g_calibration = new TscCalibration();
}

uint64_t MonotonicNowNs() {
  ClockApi* clock = &GetClockApi();
  const double counter = static_cast<double>(clock->QueryPerformanceCounter());
  const double frequency = static_cast<double>(clock->QueryPerformanceFrequency());
  // For example, counter 25,000,000 with frequency 10,000,000 gives 2.5e9 ns.
  return static_cast<uint64_t>(counter * 1e9 / frequency);
}

double EstimateTscRate() {
  TscCalibration* calibration = g_calibration;
  // A cached nonzero rate is returned directly, without new readings.
  const double stored = calibration->rate.load(std::memory_order_acquire);
  if (stored != 0.0)
    return stored;
  ClockApi* clock = &GetClockApi();
  HANDLE thread = GetCurrentThread();
  const int priority = GetThreadPriority(thread);
  // The thread runs at the highest priority while the paired TSC and counter readings are taken,
  // so the two readings stay close in time.
  SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
  // The first call in a calibration records the starting pair. Its elapsed time is then tiny, so
  // it normally returns 0.0.
  std::call_once(calibration->initial_once, [&] {
    calibration->tsc_initial = clock->ReadTsc();
    calibration->perf_counter_initial = clock->QueryPerformanceCounter();
  });
  const uint64_t tsc_now = clock->ReadTsc();
  const int64_t perf_counter_now = clock->QueryPerformanceCounter();
  SetThreadPriority(thread, priority);
  const int64_t frequency = clock->QueryPerformanceFrequency();
  const int64_t perf_counter_initial = calibration->perf_counter_initial;
  LUMETRA_CHECK(perf_counter_now >= perf_counter_initial);
  const double elapsed_seconds =
      static_cast<double>(perf_counter_now - perf_counter_initial) / static_cast<double>(frequency);
  // Below 50 ms the rate is not stored, and later calls measure again from the same starting pair.
  if (elapsed_seconds < 0.05)
    return 0.0;
  const uint64_t tsc_initial = calibration->tsc_initial;
  LUMETRA_CHECK(tsc_now >= tsc_initial);
  // For example, 0.1 s elapsed and a TSC delta of 300,000,000 give a rate of 3e9 per second.
  const double rate = static_cast<double>(tsc_now - tsc_initial) / elapsed_seconds;
  calibration->rate.store(rate, std::memory_order_release);
  return rate;
}

int64_t ThreadCpuTimeNs() {
  const std::optional<uint64_t> cycles = GetClockApi().QueryThreadCycleTime();
  const double rate = EstimateTscRate();
  // A missing cycle count or an uncalibrated rate gives 0. With 6e9 cycles at 3e9 per second, the
  // result is 2e9 ns.
  if (!cycles || rate == 0.0)
    return 0;
  return static_cast<int64_t>(static_cast<double>(*cycles) / rate * 1e9);
}

void ClockApi::SleepMilliseconds(uint32_t ms) {
  Sleep(ms);
}

void SleepMicroseconds(uint32_t us) {
  // Rounds up to whole milliseconds: 1 µs becomes 1 ms, 1500 µs becomes 2 ms, and 0 stays 0.
  GetClockApi().SleepMilliseconds(static_cast<uint32_t>((static_cast<uint64_t>(us) + 999) / 1000));
}

std::string FormatLocalTime(const std::string& format) {
  const time_t raw_time = time(nullptr);
  struct tm local_tm;
  LUMETRA_CHECK(localtime_s(&local_tm, &raw_time) == 0);
  char buf[80];
  // strftime returns 0 for an empty result or one over 79 characters, and either is fatal here.
  LUMETRA_CHECK(strftime(buf, 80, format.c_str(), &local_tm) > 0);
  return buf;
}

std::optional<int32_t> ParseTimezoneOffset(const std::string& text) {
  // Only five characters with a leading sign are accepted. "-0500" gives -300 minutes, and "+0530"
  // gives 330.
  if (text.size() != 5 || (text[0] != '+' && text[0] != '-'))
    return std::nullopt;
  char sign = 0;
  int hours = 0;
  int minutes = 0;
  if (sscanf(text.c_str(), "%c%2d%2d", &sign, &hours, &minutes) != 3)
    return std::nullopt;
  const int32_t offset = hours * 60 + minutes;
  return sign == '-' ? -offset : offset;
}

std::optional<int32_t> TimezoneOffsetMinutes() {
  return ParseTimezoneOffset(GetClockApi().LocalUtcOffsetText());
}

HostInfo GetHostInfo() {
  HostInfo info;
  // Only the time zone offset is filled in, and it is empty when the clock gives no parsable text.
  info.timezone_offset_minutes = TimezoneOffsetMinutes();
  return info;
}

}  // namespace lumetra
