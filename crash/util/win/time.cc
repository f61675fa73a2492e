/*
 * Converts FILETIME tick counts of 100 nanoseconds by splitting whole seconds of 10,000,000 ticks
 * from the remainder; epoch results are shifted by kSecondsFrom1601To1970.
 */
#include "crash/util/win/time.h"

namespace snagwell {
namespace {

uint64_t ToUint64(const FILETIME& filetime) {
  return (static_cast<uint64_t>(filetime.dwHighDateTime) << 32) | filetime.dwLowDateTime;
}

}  // namespace

Timespec FiletimeToTimespecEpoch(const FILETIME& filetime) {
  const uint64_t ticks = ToUint64(filetime);
  Timespec result;
  // Example: kEpochTicks + 15000000 gives 1 second and 5000000 ticks left, which is 500000000
  // nanoseconds.
  result.tv_sec = static_cast<int64_t>(ticks / 10000000) - kSecondsFrom1601To1970;
  result.tv_nsec = static_cast<int32_t>((ticks % 10000000) * 100);
  return result;
}

Timeval FiletimeToTimevalEpoch(const FILETIME& filetime) {
  // Converts to microseconds before subtracting the epoch offset, also in microseconds.
  const uint64_t microseconds =
      ToUint64(filetime) / 10 - static_cast<uint64_t>(kSecondsFrom1601To1970) * 1000000;
  Timeval result;
  result.tv_sec = static_cast<int32_t>(microseconds / 1000000);
  result.tv_usec = static_cast<int32_t>(microseconds % 1000000);
  return result;
}

Timeval FiletimeToTimevalInterval(const FILETIME& filetime) {
  const uint64_t ticks = ToUint64(filetime);
  Timeval result;
  result.tv_sec = static_cast<int32_t>(ticks / 10000000);
  // Ticks divided by 10 are microseconds; their remainder below a million is the fraction.
  result.tv_usec = static_cast<int32_t>((ticks / 10) % 1000000);
  return result;
}

Timeval GetTimeOfDay() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return FiletimeToTimevalEpoch(now);
}

}  // namespace snagwell
