// Test helper: builds a setup run's state from setup.exe switches the way setup's start-up
// does (installer/setup/setup_entry.cc): initial preferences from the command line, the
// process's install details, what is installed, then the installer state.
//
//   InstallationState installation_state;
//   InstallerState installer_state;
//   testing_support::InitializeSetupRunState(L"--system-level", &installation_state,
//                                            &installer_state);
//
// The install details stay set for the process; tests clear them with
// `installer::SetInstallDetails(nullptr)`. Test-only; main thread.

#ifndef TESTING_SETUP_RUN_STATE_H_
#define TESTING_SETUP_RUN_STATE_H_

#include <string>

#include "base/command_line.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/installation_state.h"

namespace testing_support {

// The command line of a setup run with `switches` (space-separated, possibly empty).
inline base::CommandLine SetupCommandLine(const std::wstring& switches) {
  return base::CommandLine::FromString(switches.empty() ? std::wstring(L"setup.exe")
                                                        : L"setup.exe " + switches);
}

// Configures the install details from `command_line` and reads both states as the run would.
inline void InitializeSetupRunState(const base::CommandLine& command_line,
                                    installer::InstallationState* installation_state,
                                    installer::InstallerState* installer_state) {
  installer::InitialPreferences prefs;
  prefs.InitializeFromCommandLine(command_line);
  installer::ConfigureInstallDetailsForSetup(command_line, prefs);
  installation_state->Initialize();
  installer_state->Initialize(command_line, prefs, *installation_state);
}

inline void InitializeSetupRunState(const std::wstring& switches,
                                    installer::InstallationState* installation_state,
                                    installer::InstallerState* installer_state) {
  InitializeSetupRunState(SetupCommandLine(switches), installation_state, installer_state);
}

}  // namespace testing_support

#endif  // TESTING_SETUP_RUN_STATE_H_
