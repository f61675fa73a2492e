// File: installer/setup/installed_version.h
//
// The version of the browser that a maintenance mode works on. Such a mode knows setup's own
// version (its version resource, or the constant built into it), which is the installed one
// only when setup was built with the version it installs; an archive can carry another. What
// a mode registers (the Active Setup stub, error-reporting helpers, services) points into a
// version folder, so the version is checked against the folders the install holds.
//
//   base::Version version = installer::GetVersionForInstall(own, state, installation, exe);
//   if (!version.IsValid()) ...;  // the install holds no version folder to point at
//
// Thread-safety: keeps no state; reads the file system on each call.

#ifndef INSTALLER_SETUP_INSTALLED_VERSION_H_
#define INSTALLER_SETUP_INSTALLED_VERSION_H_

#include "base/files/file_path.h"
#include "base/version.h"

namespace installer {

class InstallationState;
class InstallerState;

// The installed version to use in place of setup's own `own_version`: the version the
// install records (its client state), when the target path holds that version folder with
// its own Installer\setup.exe, else the version folder of the target path in which
// `setup_exe` runs (target\<version>\Installer\<name>), when it holds it; then `own_version`
// when the target path holds its folder. A difference from `own_version` is logged. Invalid
// when the target path holds none of these.
base::Version GetVersionForInstall(const base::Version& own_version,
                                   const InstallerState& installer_state,
                                   const InstallationState& installation_state,
                                   const base::FilePath& setup_exe);

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALLED_VERSION_H_
