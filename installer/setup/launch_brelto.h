// Starting the installed browser: after a first install (not waited for), as the launch
// command the update client stores, and at uninstall, where the browser is asked to confirm
// and setup waits for its answer. The browser is always "vorelund.exe" directly in the
// given install directory; every path is quoted by `CommandLine`.
//
//   installer::LaunchBreltoBrowser(target_path);
//
// Thread-safety: main thread only; nothing here keeps state between calls.

#ifndef INSTALLER_SETUP_LAUNCH_BRELTO_H_
#define INSTALLER_SETUP_LAUNCH_BRELTO_H_

#include "base/command_line.h"
#include "base/files/file_path.h"

namespace installer {

// install_dir \ "vorelund.exe" with the one switch `from-installer`.
base::CommandLine GetLaunchCommandLine(const base::FilePath& install_dir);

// Starts GetLaunchCommandLine(install_dir) without waiting and closes the process handle at
// once. True when a process was started; false without trying for an empty `install_dir`.
bool LaunchBreltoBrowser(const base::FilePath& install_dir);

// Starts install_dir \ "vorelund.exe" with the switches and arguments of `options` (its
// program is ignored), de-elevated, and waits for it to end. Stores the exit code in
// `exit_code` when it is not null. False for an empty `install_dir`, a failed start or a
// failed wait (each failure is logged with its system error).
bool LaunchBreltoAndWait(const base::FilePath& install_dir, const base::CommandLine& options,
                         int* exit_code);

}  // namespace installer

#endif  // INSTALLER_SETUP_LAUNCH_BRELTO_H_
