// File: installer/util/install_directories.h
//
// Where an install lives: the base directory of a level (program files for system level,
// local application data per user), the default install directory and an installed
// version's directory. Every install directory is base + "Vorelund\Vorelund" (the install
// sub-directory) + "Application"; version directories are named by dotted version text.
//
// Thread-safety: the functions keep no state; the path service serialises its own work.

#ifndef INSTALLER_UTIL_INSTALL_DIRECTORIES_H_
#define INSTALLER_UTIL_INSTALL_DIRECTORIES_H_

#include "base/files/file_path.h"
#include "base/version.h"

namespace installer {

inline constexpr wchar_t kInstallBinaryDir[] = L"Application";

// An existing directory for path key `key`: the path service's answer when it is an existing
// directory, else (for the program-files and local application-data keys) the matching
// environment variable when it names an existing absolute directory without "..". Empty
// otherwise.
base::FilePath GetExistingDirectoryForKey(int key);

// Program files (system level) or local application data + install sub-directory +
// "Application". Stops the process when the base directory cannot be found.
base::FilePath GetDefaultInstallDirectory(bool system_level);

// The first existing base + install sub-directory + "Application" + `version` over the
// level's base directories (program files, then the 32-bit program files on non-x86
// systems; local application data per user); empty when none exists. `version` must be
// valid.
base::FilePath FindVersionDirectory(bool system_level, const base::Version& version);

// Whether `dir` is one of the level's own install directories: base + install sub-directory
// + "Application" over the level's base directories (those of `FindVersionDirectory`),
// compared without regard to case or trailing separators. A directory that a registry value
// names anywhere else is no install directory of this program's own choosing.
bool IsOwnInstallDirectory(bool system_level, const base::FilePath& dir);

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_DIRECTORIES_H_
