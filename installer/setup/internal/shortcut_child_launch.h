// Starts the child setup that creates or refreshes the browser's shortcuts and waits for
// it. Kept private to the machine-registration code until the shortcut mode of setup has a
// public home; callers there should switch to it then.
//
// Thread-safety: main thread only. Requires the install details.
#ifndef INSTALLER_SETUP_INTERNAL_SHORTCUT_CHILD_LAUNCH_H_
#define INSTALLER_SETUP_INTERNAL_SHORTCUT_CHILD_LAUNCH_H_

#include <stdint.h>

#include "base/command_line.h"
#include "base/files/file_path.h"

namespace installer {

class InstallerState;

namespace internal {

// The exit code of a child that handled `create-shortcuts`.
inline constexpr int kShortcutCreationSucceededExitCode = 73;

// The command line of the shortcut child: `setup_exe`, the mode's switches, `system-level`
// at system level, `verbose-logging`, `installerdata` (when `prefs_path` is not empty),
// `create-shortcuts` = `operation` and `install-level` = `install_level`, in that order.
base::CommandLine GetShortcutCreationCommandLine(const InstallerState& installer_state,
                                                 const base::FilePath& setup_exe,
                                                 const base::FilePath& prefs_path,
                                                 int32_t install_level, int32_t operation);

// Runs that command line and waits for the child without a time limit. Failures to start
// and exit codes other than 73 are logged only.
void LaunchShortcutCreationProcess(const InstallerState& installer_state,
                                   const base::FilePath& setup_exe,
                                   const base::FilePath& prefs_path, int32_t install_level,
                                   int32_t operation);

}  // namespace internal
}  // namespace installer

#endif  // INSTALLER_SETUP_INTERNAL_SHORTCUT_CHILD_LAUNCH_H_
