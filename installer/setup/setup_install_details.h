// File: installer/setup/setup_install_details.h
//
// The install details of a setup process. Setup has nothing that could hand it the
// process-wide `InstallDetails`, so its entry makes them here, from the command line and the
// initial preferences, right after logging starts and before anything reads them.
//
//   installer::ConfigureInstallDetailsForSetup(*base::CommandLine::ForCurrentProcess(),
//                                              installer::InitialPreferences::ForCurrentProcess());
//
// Thread-safety: main thread only, during start-up.

#ifndef INSTALLER_SETUP_SETUP_INSTALL_DETAILS_H_
#define INSTALLER_SETUP_SETUP_INSTALL_DETAILS_H_

#include <memory>

#include "base/command_line.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"

namespace installer {

// Makes the details with MakeInstallDetailsForSetup and installs them as the process-wide
// details, replacing any set before.
void ConfigureInstallDetailsForSetup(const base::CommandLine& command_line,
                                     const InitialPreferences& prefs);

// New details for this run: the build's primary install mode, the level from the
// "system_level" preference (which already carries the `system-level` switch and the
// environment's request), and the channel that the build's channel determination gives for
// the `channel` switch, if any.
std::unique_ptr<InstallDetails> MakeInstallDetailsForSetup(const base::CommandLine& command_line,
                                                           const InitialPreferences& prefs);

}  // namespace installer

#endif  // INSTALLER_SETUP_SETUP_INSTALL_DETAILS_H_
