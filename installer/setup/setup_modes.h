// File: installer/setup/setup_modes.h
//
// The mode dispatch of setup.exe: after start-up the entry hands the run here, and the first
// switch of a fixed chain that is present picks the one mode the run carries out (EULA,
// OS-upgrade refresh, per-user configuration, developer and browser registration, old-version
// deletion and executable rename under the setup singleton, downgrade clean-up, registration
// removal, MSI properties child, shortcut child, app-container grant, system tracing). A
// command line with none of them installs, updates or (with `uninstall`) uninstalls. Each
// mode yields the process exit code: some map their install status through
// `InstallUtil::GetInstallReturnCode`, others return their value unchanged.
//
//   installer::SetupRunInputs run{command_line, prefs, installation_state, installer_state,
//                                 system_install, is_uninstall, setup_exe, current_version};
//   int exit_code = installer::RunSetupMode(run);
//
// Thread-safety: main thread only.

#ifndef INSTALLER_SETUP_SETUP_MODES_H_
#define INSTALLER_SETUP_SETUP_MODES_H_

#include <cstdint>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/version.h"
#include "installer/setup/install_status.h"

namespace installer {

class InitialPreferences;
class InstallationState;
class InstallerState;

// What start-up made for the run; the modes read it (the install flow also refreshes the
// two states once it holds the setup singleton).
struct SetupRunInputs {
  const base::CommandLine& command_line;
  const InitialPreferences& prefs;
  InstallationState& installation_state;
  InstallerState& installer_state;
  bool system_install = false;
  bool is_uninstall = false;
  base::FilePath setup_exe;
  // The version installed at the run's level (read only by the system-tracing modes).
  base::Version current_version;
};

// Picks and runs the run's mode; returns the process exit code.
int RunSetupMode(SetupRunInputs& run);

// The install, update or uninstall mode (no mode switch): the elevated relaunch of a
// system-level run by a non-administrator, the setup singleton, the flow, the result
// histograms. Returns the exit code.
int RunInstallOrUninstallMode(SetupRunInputs& run);

namespace internal {

// The `create-shortcuts` row's parsing: whole decimal integers, operation 0..2, level 0..1.
// False (after the error line) otherwise.
bool ParseShortcutModeValues(const std::string& operation_text, const std::string& level_text,
                             int32_t* operation, int32_t* level);

// The `cleanup-for-downgrade-operation` check: true for exactly "cleanup" or "revert", with
// `revert` set for the latter.
bool ParseDowngradeCleanupOperation(const std::wstring& operation, bool* revert);

// Whether `directory` is `target_path` or lies below it (whole path components, ASCII case
// folded); a path with "." or ".." components never is.
bool IsInstallOwnedDirectory(const base::FilePath& target_path, const base::FilePath& directory);

// Peak memory in KiB for the memory histograms: bytes / 1024, and 2147483647 for 2^41 bytes
// or more.
int32_t PeakBytesToKib(uint64_t bytes);

}  // namespace internal
}  // namespace installer

#endif  // INSTALLER_SETUP_SETUP_MODES_H_
