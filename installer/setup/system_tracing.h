// The modes `enable-system-tracing` and `disable-system-tracing`: install and remove the
// browser's elevated tracing service (a Windows service with its COM registration) for an
// existing system-level install. With the switch `developer` the service executable beside
// the running setup is installed instead, whatever is installed.
//
// Each function returns the mode's exit code: 1 (done), 7 (failed, or not a system-level
// install) or 14 (not an administrator).
//
// Thread-safety: main thread of the setup process.

#ifndef INSTALLER_SETUP_SYSTEM_TRACING_H_
#define INSTALLER_SETUP_SYSTEM_TRACING_H_

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/version.h"

namespace installer {

class InstallerState;

// The mode's success value, returned as the process exit code unchanged.
inline constexpr int kSystemTracingDone = 1;

// 1 when the modes may go on; 7 without `developer` unless the state is at system level and
// `current_version` is valid; else 14 for a user who is not an administrator.
int CheckSystemTracingPreconditions(const InstallerState& installer_state,
                                    const base::Version& current_version);

// Installs (or brings up to date) the tracing service for `current_version` of the install
// in the state's target path. 1, 7 or 14; a failed install is rolled back.
int EnableSystemTracing(const InstallerState& installer_state,
                        const base::Version& current_version);

// Removes the tracing service and its COM registration. 1, 7 or 14.
int DisableSystemTracing(const InstallerState& installer_state,
                         const base::Version& current_version);

// Seam: the test emulator runs every process as an administrator, and setup's own directory
// is there the test program's, so the tests answer these two questions themselves.
class SystemTracingEnvironment {
 public:
  virtual ~SystemTracingEnvironment();
  // The shell's administrator test.
  virtual bool IsUserAnAdmin();
  // The directory of the running setup executable; false when it is not known.
  virtual bool GetSetupDirectory(base::FilePath* directory);
};

namespace internal {

// The version directory of the install at `target_path` that `directory` is (or whose
// "Installer" folder it is): `target_path`\<valid version>; empty otherwise.
base::FilePath GetInstallVersionDirectory(const base::FilePath& target_path,
                                          const base::FilePath& directory);

// As the public functions, reading `developer` from `command_line` and asking `environment`.
int CheckSystemTracingPreconditions(const InstallerState& installer_state,
                                    const base::Version& current_version,
                                    const base::CommandLine& command_line,
                                    SystemTracingEnvironment& environment);
int EnableSystemTracing(const InstallerState& installer_state,
                        const base::Version& current_version,
                        const base::CommandLine& command_line,
                        SystemTracingEnvironment& environment);
int DisableSystemTracing(const InstallerState& installer_state,
                         const base::Version& current_version,
                         const base::CommandLine& command_line,
                         SystemTracingEnvironment& environment);

}  // namespace internal

}  // namespace installer

#endif  // INSTALLER_SETUP_SYSTEM_TRACING_H_
