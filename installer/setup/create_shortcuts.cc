/*
 * Builds the command line for a child setup process that makes shortcuts, and in that child
 * applies the initial preferences to decide which shortcuts to create or refresh. In the parent,
 * LaunchShortcutCreationProcess builds the command line with GetShortcutCreationCommandLine,
 * blocks on the child and only logs the outcome. In the child, CreateOrUpdateShortcuts derives one
 * set of base properties and sends desktop, Quick Launch and Start-menu variants through
 * ExecuteAndLogShortcutOperation. That function logs a line from GetShortcutOperationLine before
 * each attempt and again as a warning when it fails. No state is kept between calls.
 */
#include "installer/setup/create_shortcuts.h"

#include <windows.h>

#include <string>

#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/scoped_clear_last_error.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/setup/install_status.h"
#include "installer/setup/installer_state.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/initial_preferences_constants.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installer_constants.h"
#include "installer/util/taskbar_pin.h"

namespace installer {

namespace {

// Reported when the child's exit code cannot be read.
constexpr int kUnknownExitCode = ToInt(OS_ERROR);

// value starts false, so a preference that GetBool does not fill in counts as unset, which allows
// the shortcut.
bool GetPreference(const InitialPreferences& prefs, const char* name) {
  bool value = false;
  prefs.GetBool(name, &value);
  return value;
}

// 0 maps to kCreateAlways and 1 to kCreateIfNoSystemLevel; every other value, 2 included, maps to
// kReplaceExisting.
ShellUtil::ShortcutOperation ToShellOperation(InstallShortcutOperation operation) {
  switch (operation) {
    case INSTALL_SHORTCUT_CREATE_ALL:
      return ShellUtil::kCreateAlways;
    case INSTALL_SHORTCUT_CREATE_EACH_IF_NO_SYSTEM_LEVEL:
      return ShellUtil::kCreateIfNoSystemLevel;
    default:
      return ShellUtil::kReplaceExisting;
  }
}

}  // namespace

base::CommandLine GetShortcutCreationCommandLine(const InstallerState& installer_state,
                                                 const base::FilePath& setup_exe,
                                                 const base::FilePath& prefs_path,
                                                 InstallShortcutLevel install_level,
                                                 InstallShortcutOperation operation) {
  base::CommandLine command(setup_exe);
  InstallUtil::AppendChildSwitches(installer_state.system_install(), /*verbose_logging=*/true,
                                   &command);
  if (!prefs_path.empty())
    command.AppendSwitchPath(switches::kInstallerData, prefs_path);
  // Both enums are written as signed decimal: a replace at all-users level gives
  // create-shortcuts=2 and install-level=1.
  command.AppendSwitchNative(switches::kCreateShortcuts,
                             std::to_wstring(static_cast<int32_t>(operation)));
  command.AppendSwitchNative(switches::kInstallLevel,
                             std::to_wstring(static_cast<int32_t>(install_level)));
  return command;
}

void LaunchShortcutCreationProcess(const InstallerState& installer_state,
                                   const base::FilePath& setup_exe,
                                   const base::FilePath& prefs_path,
                                   InstallShortcutLevel install_level,
                                   InstallShortcutOperation operation) {
  const base::CommandLine command = GetShortcutCreationCommandLine(
      installer_state, setup_exe, prefs_path, install_level, operation);
  base::LaunchOptions options;
  options.no_feedback_cursor = true;
  VLOG(1) << "Launching \"" << command.GetCommandLineString() << "\" to create shortcuts";

  base::Process child;
  {
    // The last error is cleared on entry, so PLOG reports the launch failure; the earlier value
    // comes back when the block ends.
    base::ScopedClearLastError clear_last_error;
    child = base::LaunchProcessFromCommandLine(command, options);
    if (!child.IsValid()) {
      PLOG(ERROR) << "Failed to launch \"" << command.GetCommandLineString() << "\"";
      return;
    }
  }
  int exit_code = kUnknownExitCode;
  // A failed wait may leave exit_code untouched or partly set, so it is reset to the unknown code.
  if (!child.WaitForExit(&exit_code))
    exit_code = kUnknownExitCode;
  // Only the exact CREATE_SHORTCUTS_SUCCESS value counts as success; the unknown code is logged as
  // a failure.
  if (exit_code == ToInt(CREATE_SHORTCUTS_SUCCESS))
    VLOG(1) << "Shortcut creation process succeeded.";
  else
    LOG(ERROR) << "Launch shortcut creation process failed with exit code " << exit_code;
}

void CreateOrUpdateShortcuts(const base::FilePath& browser_exe, const InitialPreferences& prefs,
                             InstallShortcutLevel install_level,
                             InstallShortcutOperation operation) {
  // This is the master switch: when it is set, no shortcut at all is created, replaced or pinned.
  if (GetPreference(prefs, initial_preferences::kDoNotCreateAnyShortcuts))
    return;
  const bool system_level = install_level == INSTALL_SHORTCUT_LEVEL_ALL_USERS;
  const bool no_desktop = GetPreference(prefs, initial_preferences::kDoNotCreateDesktopShortcut);
  const bool no_quick_launch =
      GetPreference(prefs, initial_preferences::kDoNotCreateQuickLaunchShortcut);
  // The taskbar is per user: an all-users install pins nothing.
  const bool no_taskbar =
      system_level || GetPreference(prefs, initial_preferences::kDoNotCreateTaskbarShortcut);

  const ShellUtil::ShortcutOperation shell_operation = ToShellOperation(operation);
  // Operation 2 or above is a replace. A replace tries the desktop and Quick Launch shortcuts
  // whatever their preferences say, and leaves the pin flag alone.
  const bool replacing = operation >= INSTALL_SHORTCUT_REPLACE_EXISTING;

  ShellUtil::ShortcutProperties base_properties(system_level ? ShellUtil::kSystemLevel
                                                             : ShellUtil::kCurrentUser);
  ShellUtil::FillDefaultShortcutProperties(browser_exe, &base_properties);

  if (replacing || !no_desktop) {
    ExecuteAndLogShortcutOperation(ShellUtil::kShortcutDesktop, base_properties, shell_operation,
                                   nullptr);
  }

  if (replacing || !no_quick_launch) {
    ShellUtil::ShortcutProperties quick_launch = base_properties;
    // Quick Launch is always per user, even when the other shortcuts go to all users.
    quick_launch.level = ShellUtil::kCurrentUser;
    ExecuteAndLogShortcutOperation(ShellUtil::kShortcutQuickLaunch, quick_launch, shell_operation,
                                   nullptr);
  }

  ShellUtil::ShortcutProperties start_menu = base_properties;
  // For a replace, the pin flag keeps whatever value FillDefaultShortcutProperties left in
  // base_properties.
  if (!replacing)
    start_menu.set_pin_to_taskbar(!no_taskbar);
  const CLSID& toast_activator = GetToastActivatorClsid();
  if (toast_activator != CLSID{})
    start_menu.set_toast_activator_clsid(toast_activator);
  bool pinned = false;
  // The Start-menu shortcut is always attempted once the master switch is off; its preferences
  // only affect pinning.
  ExecuteAndLogShortcutOperation(ShellUtil::kShortcutStartMenuRoot, start_menu, shell_operation,
                                 &pinned);

  // A pin reported while start_menu did not ask for one is recorded as false.
  if (IsWin10Build17763OrLater())
    RecordInstallerPinned(pinned && start_menu.pin_to_taskbar);
}

void ExecuteAndLogShortcutOperation(ShellUtil::ShortcutLocation location,
                                    const ShellUtil::ShortcutProperties& properties,
                                    ShellUtil::ShortcutOperation operation, bool* pinned) {
  VLOG(1) << internal::GetShortcutOperationLine(location, properties, operation, false);
  // The failure is only logged, so the caller goes on to the next location.
  if (!ShellUtil::CreateOrUpdateShortcut(location, properties, operation, pinned))
    LOG(WARNING) << internal::GetShortcutOperationLine(location, properties, operation, true);
}

namespace internal {

// For a failed replace of an all-users desktop shortcut with no name set, the line reads: Failed:
// Overwriting (maybe the shortcut doesn't exist?) all-users Desktop "<product name>" shortcut to
// <target>.
std::string GetShortcutOperationLine(ShellUtil::ShortcutLocation location,
                                     const ShellUtil::ShortcutProperties& properties,
                                     ShellUtil::ShortcutOperation operation, bool failed) {
  std::string line;
  if (failed)
    line += "Failed: ";
  line += operation == ShellUtil::kReplaceExisting ? "Overwriting " : "Creating ";
  if (failed && operation == ShellUtil::kReplaceExisting)
    line += "(maybe the shortcut doesn't exist?) ";
  line += properties.level == ShellUtil::kCurrentUser ? "per-user " : "all-users ";
  switch (location) {
    case ShellUtil::kShortcutDesktop:
      line += "Desktop ";
      break;
    case ShellUtil::kShortcutQuickLaunch:
      line += "Quick Launch ";
      break;
    case ShellUtil::kShortcutStartMenuRoot:
      line += "Start menu ";
      break;
    // Other locations add no location word to the line.
    default:
      break;
  }
  line += '"';
  line += base::WideToUTF8(properties.has(ShellUtil::ShortcutProperties::kPropertyShortcutName)
                               ? properties.shortcut_name
                               : InstallUtil::GetProductName());
  line += '"';
  line += " shortcut to ";
  line += base::WideToUTF8(properties.target.value());
  // The arguments are appended directly after the target path.
  if (properties.has(ShellUtil::ShortcutProperties::kPropertyArguments))
    line += base::WideToUTF8(properties.arguments);
  // The pin phrase depends on the same Windows build check that decides whether the pin is
  // recorded.
  if (properties.pin_to_taskbar && IsWin10Build17763OrLater())
    line += " and pinning to the taskbar";
  line += '.';
  return line;
}

}  // namespace internal

}  // namespace installer
