// File: installer/util/paths/path_inside.h
//
// The one test of whether a path lies inside a directory, for every check that decides what
// setup may record, touch or delete under an install directory. It compares whole
// components without regard to case, as the file system does, so that a drive root holds
// every path of its drive:
//
//   IsPathInside(FilePath(L"C:\\"), FilePath(L"C:\\Temp\\setup_journal"));   // true
//   IsPathInside(FilePath(L"C:\\App"), FilePath(L"C:\\Application\\x"));     // false
//
// Thread-safety: a pure function.

#ifndef INSTALLER_UTIL_PATHS_PATH_INSIDE_H_
#define INSTALLER_UTIL_PATHS_PATH_INSIDE_H_

#include "base/files/file_path.h"

namespace installer {

// True when `path` lies strictly below `dir`: both are absolute, `path` names no parent
// ("..") component, and every component of `dir` equals the one of `path` at the same place
// ignoring case. Roots compare as roots whatever their separators ("C:\" and "C:/" hold the
// same paths; "\\server\share" holds "//SERVER/share/x"). The "\\?\" form is compared as
// written: "\\?\C:\a" is inside "\\?\C:\" but not inside "C:\". A path is not inside itself,
// whatever spelling of it Windows resolves to the same folder: any other path is first read
// as Windows reads it ("." components go, trailing dots and spaces as the system drops them),
// so "C:\App\.", "C:\App\.\" and "C:\App\ " are C:\App, and "C:\App.\x" is inside it.
bool IsPathInside(const base::FilePath& dir, const base::FilePath& path);

// The entry directly in `dir` that `entry` (below `dir`) lies in, or `entry` itself when it
// is directly in `dir` or not below it.
base::FilePath TopLevelEntry(const base::FilePath& dir, const base::FilePath& entry);

}  // namespace installer

#endif  // INSTALLER_UTIL_PATHS_PATH_INSIDE_H_
