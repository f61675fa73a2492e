// The parts of the install flow that are not items of the install list: registering an
// installed browser with the machine (media-player inclusion list, event-log provider,
// shell registration), the refresh after an operating-system upgrade (mode `on-os-upgrade`)
// and the per-user configuration run by Active Setup (mode `configure-user-settings`).
// Each step logs its failures and goes on; nothing is reported to the caller.
//
//   installer::RegisterBreltoOnMachine(installer_state, installed_version);
//
// Thread-safety: main thread only. Requires the install details.
#ifndef INSTALLER_SETUP_MACHINE_REGISTRATION_H_
#define INSTALLER_SETUP_MACHINE_REGISTRATION_H_

#include "base/files/file_path.h"
#include "base/version.h"

namespace installer {

class InstallerState;

// Adds the browser executable to the media player's "ShimInclusionList", registers the
// event-log provider (system level) and registers the browser with the shell.
void RegisterBreltoOnMachine(const InstallerState& installer_state,
                             const base::Version& installed_version);

// Replaces the shortcuts through a child setup, registers the browser with the machine,
// rewrites the Active Setup component and records the upgrade; at system level also raises
// the Active Setup selective trigger so every user is configured again, at user level probes
// the default-browser state instead.
void RefreshAfterOsUpgrade(const InstallerState& installer_state,
                           const base::Version& installed_version, const base::FilePath& setup_exe);

// Cleans up deprecated per-user registrations, creates or refreshes the current user's
// shortcuts through a child setup and probes the default-browser state. `force` (a run
// forced by the installer) only creates shortcuts missing at both levels.
void ConfigureUserSettings(const InstallerState& installer_state, const base::FilePath& setup_exe,
                           bool force);

}  // namespace installer

#endif  // INSTALLER_SETUP_MACHINE_REGISTRATION_H_
