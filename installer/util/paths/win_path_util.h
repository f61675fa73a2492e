// File: installer/util/paths/win_path_util.h
//
// Where the update client keeps its files: its directory per scope (under the 32-bit
// program files for the machine, local application data per user), its log and its
// history file. Setup attaches the log and history to its crash reports.
//
// Thread-safety: no state; the path service serialises its own work.

#ifndef INSTALLER_UTIL_PATHS_WIN_PATH_UTIL_H_
#define INSTALLER_UTIL_PATHS_WIN_PATH_UTIL_H_

#include <optional>

#include "base/files/file_path.h"

namespace installer {

enum class UpdaterScope : int {
  kUser = 1,
  kSystem = 2,
};

// (32-bit program files or local app data) + "Tamsolin\TamsolinUpdater"; nothing (after an
// error line) when the base folder is unknown.
std::optional<base::FilePath> GetUpdaterInstallDirectory(UpdaterScope scope);
// The updater directory + "updater.log".
std::optional<base::FilePath> GetUpdaterLogFilePath(UpdaterScope scope);
// The updater directory + "updater_history.jsonl".
std::optional<base::FilePath> GetUpdaterHistoryFilePath(UpdaterScope scope);

}  // namespace installer

#endif  // INSTALLER_UTIL_PATHS_WIN_PATH_UTIL_H_
