// File: installer/util/installed_files.h
//
// What marks a directory as holding this program's install. Install directories and version
// folders are named by registry values and by folder names that anyone can give a folder of
// their own; a path is treated as setup's only when setup's own files are in it. Used before
// anything is written to or deleted from a directory that a record or a name points at.
//
//   if (!installer::HoldsBrowserInstall(dir, L"1.2.3.4")) ...;  // a stale record
//
// Thread-safety: the functions keep no state; each looks at the file system afresh.

#ifndef INSTALLER_UTIL_INSTALLED_FILES_H_
#define INSTALLER_UTIL_INSTALLED_FILES_H_

#include <string>

#include "base/files/file_path.h"

namespace installer {

// Whether `version_dir` is a version folder that setup installed: its "Installer" folder
// holds setup's own copy, "setup.exe", as a file. A folder whose name merely parses as a
// version is not one.
bool IsInstalledVersionDirectory(const base::FilePath& version_dir);

// Whether `dir` holds an install of the browser: "vorelund.exe" as a file, or the version
// folder `version_dir_name` (when not empty) that `IsInstalledVersionDirectory` accepts.
bool HoldsBrowserInstall(const base::FilePath& dir, const std::wstring& version_dir_name);

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALLED_FILES_H_
