// SetWriteTimeHoursAfter2020: gives a file a last-write time of its own choosing, so that tests
// of code ordering files by that time need no sleeping.
#ifndef TESTING_FILE_WRITE_TIME_H_
#define TESTING_FILE_WRITE_TIME_H_

#include <windows.h>

#include <cstdint>

#include "base/files/file_path.h"

namespace testing_support {

// Gives `path` the last-write time of `hours` hours after 1 January 2020; false when the file
// cannot be opened or its time set.
inline bool SetWriteTimeHoursAfter2020(const base::FilePath& path, int hours) {
  HANDLE file = ::CreateFileW(path.value().c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  const uint64_t ticks = 132223104000000000ull + hours * 36000000000ull;
  FILETIME time = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool set = ::SetFileTime(file, nullptr, nullptr, &time) != FALSE;
  ::CloseHandle(file);
  return set;
}

}  // namespace testing_support

#endif  // TESTING_FILE_WRITE_TIME_H_
