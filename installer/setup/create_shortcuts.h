// File: installer/setup/create_shortcuts.h
//
// The browser's desktop, Quick Launch and Start-menu shortcuts. Setup makes them in a child
// copy of itself: `LaunchShortcutCreationProcess` starts setup with `create-shortcuts` and
// `install-level` and waits for it; that child's mode (exit code CREATE_SHORTCUTS_SUCCESS)
// calls `CreateOrUpdateShortcuts`, which honours the initial
// preferences and, when it creates shortcuts at user level, asks for the Start-menu one to be
// pinned to the taskbar. Callers: the install of a new version, the operating-system-upgrade
// refresh and the per-user configuration.
//
//   LaunchShortcutCreationProcess(installer_state, setup_exe, prefs_path,
//                                 INSTALL_SHORTCUT_LEVEL_CURRENT_USER,
//                                 INSTALL_SHORTCUT_CREATE_ALL);
//
// Thread-safety: main thread only; COM must be initialised there for the shortcut work.
// Requires the install details.

#ifndef INSTALLER_SETUP_CREATE_SHORTCUTS_H_
#define INSTALLER_SETUP_CREATE_SHORTCUTS_H_

#include <stdint.h>

#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "installer/util/shell_util.h"

namespace installer {

class InitialPreferences;
class InstallerState;

// The value of `create-shortcuts`; a value above 2 counts as a replace.
enum InstallShortcutOperation : int32_t {
  INSTALL_SHORTCUT_CREATE_ALL = 0,
  // Each per-user shortcut only when no all-users one exists.
  INSTALL_SHORTCUT_CREATE_EACH_IF_NO_SYSTEM_LEVEL = 1,
  INSTALL_SHORTCUT_REPLACE_EXISTING = 2,
};

// The value of `install-level`.
enum InstallShortcutLevel : int32_t {
  INSTALL_SHORTCUT_LEVEL_CURRENT_USER = 0,
  INSTALL_SHORTCUT_LEVEL_ALL_USERS = 1,
};

// The child's command line: `setup_exe`, the install mode's switches, `system-level` at
// system level, `verbose-logging`, `installerdata` (when `prefs_path` is not empty), then
// `create-shortcuts` and `install-level` in decimal.
base::CommandLine GetShortcutCreationCommandLine(const InstallerState& installer_state,
                                                 const base::FilePath& setup_exe,
                                                 const base::FilePath& prefs_path,
                                                 InstallShortcutLevel install_level,
                                                 InstallShortcutOperation operation);

// Runs that command line and waits for the child without a time limit. A child that does
// not start, or ends with another code than CREATE_SHORTCUTS_SUCCESS (10 when its code
// cannot be read), is logged only.
void LaunchShortcutCreationProcess(const InstallerState& installer_state,
                                   const base::FilePath& setup_exe,
                                   const base::FilePath& prefs_path,
                                   InstallShortcutLevel install_level,
                                   InstallShortcutOperation operation);

// Creates or refreshes the desktop, Quick Launch (always per user) and Start-menu shortcuts
// to `browser_exe` as the "do_not_create_*" preferences allow; a replace refreshes whatever
// exists regardless of them. Records "InstallerPinned" from Windows 10 build 17763 on. A
// failed location is logged and the next one is still done.
void CreateOrUpdateShortcuts(const base::FilePath& browser_exe, const InitialPreferences& prefs,
                             InstallShortcutLevel install_level,
                             InstallShortcutOperation operation);

// Runs one shortcut operation and writes its line (verbose, or a warning when it failed).
// `pinned` (optional) receives whether the shortcut was pinned.
void ExecuteAndLogShortcutOperation(ShellUtil::ShortcutLocation location,
                                    const ShellUtil::ShortcutProperties& properties,
                                    ShellUtil::ShortcutOperation operation, bool* pinned);

namespace internal {

// The line `ExecuteAndLogShortcutOperation` writes, e.g.
// "Creating per-user Desktop \"Tamsolin\" shortcut to C:\...\vorelund.exe."
std::string GetShortcutOperationLine(ShellUtil::ShortcutLocation location,
                                     const ShellUtil::ShortcutProperties& properties,
                                     ShellUtil::ShortcutOperation operation, bool failed);

}  // namespace internal

}  // namespace installer

#endif  // INSTALLER_SETUP_CREATE_SHORTCUTS_H_
