/*
 * Builds, without running, the ordered list of work items that installs or updates the browser, so
 * the caller can run it and roll it back as one unit. BuildInstallWorkItems appends the steps in a
 * fixed order, numbered in trailing comments, because later steps use paths that earlier ones
 * create, chiefly the temp, target and installer directories. A few steps are marked best effort
 * with rollback disabled. The registry and integration steps at the end come from builders
 * declared in other headers, which take the same params and list.
 */
#include "installer/setup/install_work_items.h"

#include <windows.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/check.h"
#include "base/files/file_path.h"
#include "base/version.h"
#include "base/win/security_util.h"
#include "base/win/sid.h"
#include "installer/setup/configure_app_container_sandbox.h"
#include "installer/setup/generate_visual_elements_manifest_work_item.h"
#include "installer/setup/install_integration_items.h"
#include "installer/setup/install_params.h"
#include "installer/setup/install_registry_items.h"
#include "installer/setup/install_update_items.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_util.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/conditional_work_item.h"
#include "installer/util/installer_constants.h"
#include "installer/util/move_tree_work_item.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

// Item 7: swap the new executable in, or stage it while the old one runs.
void AddBrowserExecutableItem(const InstallParams& params, WorkItemList* list) {
  const base::FilePath& target = params.installer_state.target_path();
  // Both branches use these options: no skipping of identical files, and lenient deletion.
  const MoveTreeOptions lenient{.skip_if_identical = false, .lenient_deletion = true};
  // Used when the current executable is in use: the new one is moved beside it under the staged
  // name, so the running file is not touched.
  std::unique_ptr<WorkItem> staged =
      WorkItem::CreateMoveTreeWorkItem(params.src_path.Append(kBrowserExe),
                                       target.Append(kNewBrowserExe), params.temp_path, lenient);
  // Used when the executable is free: any staged copy left beside it is deleted, then the new
  // executable is moved over the old one.
  std::unique_ptr<WorkItemList> replace = WorkItem::CreateWorkItemList();
  replace->AddDeleteTreeWorkItem(target.Append(kNewBrowserExe), params.temp_path);
  replace->AddMoveTreeWorkItem(params.src_path.Append(kBrowserExe), target.Append(kBrowserExe),
                               params.temp_path, lenient);
  // The condition is a work item of its own, so which branch runs is decided when the list runs,
  // not when it is built.
  list->AddWorkItem(WorkItem::CreateConditionalWorkItem(
      std::make_unique<FileInUseCondition>(target.Append(kBrowserExe)), std::move(staged),
      std::move(replace)));
}

}  // namespace

// Adds an allow entry for the Authenticated Users SID, applied recursively. Container and object
// inherit flags make files and subfolders created later get the same read and delete-child rights.
// Returns the result of AddAllowEntriesToPath.
bool GrantHistogramDirectoryAccess(const base::FilePath& directory) {
  constexpr uint32_t kAccess = FILE_GENERIC_READ | FILE_DELETE_CHILD;
  return base::win::AddAllowEntriesToPath(
      directory, base::win::Sid::FromKnownSidVector({base::win::WellKnownSid::kAuthenticatedUser}),
      kAccess, CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE, /*recursive=*/true);
}

