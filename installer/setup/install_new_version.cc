/*
 * Runs one install of a new version: it clears pending-reboot moves for the target, builds the
 * install work-item list and runs it under an on-disk journal, then turns the outcome into an
 * InstallStatus from the version comparison and whether the staged new executable exists. A failed
 * list is rolled back while the journal is still current, and then the journal is committed and
 * dropped before the list. Only a status whose return code is zero goes on to the later steps:
 * copying the initial preferences, running a shortcut child, registering on the machine and
 * removing old versions. The installer state's stage is advanced before each step.
 */
#include "installer/setup/install_new_version.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "base/files/file_kind.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "installer/setup/create_shortcuts.h"
#include "installer/setup/install_params.h"
#include "installer/setup/install_recovery.h"
#include "installer/setup/install_work_items.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/internal/setup_test_hook.h"
#include "installer/setup/machine_registration.h"
#include "installer/setup/setup_crash_reporting.h"
#include "installer/setup/setup_util.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "installer/util/delete_old_versions.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/installer_constants.h"
#include "installer/util/shell_util.h"
#include "installer/util/work_item_journal.h"
#include "installer/util/work_item_list.h"

namespace installer {

// Fire and forget: the process handle is dropped without waiting, and a failed launch is only
// logged.
void LaunchDeleteOldVersionsProcess(const base::FilePath& setup_exe,
                                    const InstallerState& installer_state) {
  base::CommandLine command_line(setup_exe);
  command_line.AppendSwitch(switches::kDeleteOldVersions);
  InstallUtil::AppendChildSwitches(installer_state.system_install(), /*verbose_logging=*/true,
                                   &command_line);

  base::LaunchOptions options;
  options.start_hidden = true;
  options.working_directory = setup_exe.DirName();
  // Asks Windows to start the child outside this process's job, so the deletion can outlive it.
  options.break_away_from_job = true;
  VLOG(1) << "Launching \"" << command_line.GetCommandLineString() << "\" to delete old versions.";
  base::Process process = base::LaunchProcessFromCommandLine(command_line, options);
  if (!process.IsValid())
    PLOG(ERROR) << "Failed to launch \"" << command_line.GetCommandLineString() << "\"";
}

InstallStatus InstallNewVersion(const InstallParams& params,
                                const base::FilePath& prefs_source_path,
                                const InitialPreferences& prefs) {
  // params carries only a const reference, yet every step below must set a stage on the same state
  // object.
  InstallerState& state = const_cast<InstallerState&>(params.installer_state);
  const base::FilePath& target = state.target_path();
  const base::Version& new_version = params.new_version;
  const base::Version& current_version = params.current_version;

  if (!RemoveFromMovesPendingReboot(target))
    LOG(ERROR) << "Error accessing pending moves value.";
  // Read before the list runs, but consulted only when the new version is older than the current
  // one.
  const bool allow_downgrade = IsDowngradeAllowed(prefs);
  state.SetStage(BUILDING);
  SetCurrentVersionCrashKey(current_version);

  std::unique_ptr<WorkItemList> list = internal::CreateInstallWorkItemList();
  BuildInstallWorkItems(params, list.get());
  // After the list has run, the presence of this file is what this code takes to mean the old
  // browser was in use.
  const base::FilePath staged_exe = target.Append(kNewBrowserExe);

  state.SetStage(EXECUTING);
  internal::TestHookPoint("before the install list");
  // The list's undo, kept on disk while it runs: a run ended from outside is undone by the
  // next one (install_recovery.h).
  std::unique_ptr<WorkItemJournal> journal = WorkItemJournal::Create(
      GetInstallJournalPath(target), GetInstallJournalScope(target), params.temp_path);
  // Returning here happens before any item runs, so the install is unchanged.
  if (!journal) {
    LOG(ERROR) << "Could not start the install journal; nothing was changed.";
    return INSTALL_FAILED;
  }
  // Current through the rollback too, which marks what it undid.
  std::optional<WorkItemJournal::ScopedCurrent> journalling(std::in_place, journal.get());
  InstallStatus status;
  if (list->Do()) {
    // Example: current 1.2 and new 1.3 with the staged executable present gives IN_USE_UPDATED;
    // without that file it gives NEW_VERSION_UPDATED. An invalid current version always means a
    // first install.
    if (!current_version.IsValid()) {
      status = FIRST_INSTALL_SUCCESS;
      VLOG(1) << "First install of version " << new_version;
    } else if (new_version.CompareTo(current_version) == 0) {
      status = INSTALL_REPAIRED;
      VLOG(1) << "Install repaired of version " << new_version;
    } else {
      const bool in_use = base::PathExists(staged_exe);
      if (new_version.CompareTo(current_version) > 0) {
        if (in_use) {
          status = IN_USE_UPDATED;
          VLOG(1) << "Version updated to " << new_version << " while running " << current_version;
        } else {
          status = NEW_VERSION_UPDATED;
          VLOG(1) << "Version updated to " << new_version;
        }
      } else if (allow_downgrade) {
        if (in_use) {
          status = IN_USE_DOWNGRADE;
          VLOG(1) << "Version downgraded to " << new_version << " while running "
                  << current_version;
        } else {
          status = OLD_VERSION_DOWNGRADE;
          VLOG(1) << "Version downgraded to " << new_version;
        }
      } else {
        // Reached only when the new version is older and the preferences do not allow a downgrade.
        status = INSTALL_FAILED;
        LOG(ERROR) << "Not sure how we got here while updating"
                   << ", new version: " << new_version << ", old version: " << current_version;
      }
    }
  } else {
    state.SetStage(ROLLINGBACK);
    status = INSTALL_FAILED;
    // A failed same-version repair that left a staged executable gets its own status; every other
    // failure stays INSTALL_FAILED.
    if (base::PathExists(staged_exe) && current_version.IsValid() &&
        new_version.CompareTo(current_version) == 0) {
      status = SAME_VERSION_REPAIR_FAILED;
    }
    LOG(ERROR) << "Install failed, rolling back... result: " << static_cast<int>(status);
    list->Rollback();
    LOG(ERROR) << "Rollback complete. ";
  }
  // The outcome is final (done, or undone) once the journal is gone; the file items' backups
  // live until the list goes, so a recovery never lacks them.
  journalling.reset();
  internal::TestHookPoint("before the journal commit");
  journal->Commit();
  journal.reset();
  list.reset();

  // Any status with a nonzero return code skips preferences, shortcuts, registration and
  // old-version removal.
  if (InstallUtil::GetInstallReturnCode(status) != 0)
    return status;

  internal::TestHookPoint("after the install list");
  state.SetStage(COPYING_PREFERENCES_FILE);
  base::FilePath child_prefs_path;
  InstallShortcutOperation shortcut_operation = INSTALL_SHORTCUT_CREATE_ALL;
  if (status == FIRST_INSTALL_SUCCESS) {
    // Only a regular file is copied or handed on: copying a device or a FIFO would wait for
    // ever. It is read as the preferences reader reads it, within the same bound.
    base::FileKind prefs_kind = base::FileKind::kMissing;
    std::string prefs_text;
    // False when no path was given; the read also reports the file's kind, which is kMissing when
    // no path was given.
    const bool prefs_read =
        !prefs_source_path.empty() &&
        base::ReadRegularFileToString(prefs_source_path, &prefs_text,
                                      InitialPreferences::kMaxInitialPreferencesBytes, &prefs_kind);
    // Neither copied nor handed on, so child_prefs_path stays empty.
    if (prefs_kind != base::FileKind::kMissing && prefs_kind != base::FileKind::kRegular) {
      VLOG(1) << "Failed to copy initial preferences from \"" << prefs_source_path << "\": it is "
              << base::DescribeFileKind(prefs_kind) << ", not a file.";
    } else if (!prefs_source_path.empty()) {
      // A failed read and a failed write are logged the same way. The source path is still handed
      // to the shortcut child below.
      if (!prefs_read ||
          !base::WriteFileFromView(GetInitialPreferencesPath(target, false), prefs_text)) {
        // Holds the error of whichever call failed last, the read or the write.
        DWORD error = ::GetLastError();
        VLOG(1) << "Failed to copy initial preferences from \"" << prefs_source_path
                << "\": " << base::SystemErrorCodeToString(error);
      }
      child_prefs_path = prefs_source_path;
    }
    state.SetStage(CREATING_SHORTCUTS);
  } else {
    state.SetStage(CREATING_SHORTCUTS);
    // On later runs, existing shortcuts are only replaced when the product is installed; otherwise
    // the CREATE_ALL default stays. A repair started by an interactive user restores CREATE_ALL.
    if (state.GetInstalledProduct(params.installation_state)) {
      shortcut_operation = INSTALL_SHORTCUT_REPLACE_EXISTING;
      if (status == INSTALL_REPAIRED && IsInteractiveUserToken()) {
        VLOG(1) << "User initiated repair, will create shortcuts.";
        shortcut_operation = INSTALL_SHORTCUT_CREATE_ALL;
      }
    }
  }
  internal::TestHookPoint("before shortcuts");
  // The shortcut level follows the install level: all users at system level, the current user
  // otherwise.
  LaunchShortcutCreationProcess(state, params.setup_path, child_prefs_path,
                                state.system_install() ? INSTALL_SHORTCUT_LEVEL_ALL_USERS
                                                       : INSTALL_SHORTCUT_LEVEL_CURRENT_USER,
                                shortcut_operation);

  internal::TestHookPoint("before registration");
  state.SetStage(REGISTERING_BRELTO);
  RegisterBreltoOnMachine(state, new_version);
  // Registering for OS upgrade and defaults is done only for a user-level install.
  if (!state.system_install())
    ShellUtil::RegisterForOsUpgradeAndDefaults(target.Append(kBrowserExe));

  internal::TestHookPoint("before removing old versions");
  state.SetStage(REMOVING_OLD_VERSIONS);
  // The child is launched only when in-process removal fails and the run did not stage over a
  // running browser. It runs the setup copy in the new version's installer directory, not the
  // running setup_path.
  if (!DeleteOldVersions(target) && status != IN_USE_UPDATED && status != IN_USE_DOWNGRADE) {
    LaunchDeleteOldVersionsProcess(
        state.GetInstallerDirectory(new_version).Append(params.setup_path.BaseName()), state);
  }
  internal::TestHookPoint("install done");
  return status;
}

}  // namespace installer
