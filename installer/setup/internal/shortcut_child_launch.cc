/*
 * Builds the command line of a child setup.exe that creates or refreshes shortcuts, then starts
 * that child and blocks until it exits. LaunchShortcutCreationProcess takes its command line from
 * GetShortcutCreationCommandLine, so the logged and the launched command are the same. The child's
 * outcome is only logged and never returned to the caller.
 */
#include "installer/setup/internal/shortcut_child_launch.h"

#include <string>

#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/scoped_clear_last_error.h"
#include "base/utf_string_conversions.h"
#include "installer/setup/installer_state.h"
#include "installer/util/initial_preferences_constants.h"
#include "installer/util/install_util.h"

namespace installer {
namespace internal {

namespace {

constexpr char kCreateShortcutsSwitch[] = "create-shortcuts";
constexpr char kInstallLevelSwitch[] = "install-level";
// Reported when the child's exit code cannot be read.
constexpr int kUnknownExitCode = 10;

}  // namespace

base::CommandLine GetShortcutCreationCommandLine(const InstallerState& installer_state,
                                                 const base::FilePath& setup_exe,
                                                 const base::FilePath& prefs_path,
                                                 int32_t install_level, int32_t operation) {
  // Switches are appended in a fixed order that the tests read back by position, with
  // create-shortcuts and install-level always the last two.
  base::CommandLine command(setup_exe);
  InstallUtil::AppendModeSwitches(&command);
  if (installer_state.system_install())
    command.AppendSwitch(switches::kSystemLevel);
  command.AppendSwitch(switches::kVerboseLogging);
  if (!prefs_path.empty())
    command.AppendSwitchPath(switches::kInstallerData, prefs_path);
  // Both numbers go out as decimal text: operation 2 and install_level 1 become create-shortcuts=2
  // and install-level=1.
  command.AppendSwitchNative(kCreateShortcutsSwitch, std::to_wstring(operation));
  command.AppendSwitchNative(kInstallLevelSwitch, std::to_wstring(install_level));
  return command;
}

void LaunchShortcutCreationProcess(const InstallerState& installer_state,
                                   const base::FilePath& setup_exe,
                                   const base::FilePath& prefs_path, int32_t install_level,
                                   int32_t operation) {
  const base::CommandLine command = GetShortcutCreationCommandLine(
      installer_state, setup_exe, prefs_path, install_level, operation);
  base::LaunchOptions options;
  options.no_feedback_cursor = true;
  VLOG(1) << "Launching \"" << base::WideToUTF8(command.GetCommandLineString()) << "\" to create shortcuts";

  base::Process child;
  {
    // The scope clears the thread's last error so PLOG reports only what the launch set, and it
    // restores the caller's last error when the block ends.
    base::ScopedClearLastError clear_last_error;
    child = base::LaunchProcessFromCommandLine(command, options);
    if (!child.IsValid()) {
      PLOG(ERROR) << "Failed to launch \"" << base::WideToUTF8(command.GetCommandLineString()) << "\"";
      return;
    }
  }
  int exit_code = kUnknownExitCode;
  // A failed wait is given the same unknown code, so it is logged as a failure rather than taken
  // for a result.
  if (!child.WaitForExit(&exit_code))
    exit_code = kUnknownExitCode;
  // Any code other than 73, including 0, is only logged; the caller is never told.
  if (exit_code == kShortcutCreationSucceededExitCode) {
    VLOG(1) << "Shortcut creation process succeeded.";
  } else {
    LOG(ERROR) << "Launch shortcut creation process failed with exit code " << exit_code;
  }
}

}  // namespace internal
}  // namespace installer
