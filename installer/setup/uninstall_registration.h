// Removal of the browser's shell registration at uninstall: ProgIDs, URL scheme, toast
// activator, Start Menu Internet client, registered application, App Paths and Applications
// entries, open-with entries, default-browser values, URL protocols and file associations
// that point at this install, plus (system level) the browser's two services and the
// tracing service's state directory. Also the removal of an old extension-file registration.
//
// Only entries that name this install's executable or ProgIDs are removed; entries of
// another install stay.
//
// Thread-safety: main thread of the setup process.

#ifndef INSTALLER_SETUP_UNINSTALL_REGISTRATION_H_
#define INSTALLER_SETUP_UNINSTALL_REGISTRATION_H_

#include <windows.h>

#include <string>

#include "base/files/file_path.h"
#include "installer/setup/install_status.h"

namespace installer {

class InstallerState;

// Removes under `root` (HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE) every shell registration of
// the browser in the state's target path, with the per-user `suffix`. Single failures are
// only logged. Always returns true and sets `*exit_code` to UNINSTALL_SUCCESSFUL.
bool RemoveBrowserRegistration(const InstallerState& installer_state, HKEY root,
                               const std::wstring& suffix, InstallStatus* exit_code);

// Deletes "Software\Classes\" + `name` under `root` (default view). `name` must not be empty.
void DeleteClassesSubkey(HKEY root, const std::wstring& name);

// "Vorelund" + the install mode's suffix + "Tracing": the tracing service's state directory
// name inside the system temporary directory.
std::wstring GetTracingServiceStateDirName();

// Drops the old extension-file registration ("TamsolinExt" + suffix and ".bxp"): at machine
// level with the installation suffix of `browser_exe`, at user level without suffix.
void DeleteLegacyExtensionRegistration(const base::FilePath& browser_exe);

}  // namespace installer

#endif  // INSTALLER_SETUP_UNINSTALL_REGISTRATION_H_
