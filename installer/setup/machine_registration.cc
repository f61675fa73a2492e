/*
 * Runs the machine and per-user registration steps that sit outside the install work-item list.
 * RefreshAfterOsUpgrade reuses RegisterBreltoOnMachine. Both RefreshAfterOsUpgrade and
 * ConfigureUserSettings pass the shortcut work to a child setup through
 * LaunchShortcutCreationProcess, together with the initial-preferences path of the target
 * directory. Failures are logged and the next step still runs; no function reports a result.
 */
#include "installer/setup/machine_registration.h"

#include <windows.h>

#include <memory>
#include <string>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/setup/create_shortcuts.h"
#include "installer/setup/install_integration_items.h"
#include "installer/setup/install_registry_items.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/update_active_setup_version_work_item.h"
#include "installer/util/beacons.h"
#include "installer/util/create_reg_key_work_item.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installer_constants.h"
#include "installer/util/shell_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

constexpr wchar_t kMediaPlayerInclusionList[] =
    L"Software\\Microsoft\\MediaPlayer\\ShimInclusionList";

}  // namespace

void RegisterBreltoOnMachine(const InstallerState& installer_state,
                             const base::Version& installed_version) {
  // The key is the inclusion-list path, a backslash, then the browser executable name, created
  // under HKEY_LOCAL_MACHINE at both install levels.
  const std::wstring media_player_key =
      std::wstring(kMediaPlayerInclusionList) + L"\\" + kBrowserExe;
  VLOG(1) << "Adding Brelto to Media player list at " << base::WideToUTF8(media_player_key);
  {
    // Run on its own: the key stays whatever happens next.
    std::unique_ptr<CreateRegKeyWorkItem> item(
        WorkItem::CreateCreateRegKeyWorkItem(HKEY_LOCAL_MACHINE, media_player_key, 0));
    // A failure here is only logged; event-log and shell registration still run.
    if (!item->Do())
      LOG(ERROR) << "Could not add Brelto to media player inclusion list.";
  }

  if (installer_state.system_install())
    RegisterEventLogProvider(installer_state.target_path(), installed_version);

  const base::FilePath browser_exe = installer_state.target_path().Append(kBrowserExe);
  VLOG(1) << "Registering Brelto as browser: " << base::WideToUTF8(browser_exe.value());
  ShellUtil::RegisterBreltoBrowserBestEffort(browser_exe);
}

void RefreshAfterOsUpgrade(const InstallerState& installer_state,
                           const base::Version& installed_version,
                           const base::FilePath& setup_exe) {
  VLOG(1) << "Updating and registering shortcuts for --on-os-upgrade.";
  // honor_legacy_name lets a target that has only the older preferences file name still pass that
  // file to the child, as the tests check with master_preferences.
  const base::FilePath prefs_path =
      GetInitialPreferencesPath(installer_state.target_path(), /*honor_legacy_name=*/true);
  // The child replaces existing shortcuts at the level matching the install: all users for a
  // system install, the current user otherwise.
  LaunchShortcutCreationProcess(installer_state, setup_exe, prefs_path,
                                installer_state.system_install()
                                    ? INSTALL_SHORTCUT_LEVEL_ALL_USERS
                                    : INSTALL_SHORTCUT_LEVEL_CURRENT_USER,
                                INSTALL_SHORTCUT_REPLACE_EXISTING);

  RegisterBreltoOnMachine(installer_state, installed_version);

  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  AddActiveSetupWorkItems(installer_state, installed_version, list.get());
  // A failed Active Setup list is rolled back so that no partial component keys stay, and the
  // refresh goes on.
  if (!list->Do()) {
    LOG(WARNING) << "Failed to reinstall Active Setup keys.";
    list->Rollback();
  }

  RecordOsUpgradeBeacon();

  // At system level, raising the Active Setup version makes each user's configuration run again;
  // at user level the shell registration below runs directly for this user instead.
  if (installer_state.system_install()) {
    UpdateActiveSetupVersionWorkItem bump(
        GetActiveSetupPath(), UpdateActiveSetupVersionWorkItem::kUpdateAndBumpSelectiveTrigger);
    if (bump.Do())
      VLOG(1) << "Bumped Active Setup Version on-os-upgrade.";
    else
      LOG(ERROR) << "Failed to bump Active Setup Version on-os-upgrade.";
  } else {
    ShellUtil::RegisterForOsUpgradeAndDefaults(installer_state.target_path().Append(kBrowserExe));
  }
}

void ConfigureUserSettings(const InstallerState& installer_state, const base::FilePath& setup_exe,
                           bool force) {
  {
    std::unique_ptr<WorkItemList> cleanup(WorkItem::CreateWorkItemList());
    cleanup->set_log_message("Cleanup deprecated per-user registrations");
    // With rollback off and best effort on, every cleanup item is attempted and nothing is
    // restored when one fails; the result of Do is ignored.
    cleanup->set_rollback_enabled(false);
    cleanup->set_best_effort(true);
    AddMetroKeyCleanupWorkItems(cleanup.get());
    cleanup->Do();
  }

  // A user who has run the browser already has shortcuts worth refreshing; a new user only
  // gets those the all-users install does not provide.
  const InstallShortcutOperation operation = !force && HasFirstRunSentinel()
                                                 ? INSTALL_SHORTCUT_REPLACE_EXISTING
                                                 : INSTALL_SHORTCUT_CREATE_EACH_IF_NO_SYSTEM_LEVEL;
  const base::FilePath prefs_path =
      GetInitialPreferencesPath(installer_state.target_path(), /*honor_legacy_name=*/true);
  // The level is always the current user's, even for a system-wide install, because this
  // configures one user.
  LaunchShortcutCreationProcess(installer_state, setup_exe, prefs_path,
                                INSTALL_SHORTCUT_LEVEL_CURRENT_USER, operation);

  ShellUtil::RegisterForOsUpgradeAndDefaults(installer_state.target_path().Append(kBrowserExe));
}

}  // namespace installer
