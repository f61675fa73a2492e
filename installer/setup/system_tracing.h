// The modes `enable-system-tracing` and `disable-system-tracing`: install and remove the
// browser's elevated tracing service (a Windows service with its COM registration) for an
// existing system-level install. With the switch `developer` the service executable beside
// the running setup is installed instead, whatever is installed.
//
// Each function returns the mode's status, which is also the process exit code:
// `kSystemTracingDone` (INSTALL_REPAIRED), INSTALL_FAILED (failed, or not a system-level
// install) or INSUFFICIENT_RIGHTS (not an administrator, asked through
// base/win/administrator_api.h).
//
// Thread-safety: main thread of the setup process.

#ifndef INSTALLER_SETUP_SYSTEM_TRACING_H_
#define INSTALLER_SETUP_SYSTEM_TRACING_H_

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/version.h"
#include "installer/setup/install_status.h"

namespace installer {

class InstallerState;

// The modes' success status, returned as the process exit code unchanged.
inline constexpr InstallStatus kSystemTracingDone = INSTALL_REPAIRED;

// `kSystemTracingDone` when the modes may go on; INSTALL_FAILED without `developer` unless
// the state is at system level and `current_version` is valid; else INSUFFICIENT_RIGHTS for a
// user who is not an administrator.
InstallStatus CheckSystemTracingPreconditions(const InstallerState& installer_state,
                                              const base::Version& current_version);

// Installs (or brings up to date) the tracing service for `current_version` of the install
// in the state's target path: `kSystemTracingDone`, INSTALL_FAILED (a failed install is rolled
// back) or INSUFFICIENT_RIGHTS.
InstallStatus EnableSystemTracing(const InstallerState& installer_state,
                                  const base::Version& current_version);

// Removes the tracing service and its COM registration: `kSystemTracingDone`, INSTALL_FAILED
// or INSUFFICIENT_RIGHTS.
InstallStatus DisableSystemTracing(const InstallerState& installer_state,
                                   const base::Version& current_version);

namespace internal {

// The version directory of the install at `target_path` that `directory` is (or whose
// "Installer" folder it is): `target_path`\<valid version>; empty otherwise.
base::FilePath GetInstallVersionDirectory(const base::FilePath& target_path,
                                          const base::FilePath& directory);

// As the public functions, reading `developer` from `command_line`; `setup_dir` is the
// directory of the running setup executable (empty when it is not known).
InstallStatus CheckSystemTracingPreconditions(const InstallerState& installer_state,
                                              const base::Version& current_version,
                                              const base::CommandLine& command_line);
InstallStatus EnableSystemTracing(const InstallerState& installer_state,
                                  const base::Version& current_version,
                                  const base::CommandLine& command_line,
                                  const base::FilePath& setup_dir);
InstallStatus DisableSystemTracing(const InstallerState& installer_state,
                                   const base::Version& current_version,
                                   const base::CommandLine& command_line);

}  // namespace internal

}  // namespace installer

#endif  // INSTALLER_SETUP_SYSTEM_TRACING_H_
