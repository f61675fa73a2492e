// Conversions from the Windows FILETIME (100-nanosecond intervals since 1601-01-01 UTC) to
// the seconds-based forms the crash library's snapshots and files use.

#ifndef CRASH_UTIL_WIN_TIME_H_
#define CRASH_UTIL_WIN_TIME_H_

#include <windows.h>
#include <stdint.h>

namespace snagwell {

// Seconds and nanoseconds.
struct Timespec {
  int64_t tv_sec = 0;
  int32_t tv_nsec = 0;
};

// Seconds and microseconds, each 32 bits as in the minidump format.
struct Timeval {
  int32_t tv_sec = 0;
  int32_t tv_usec = 0;
};

// Seconds between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

// A point in time as seconds and nanoseconds since 1970.
Timespec FiletimeToTimespecEpoch(const FILETIME& filetime);
// A point in time as seconds and microseconds since 1970.
Timeval FiletimeToTimevalEpoch(const FILETIME& filetime);
// A duration as seconds and microseconds.
Timeval FiletimeToTimevalInterval(const FILETIME& filetime);
// The current time as seconds and microseconds since 1970.
Timeval GetTimeOfDay();

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_TIME_H_
