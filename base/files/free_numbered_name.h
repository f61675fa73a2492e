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

#include <limits>
#include <string>
#include <string_view>

#include "base/files/file_enumerator.h"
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

// How many names "<path><infix><n>" a search must try so that one of them is free: one more
// than the entries of `path`'s folder whose names begin with "<name><infix>", as the folder
// is now. No number of names that others took leaves a search of that many without one.
inline int NumberedNamesToTry(const FilePath& path, std::wstring_view infix) {
  FileEnumerator entries(path.DirName(), /*recursive=*/false,
                         FileEnumerator::FILES | FileEnumerator::DIRECTORIES,
                         path.BaseName().value() + std::wstring(infix) + L"*");
  int count = 0;
  while (count < std::numeric_limits<int>::max() - 1 && !entries.Next().empty())
    ++count;
  return count + 1;
}

}  // namespace base

#endif  // BASE_FILES_FREE_NUMBERED_NAME_H_
