// TakeFreeNumberedName: gives a caller the names "<path><infix><n>", n = first, first + 1,
// ..., last, until one is taken, for keeping a file aside under a name of its own without
// ever replacing one kept earlier (a damaged file renamed or copied aside, for example).
//
//   base::FilePath kept;
//   bool moved = base::TakeFreeNumberedName(path, L".damaged.", 1, 100,
//       [&](const base::FilePath& name) {
//         return ::MoveFileExW(path.value().c_str(), name.value().c_str(), 0) != FALSE;
//       }, &kept);

#ifndef BASE_FILES_FREE_NUMBERED_NAME_H_
#define BASE_FILES_FREE_NUMBERED_NAME_H_

#include <windows.h>

#include <string>
#include <string_view>

#include "base/files/file_path.h"

namespace base {

// `take` tries one name and returns true when it took it, else false with the system error
// set. A name that exists already (ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS) is passed over;
// any other failure ends the search. True with `*taken` set when a name was taken; false with
// the system error set otherwise, ERROR_FILE_EXISTS when every name exists.
template <class Take>
bool TakeFreeNumberedName(const FilePath& path, std::wstring_view infix, int first, int last,
                          Take take, FilePath* taken) {
  for (int n = first; n <= last; ++n) {
    const FilePath candidate(path.value() + std::wstring(infix) + std::to_wstring(n));
    if (take(candidate)) {
      *taken = candidate;
      return true;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      return false;
  }
  ::SetLastError(ERROR_FILE_EXISTS);
  return false;
}

}  // namespace base

#endif  // BASE_FILES_FREE_NUMBERED_NAME_H_
