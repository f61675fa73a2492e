// File: installer/setup/install_driver.h
//
// The install driver: what a plain setup run (no mode switch, no `uninstall`) does once it
// holds the setup singleton. It refuses a user-level install that would shadow a
// system-level one (launching that browser instead), unpacks the browser archive into a
// self-cleaning temporary directory beside the install directory, checks the new version
// against what is installed, hands the work to `InstallNewVersion`, and then reports the
// outcome as the installer result values, launches the browser after a first install,
// updates the MSI installer properties and asks for the Windows App Runtime.
//
//   InstallStatus status = installer::RunInstall(installation_state, setup_exe, command_line,
//                                                prefs, installer_state);
//
// Thread-safety: main thread only, under the setup singleton.

#ifndef INSTALLER_SETUP_INSTALL_DRIVER_H_
#define INSTALLER_SETUP_INSTALL_DRIVER_H_

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "installer/setup/install_status.h"

namespace installer {

class InitialPreferences;
class InstallationState;
class InstallerState;

// The whole install or update run: stage 1, the system-level conflict check, the install,
// and the deletion of the `installerdata` file. Returns the run's status.
InstallStatus RunInstall(const InstallationState& installation_state,
                         const base::FilePath& setup_path, const base::CommandLine& command_line,
                         const InitialPreferences& prefs, InstallerState& installer_state);

// Unpacks the archive and installs it; writes the installer result values. Returns the
// run's status.
InstallStatus InstallOrUnpackAndInstall(const InstallationState& installation_state,
                                        const base::FilePath& setup_path,
                                        const base::CommandLine& command_line,
                                        const InitialPreferences& prefs,
                                        InstallerState& installer_state);

namespace internal {

// Whether `path` names a plain file (no directory, no reparse point, one link) that this
// process can open for reading. Only such a file named by `installerdata` is deleted.
bool IsPlainReadableFile(const base::FilePath& path);

// The installed size in KiB for `bytes`: bytes / 1024, and 4294967295 for 2^42 bytes or more.
uint32_t InstalledSizeKib(int64_t bytes);

}  // namespace internal
}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALL_DRIVER_H_
