// File: installer/util/installer_logging.h
//
// Sets up the installer log of a setup run: picks the file ("tamsolin_installer.log" in the
// temporary directory unless the preferences name one), trims it when it has grown past
// 1 MiB, points the process's logging at it and registers the run as an event-tracing log
// provider.
//
// Thread-safety: call InitInstallerLogging once on the main thread before other threads log.

#ifndef INSTALLER_UTIL_INSTALLER_LOGGING_H_
#define INSTALLER_UTIL_INSTALLER_LOGGING_H_

#include <stdint.h>

#include "base/files/file_path.h"

namespace installer {

class InitialPreferences;

inline constexpr wchar_t kInstallerLogFileName[] = L"tamsolin_installer.log";
// A log larger than this is cut at start-up to its last kTruncatedInstallerLogSize bytes.
inline constexpr int64_t kMaxInstallerLogSize = 1024 * 1024;
inline constexpr int64_t kTruncatedInstallerLogSize = 512 * 1024;

enum TruncateResult : int32_t {
  LOGFILE_UNTOUCHED = 0,
  LOGFILE_TRUNCATED = 1,
  LOGFILE_DELETED = 2,
};

// Configures the run's logging from the preferences ("disable_logging", "verbose_logging",
// "log_file"). Only the first call in a process does anything.
void InitInstallerLogging(const InitialPreferences& prefs);

// "log_file" when set and not a directory or a device, else the (system or user) temporary
// directory + the default name; the bare file name when no directory can be found.
base::FilePath GetInstallerLogFilePath(const InitialPreferences& prefs);

// Shortens a log larger than kMaxInstallerLogSize to its tail; deletes it when it cannot be
// read. Never leaves a torn file: the tail is written to a new file at `log_file`.
TruncateResult TruncateInstallerLog(const base::FilePath& log_file);

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALLER_LOGGING_H_
