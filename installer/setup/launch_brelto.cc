/*
 * Builds and starts the browser process in an install directory. One path starts it without
 * waiting, with the from-installer switch. The other starts it de-elevated with the caller's
 * switches and waits for its exit code. Both paths return false for an empty directory before
 * touching the system.
 */
#include "installer/setup/launch_brelto.h"

#include <windows.h>

#include <optional>

#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/elevation_util.h"
#include "installer/util/installer_constants.h"

namespace installer {

base::CommandLine GetLaunchCommandLine(const base::FilePath& install_dir) {
  base::CommandLine cmd(install_dir.Append(kBrowserExe));
  cmd.AppendSwitch(switches::kFromInstaller);
  return cmd;
}

bool LaunchBreltoBrowser(const base::FilePath& install_dir) {
  if (install_dir.empty())
    return false;
  base::Process process =
      base::LaunchProcessFromCommandLine(GetLaunchCommandLine(install_dir), base::LaunchOptions());
  return process.IsValid();
}

bool LaunchBreltoAndWait(const base::FilePath& install_dir, const base::CommandLine& options,
                         int* exit_code) {
  if (install_dir.empty())
    return false;
  // Unlike GetLaunchCommandLine, no from-installer switch is added; only what `options` carries
  // follows the program.
  base::CommandLine cmd(install_dir.Append(kBrowserExe));
  cmd.AppendArguments(options, /*include_program=*/false);

  // An elevated setup must not hand its own rights to the browser.
  base::ProcessOrError launched = base::RunDeElevated(cmd, std::nullopt);
  if (!launched.has_process()) {
    ::SetLastError(launched.error());
    PLOG(ERROR) << "Failed to launch: " << cmd.GetCommandLineString();
    return false;
  }

  int code = STILL_ACTIVE;
  if (!launched.process().WaitForExit(&code)) {
    PLOG(ERROR) << "Wait for process exit failed";
    return false;
  }
  // `exit_code` is written only after a successful wait, so on any false return the caller's value
  // is left as it was.
  if (exit_code)
    *exit_code = code;
  return true;
}

}  // namespace installer
