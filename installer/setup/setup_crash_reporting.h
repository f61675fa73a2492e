// File: installer/setup/setup_crash_reporting.h
//
// Crash reporting for a setup run: prepares the crash-key store during start-up, chooses the
// crash-dump directory of a system-level run, and fills the crash keys that describe the run
// ("operation", "system-level", "state-key", "ap", "cohort-name", "current-version" and the
// command-line switches). Setup never starts a crash handler of its own, so its keys live
// only in its memory.
//
//   installer::ConfigureCrashReportingForSetup(prefs, installer_state);
//   installer::SetInitialCrashKeys(installer_state);
//   installer::SetCrashKeysFromCommandLine(command_line);
//
// Thread-safety: main thread, during start-up (SetCurrentVersionCrashKey later, same thread).

#ifndef INSTALLER_SETUP_SETUP_CRASH_REPORTING_H_
#define INSTALLER_SETUP_SETUP_CRASH_REPORTING_H_

#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/version.h"

namespace installer {

class InitialPreferences;
class InstallerState;

// Installs the crash-key store and (system level) the crash-dump directory; collects the
// report attachments. Called once.
void ConfigureCrashReportingForSetup(const InitialPreferences& prefs,
                                     const InstallerState& installer_state);

// Sets "operation", "system-level", "state-key" (when not empty), "ap" and "cohort-name".
void SetInitialCrashKeys(const InstallerState& installer_state);

// Records the number of switches ("num-switches") and each switch ("switch-1", ...).
void SetCrashKeysFromCommandLine(const base::CommandLine& command_line);

// Sets "current-version" to `version`'s dotted text, or clears it for an invalid version.
void SetCurrentVersionCrashKey(const base::Version& version);

// The value of the crash key `name` as crash reports would carry it; false when it has none.
bool GetSetupCrashKeyValueForTesting(const char* name, std::string* value);

// The crash-handler personality (`type`=snagwell-handler); returns its exit code.
int RunAsSnagwellHandler(const base::CommandLine& command_line, const base::FilePath& user_data_dir,
                         const char* process_type_switch, const char* user_data_dir_switch);

}  // namespace installer

#endif  // INSTALLER_SETUP_SETUP_CRASH_REPORTING_H_
