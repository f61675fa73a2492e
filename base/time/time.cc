// Conversions of the time types that do not read a clock.

#include "base/time/time.h"

#include <windows.h>

namespace base {

Time FileTimeToTime(int64_t filetime) {
  if (filetime == 0)
    return Time();
  if (filetime == -1)
    return Time::Max();
  return Time::FromDeltaSinceWindowsEpoch(TimeDelta::FromMicroseconds(filetime / 10));
}

int64_t TimeToFileTime(Time time) {
  if (time.is_null())
    return 0;
  if (time.is_max())
    return -1;
  // Wrapping multiplication: values beyond the FILETIME range are the caller's concern.
  return static_cast<int64_t>(static_cast<uint64_t>(time.ToInternalValue()) * 10u);
}

Time Time::FromFileTime(FILETIME ft) {
  const uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return FileTimeToTime(static_cast<int64_t>(v));
}

FILETIME Time::ToFileTime() const {
  const uint64_t v = static_cast<uint64_t>(TimeToFileTime(*this));
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

}  // namespace base
