// File: tracing/base/time.h
//
// Clocks of the tracing library: a monotonic nanosecond clock over the performance counter,
// thread CPU time through the time-stamp counter, local time formatting, the time-zone offset,
// a microsecond sleep and the host facts a trace records.
//
// The readings come from `ClockApi`, whose default is the real processor and system clocks.
// The seam exists because Wine fails QueryThreadCycleTime (thread CPU time reads 0 there) and
// its C runtime's strftime("%z") gives a zone name instead of an offset, so tests serve chosen
// counter readings and the offset comes from GetTimeZoneInformation.
//
// Thread-safety: every function may be called from any thread. Install a test clock only
// while no other thread reads the clocks.

#ifndef TRACING_BASE_TIME_H_
#define TRACING_BASE_TIME_H_

#include <stdint.h>

#include <optional>
#include <string>

namespace lumetra {

class ClockApi {
 public:
  virtual ~ClockApi() = default;
  virtual int64_t QueryPerformanceCounter() = 0;
  virtual int64_t QueryPerformanceFrequency() = 0;
  // Cycles the current thread has run, or nullopt when the system cannot tell.
  virtual std::optional<uint64_t> QueryThreadCycleTime() = 0;
  virtual uint64_t ReadTsc() = 0;
  // The local offset from UTC in effect now, written as strftime's "%z" writes it ("+0530",
  // "-0800"); "" when the system cannot tell.
  virtual std::string LocalUtcOffsetText() = 0;
  // Sleeps |ms| milliseconds (the real sleep unless a test counts them instead).
  virtual void SleepMilliseconds(uint32_t ms);
};

// The clock in use (the real one unless a test replaced it).
ClockApi& GetClockApi();

// Replaces the clock for the lifetime of the object; the TSC rate measured so far is forgotten
// on both ends so that each test measures its own.
class ScopedClockApiForTesting {
 public:
  explicit ScopedClockApiForTesting(ClockApi* clock);
  ~ScopedClockApiForTesting();
  ScopedClockApiForTesting(const ScopedClockApiForTesting&) = delete;
  ScopedClockApiForTesting& operator=(const ScopedClockApiForTesting&) = delete;

 private:
  ClockApi* previous_;
};

// Nanoseconds of the performance counter.
uint64_t MonotonicNowNs();

// Time-stamp-counter ticks per second, measured once after at least 50 ms of process life;
// 0 while not yet known.
double EstimateTscRate();

// CPU time of the current thread in nanoseconds; 0 while the TSC rate is unknown or the
// thread's cycle count cannot be read.
int64_t ThreadCpuTimeNs();

// Sleeps |us| microseconds rounded up to whole milliseconds.
void SleepMicroseconds(uint32_t us);

// The local time now formatted with strftime |format| (at most 79 characters; an empty
// result is fatal).
std::string FormatLocalTime(const std::string& format);

// The local offset from UTC in minutes, when the system reports one.
std::optional<int32_t> TimezoneOffsetMinutes();

// Parses an offset written "+hhmm" or "-hhmm" (exactly 5 characters) into minutes.
std::optional<int32_t> ParseTimezoneOffset(const std::string& text);

// Facts about the host that a trace records; only the time-zone offset is known here.
struct HostInfo {
  std::optional<int32_t> timezone_offset_minutes;
};
HostInfo GetHostInfo();

}  // namespace lumetra

#endif  // TRACING_BASE_TIME_H_