// Only appends items; nothing touches the disk until the caller runs the list. The CHECKs make an
// empty target or an invalid new version fatal, since every path below is derived from them.
void BuildInstallWorkItems(const InstallParams& params, WorkItemList* list) {
  const InstallerState& state = params.installer_state;
  const base::FilePath& target = state.target_path();
  const base::FilePath& temp = params.temp_path;
  const base::Version& new_version = params.new_version;
  const base::Version& current_version = params.current_version;
  const std::string version_text = new_version.GetString();
  CHECK(!target.empty());
  CHECK(new_version.IsValid());

  // Temp comes first because the later move, copy and delete items take it as their backup
  // location for rollback.
  list->AddCreateDirWorkItem(temp);               // 1
  list->AddCreateDirWorkItem(target);             // 2
  // The sandbox is configured for both target and temp after both directories exist. The second
  // callback is the rollback action and does nothing.
  WorkItem* sandbox = list->AddCallbackWorkItem(  // 3
      base::BindOnce([](std::vector<base::FilePath> paths,
                        const CallbackWorkItem&) { return ConfigureAppContainerSandbox(paths); },
                     std::vector<base::FilePath>{target, temp}),
      base::BindOnce([](const CallbackWorkItem&) {}));
  sandbox->set_best_effort(true);
  sandbox->set_rollback_enabled(false);
  const base::FilePath metrics_dir = target.Append(kSetupMetricsDir);
  list->AddCreateDirWorkItem(metrics_dir);  // 4
  // Only system-level installs grant other users access to the metrics directory.
  if (state.system_install()) {             // 5
    WorkItem* grant = list->AddCallbackWorkItem(
        base::BindOnce([](base::FilePath dir,
                          const CallbackWorkItem&) { return GrantHistogramDirectoryAccess(dir); },
                       metrics_dir),
        base::BindOnce([](const CallbackWorkItem&) {}));
    grant->set_best_effort(true);
    grant->set_rollback_enabled(false);
  }
  // With a previous version present, that version's archive in its installer directory is deleted.
  // This step is best effort and is not rolled back.
  if (current_version.IsValid()) {  // 6
    WorkItem* old_archive = list->AddDeleteTreeWorkItem(
        state.GetInstallerDirectory(current_version).Append(kArchiveFile), temp);
    old_archive->set_best_effort(true);
    old_archive->set_rollback_enabled(false);
  }
  AddBrowserExecutableItem(params, list);  // 7
  const bool same_version =
      current_version.IsValid() && current_version.CompareTo(new_version) == 0;
  list->AddMoveTreeWorkItem(  // 8
      params.src_path.AppendUTF8(version_text), target.AppendUTF8(version_text), temp,
      MoveTreeOptions{.skip_if_identical = same_version, .lenient_deletion = true});
  // The old manifest is deleted first, so no stale one is left when the new version has no visual
  // elements directory. The condition checks that directory inside the version directory moved
  // just above. With nullptr as the other branch, nothing is done when the directory is absent.
  list->AddDeleteTreeWorkItem(target.Append(kVisualElementsManifest), temp);  // 9
  std::unique_ptr<WorkItem> manifest = WorkItem::CreateConditionalWorkItem(   // 10
      std::make_unique<PathExistsCondition>(
          target.AppendUTF8(version_text).Append(kVisualElementsDir)),
      std::make_unique<GenerateVisualElementsManifestWorkItem>(target, new_version), nullptr);
  manifest->set_log_message("VisualElementsDirectoryExists");
  list->AddWorkItem(std::move(manifest));
  // Deleting the old-executable copy is best effort.
  list->AddDeleteTreeWorkItem(target.Append(kOldBrowserExe), temp)  // 11
      ->set_best_effort(true);
  const base::FilePath installer_dir = state.GetInstallerDirectory(new_version);
  list->AddCreateDirWorkItem(installer_dir);  // 12
  // Setup is copied into the new installer directory unless it already runs from there, which
  // avoids copying a file onto itself.
  const base::FilePath setup_copy = installer_dir.Append(params.setup_path.BaseName());
  if (!(setup_copy == params.setup_path))  // 13
    list->AddCopyTreeWorkItem(params.setup_path, setup_copy, temp);
  // System installs also get a second copy of setup under the Active Setup executable name, in the
  // same directory.
  if (state.system_install())  // 14
    list->AddCopyTreeWorkItem(params.setup_path, installer_dir.Append(kActiveSetupExe), temp);

  // The registry and integration steps follow the file steps. On Do they run after the version
  // directory and the setup copies are in place, and on rollback they are undone first.
  AddUninstallEntryWorkItems(params, list);                            // 15
  AddVersionKeyWorkItems(params, list);                                // 16
  AddMetroKeyCleanupWorkItems(list);                                   // 17
  AddActiveSetupWorkItems(state, new_version, list);                   // 18
  AddOsUpgradeWorkItems(state, params.setup_path, new_version, list);  // 19
  AddFirewallRulesWorkItem(state, current_version, list);              // 20
  AddNotificationHelperWorkItems(state.root_key(),                     // 21
                                 GetNotificationHelperPath(target, new_version), list);
  if (state.system_install())  // 22
    AddElevationServiceWorkItem(state, new_version, list);
  AddUpdateDowngradeVersionItem(state.root_key(), current_version,  // 23
                                new_version, list);
  AddEnterpriseTokenWorkItems(state, list);  // 24
  AddUpdateOrRenameWorkItems(params, list);  // 25
}

}  // namespace installer
