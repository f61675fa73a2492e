/*
 * Swaps a staged new browser executable, and a proxy executable if one exists, into place as one
 * list of work items that can be rolled back. The same list also holds the registry and
 * app-command clean-up for the update. The list is built in order and run under a WorkItemJournal;
 * if any item fails, the whole list is rolled back. Backups go into a temporary directory under
 * the target, so the list and journal are released before that directory's object is destroyed.
 * The three-argument overload resolves which version to finish and supplies the finalize and
 * channel steps as callbacks.
 */
#include "installer/setup/rename_brelto_executables.h"

#include <memory>
#include <utility>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/setup/install_new_version.h"
#include "installer/setup/install_recovery.h"
#include "installer/setup/install_update_items.h"
#include "installer/setup/installed_version.h"
#include "installer/setup/installer_state.h"
#include "installer/util/app_command.h"
#include "installer/util/conditional_work_item.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installer_constants.h"
#include "installer/util/move_tree_work_item.h"
#include "installer/util/self_cleaning_temp_dir.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_journal.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

// Always move, and fail when the source cannot be removed: a half-done swap must roll back.
constexpr MoveTreeOptions kStrictMove = {.skip_if_identical = false, .lenient_deletion = false};

}  // namespace

InstallStatus RenameBreltoExecutables(const base::FilePath& setup_path,
                                      const InstallationState& /*installation_state*/,
                                      const InstallerState& installer_state,
                                      AddUpdateItemsFunction add_finalize_update_items,
                                      AddUpdateItemsFunction add_channel_items) {
  const base::FilePath& target = installer_state.target_path();
  const HKEY root = installer_state.root_key();
  const std::wstring& client_state_key = installer_state.state_key();
  SelfCleaningTempDir temp_dir;
  // Without the temporary directory there is nowhere to keep backups for rollback, so nothing is
  // attempted.
  if (!InitializeInstallTempDir(target, &temp_dir)) {
    PLOG(ERROR) << "Failed to create Temp directory " << GetInstallTempPath(target);
    return RENAME_FAILED;
  }
  const base::FilePath& backup_dir = temp_dir.path();

  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  // The current executable moves aside before the new one takes its name, because the second move
  // needs the destination free.
  list->AddMoveTreeWorkItem(target.Append(kBrowserExe), target.Append(kOldBrowserExe), backup_dir,
                            kStrictMove);
  list->AddMoveTreeWorkItem(target.Append(kNewBrowserExe), target.Append(kBrowserExe), backup_dir,
                            kStrictMove);
  // Runs only when an existing proxy is found; the null alternative does nothing, so an install
  // without a proxy still gets the next move.
  std::unique_ptr<WorkItem> proxy_rename = WorkItem::CreateConditionalWorkItem(
      std::make_unique<PathExistsCondition>(target.Append(kProxyExe)),
      WorkItem::CreateMoveTreeWorkItem(target.Append(kProxyExe), target.Append(kOldProxyExe),
                                       backup_dir, kStrictMove),
      nullptr);
  proxy_rename->set_log_message("ExistingProxyRenameItem");
  list->AddWorkItem(std::move(proxy_rename));
  list->AddMoveTreeWorkItem(target.Append(kNewProxyExe), target.Append(kProxyExe), backup_dir,
                            kStrictMove);

  // Added after both swaps, so these items run with the new executables already in place.
  add_finalize_update_items(list.get());

  list->AddDeleteRegValueWorkItem(root, client_state_key, KEY_WOW64_32KEY, L"opv");
  list->AddDeleteRegValueWorkItem(root, client_state_key, KEY_WOW64_32KEY, L"cpv");
  AppCommand(L"cmd", std::wstring()).AddDeleteAppCommandWorkItems(root, list.get());
  AppCommand(L"rename-brelto-exe", std::wstring()).AddDeleteAppCommandWorkItems(root, list.get());
  // The "cmd" value is deleted only for per-user installs.
  if (!installer_state.system_install()) {
    list->AddDeleteRegValueWorkItem(root, client_state_key, KEY_WOW64_32KEY, L"cmd");
  }

  add_channel_items(list.get());

  // Best effort: failing to delete the old copies neither fails nor rolls back the list.
  list->AddDeleteTreeWorkItem(target.Append(kOldBrowserExe), backup_dir)->set_best_effort(true);
  list->AddDeleteTreeWorkItem(target.Append(kOldProxyExe), backup_dir)->set_best_effort(true);

  // The swap's undo, kept on disk while the list runs (install_recovery.h).
  std::unique_ptr<WorkItemJournal> journal = WorkItemJournal::Create(
      GetInstallJournalPath(target), GetInstallJournalScope(target), backup_dir);
  // Checked before Do, so this failure leaves every file untouched.
  if (!journal) {
    LOG(ERROR) << "Could not start the install journal; nothing was renamed.";
    return RENAME_FAILED;
  }
  InstallStatus status = RENAME_SUCCESSFUL;
  {
    // Current through the rollback too, which marks what it undid.
    WorkItemJournal::ScopedCurrent journalling(journal.get());
    if (!list->Do()) {
      LOG(ERROR) << "Renaming of executables failed. Rolling back any changes.";
      list->Rollback();
      status = RENAME_FAILED;
    }
  }
  // Committed after either outcome, once any rollback has run.
  journal->Commit();
  journal.reset();
  // The backups live in the temporary directory: the list goes first.
  list.reset();
  // Old versions are cleaned up by a separate process, and only after a successful swap.
  if (status == RENAME_SUCCESSFUL)
    LaunchDeleteOldVersionsProcess(setup_path, installer_state);
  VLOG(1) << "Deleting temporary directory " << backup_dir;
  // temp_dir, and the backups in it, are destroyed on return, after the list.
  return status;
}

InstallStatus RenameBreltoExecutables(const base::FilePath& setup_path,
                                      const InstallationState& installation_state,
                                      const InstallerState& installer_state) {
  // The items that finish the update point into the new version's folder: the one the
  // install holds, whatever version this setup was built with.
  const base::Version setup_version = GetVersionForInstall(
      base::Version(kProductVersion), installer_state, installation_state, setup_path);
  // An invalid version means there is no install to finish, so no list is built.
  if (!setup_version.IsValid()) {
    LOG(ERROR) << "Renaming of executables skipped: no installed version to finish.";
    return RENAME_FAILED;
  }
  // The lambdas capture setup_version and the states by reference; they are called only within
  // this call, while all of them are still alive.
  return RenameBreltoExecutables(
      setup_path, installation_state, installer_state,
      [&](WorkItemList* list) {
        AddFinalizeUpdateWorkItems(installation_state, setup_version, installer_state, setup_path,
                                   list);
      },
      [&](WorkItemList* list) {
        AddChannelWorkItems(installer_state.root_key(), installer_state.state_key(), list);
      });
}

}  // namespace installer
