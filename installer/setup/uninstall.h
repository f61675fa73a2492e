// File: installer/setup/uninstall.h
//
// The uninstall flow of setup (`uninstall`): the installed browser is asked to confirm (or,
// with `force-uninstall`, its processes in the install directory are ended), then the
// auto-launch value, shortcuts, uninstall entry and client-state key, shell registration,
// error-reporting helper registrations, OS-upgrade command, Active Setup state, firewall
// rules and event-log provider are removed, the browser's files are deleted (and the
// profile, when asked), setup moves itself out of the install tree and deletes the emptied
// directories, and last, once nothing of the install's own is left, its record (the uninstall
// entry and the client-state key) goes.
//
//   InstallStatus status =
//       installer::RunUninstall(installation_state, installer_state, setup_exe, command_line);
//
// Nothing is rolled back: single failures are logged and the removal goes on. What goes and
// in which order is one plan (installer/setup/uninstall_plan.h): the install's proof stays
// until everything it covers is gone, and goes just before the record. An uninstall ended at
// any point leaves the record, and the proof while files of the install are left, so the
// next uninstall finds and finishes it; one that fails keeps both. Only paths of the
// install's own state reach a deletion: the target path and the browser's user-data
// directory, each absolute and plain (no ".." and no wildcards). The target path comes from
// the registry: a directory other than the level's own install directory loses only what
// setup installed there, and one that holds no install is left alone (its record goes).
//
// Thread-safety: main thread only; COM must be initialised there. Requires the install
// details.

#ifndef INSTALLER_SETUP_UNINSTALL_H_
#define INSTALLER_SETUP_UNINSTALL_H_

#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/function_ref.h"
#include "installer/setup/install_status.h"
#include "installer/setup/uninstall_cleanup.h"

namespace installer {

class InstallationState;
class InstallerState;
class ProductState;
struct UninstallPlan;

// The inputs of one uninstall; references to objects the caller owns.
struct UninstallParams {
  const InstallerState& installer_state;
  const InstallationState& installation_state;
  // The running setup executable.
  const base::FilePath& setup_exe;
  // Receives the uninstall's plan when not null (`RunUninstall` carries out its later stages).
  UninstallPlan* plan = nullptr;
};

// The whole uninstall run: `UninstallProduct`, then the later stages of its plan (setup's own
// files, the check that nothing the install directory's proof covers is left but what the
// running copy keeps, the proof, the emptied folders), then the install's record, the Active
// Setup stub with `trigger-active-setup`, and with `self-destruct` at user level the start of
// the system-level browser. A record whose folder holds nothing of the install (no proof of
// it: an earlier run went that far) is removed alone, touching no file (UNINSTALL_SUCCESSFUL).
// Returns BROWSER_NOT_INSTALLED, UNINSTALL_CANCELLED, UNINSTALL_FAILED (the record and the
// proof stay) or UNINSTALL_SUCCESSFUL.
InstallStatus RunUninstall(const InstallationState& installation_state,
                           const InstallerState& installer_state, const base::FilePath& setup_exe,
                           const base::CommandLine& command_line);

// The removal of the one installed browser (no own-file clean-up), but for its record, which
// `RunUninstall` deletes last. `remove_all` also removes what the install shares with the
// machine; `force` skips the browser's confirmation and ends its processes instead, and goes
// on when nothing is installed.
InstallStatus UninstallProduct(const UninstallParams& params, bool remove_all, bool force,
                               const base::CommandLine& command_line);

// "OstrunBreltoAutoLaunch_" + the upper-case hex of the first 16 bytes of the SHA-256 of the
// UTF-8 default-profile path (user data + "Default"); empty without a user-data directory.
std::wstring GetAutoLaunchValueName();

// Deletes that value from HKEY_CURRENT_USER's "Run" key.
void RemoveAutoLaunchValue();

// Deletes the working folders of runs for the target path (`FindOwnWorkingFolders`), the
// folders kept aside for it, and carries out the first stage of the uninstall's plan for
// `install_dir` and the running `setup_exe` (absolute), `MakeUninstallPlan`: every entry the
// directory's proof covers but the proof's chain and what the running copy keeps. The plan
// goes to `*plan` when not null. False when the target path is empty, not a plain absolute
// directory path or not `install_dir`'s, or an entry failed to delete twice (the browser
// processes of the install directory are ended between the tries).
bool DeleteBreltoFilesAndFolders(const InstallerState& installer_state,
                                 const base::FilePath& setup_exe,
                                 const std::optional<OwnedPath>& install_dir,
                                 const std::wstring& version_dir_name,
                                 UninstallPlan* plan = nullptr);

// The installer state's target path as the install directory an uninstall may delete from
// (`ProveInstallDirectory` with the installed version of `product`, null when nothing is
// installed; else `ProveBrowserInstallDirectory`).
std::optional<OwnedPath> ProveUninstallDirectory(const InstallerState& installer_state,
                                                 const ProductState* product);

// How much of the installer state's target path an uninstall may delete: kWhole for the
// level's own install directory, kSetupLayoutOnly for another directory holding the
// installed version's "Installer" folder (`product`, null when nothing is installed),
// kNothing otherwise.
InstallDirScope GetInstallDirScope(const InstallerState& installer_state,
                                   const ProductState* product);

// Points the current user's shortcuts that start `old_target` with arguments at
// `new_target`, in every shortcut location. User level only.
void RetargetUserShortcuts(const base::FilePath& old_target, const base::FilePath& new_target);

namespace internal {

// Asks the browser in `install_dir` to confirm with the switches of `options` and waits;
// true when it ran, with its exit code in `exit_code`. The default is LaunchBreltoAndWait.
using AskBrowserFunction = base::FunctionRef<bool(
    const base::FilePath& install_dir, const base::CommandLine& options, int* exit_code)>;

// `RunUninstall` asking the browser through `ask_browser`.
InstallStatus RunUninstall(const InstallationState& installation_state,
                           const InstallerState& installer_state, const base::FilePath& setup_exe,
                           const base::CommandLine& command_line, AskBrowserFunction ask_browser);

// `UninstallProduct` asking the browser through `ask_browser`.
InstallStatus UninstallProduct(const UninstallParams& params, bool remove_all, bool force,
                               const base::CommandLine& command_line,
                               AskBrowserFunction ask_browser);

}  // namespace internal

}  // namespace installer

#endif  // INSTALLER_SETUP_UNINSTALL_H_
