// File: installer/setup/install_new_version.h
//
// InstallNewVersion turns an unpacked browser archive into an installed browser: it builds
// the one install work-item list, runs it, classifies the outcome into an install status,
// rolls the list back when it failed, and on success does what a rollback must not undo:
// copies the initial preferences, creates shortcuts in a child setup, registers the browser
// on the machine, probes the default browser (user level) and removes old versions (in
// process, or in a hidden detached `delete-old-versions` child).
//
//   InstallStatus status = installer::InstallNewVersion(params, prefs_path, prefs);
//
// Thread-safety: main thread only, under the setup singleton.

#ifndef INSTALLER_SETUP_INSTALL_NEW_VERSION_H_
#define INSTALLER_SETUP_INSTALL_NEW_VERSION_H_

#include "base/files/file_path.h"
#include "installer/setup/install_status.h"

namespace installer {

class InitialPreferences;
class InstallerState;
struct InstallParams;

// Installs `params.new_version` from `params.src_path`. `prefs_source_path` is the value of
// `installerdata` (possibly empty). Returns FIRST_INSTALL_SUCCESS, INSTALL_REPAIRED,
// NEW_VERSION_UPDATED, IN_USE_UPDATED, IN_USE_DOWNGRADE or OLD_VERSION_DOWNGRADE on success,
// INSTALL_FAILED or SAME_VERSION_REPAIR_FAILED after a rollback.
InstallStatus InstallNewVersion(const InstallParams& params,
                                const base::FilePath& prefs_source_path,
                                const InitialPreferences& prefs);

// Starts `setup_exe` hidden and detached (not waited for) with the mode switches,
// `delete-old-versions`, `system-level` at system level and `verbose-logging`.
void LaunchDeleteOldVersionsProcess(const base::FilePath& setup_exe,
                                    const InstallerState& installer_state);

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALL_NEW_VERSION_H_
