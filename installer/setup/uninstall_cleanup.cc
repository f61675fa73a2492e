/*
 * Deletes what is left of an install directory once the browser's files are gone. Path-taking
 * entry points first prove their path, as an install directory, an emptiable folder or the running
 * setup, and then delegate to `OwnedPath` overloads. Only those overloads remove anything. The
 * empty directories from the install directory up to two parents are deleted now or scheduled for
 * restart. Setup moves itself to a temporary file so that its folder can go.
 * `RemoveInstallerFilesAfterUninstall` runs the installer-files and proof stages of the uninstall
 * plan, and only after a successful uninstall. `ProcessesInInstallDirFilter` picks the browser
 * processes whose image lies inside a directory.
 */
#include "installer/setup/uninstall_cleanup.h"

#include <windows.h>

#include <string_view>
#include <vector>

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "base/win/administrator_api.h"
#include "base/win/owned_handle.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/uninstall_plan.h"
#include "installer/util/file_removal.h"
#include "installer/util/installed_files.h"
#include "installer/util/installer_constants.h"
#include "installer/util/paths/path_inside.h"

namespace installer {

namespace {

// A path read from the registry that decides what is deleted must not climb out with ".."
// or hold wildcards.
bool IsPlainPath(const base::FilePath& path) {
  // For example, "C:\\a\\..\\b" and "C:\\x\\*" are both rejected.
  return !path.ReferencesParent() && path.value().find_first_of(L"*?") == std::wstring::npos;
}

DeleteResult ToDeleteResult(RemovalResult result) {
  switch (result) {
    case RemovalResult::kRemoved:
      return DELETE_SUCCEEDED;
    case RemovalResult::kNotEmpty:
      return DELETE_NOT_EMPTY;
    case RemovalResult::kFailed:
      break;
  }
  // kFailed, and any value outside the enum, both map to DELETE_FAILED.
  return DELETE_FAILED;
}

// `dir` as the level's own install directory (either level), when it is one.
std::optional<OwnedPath> ProveOwnInstallDirectory(const base::FilePath& dir) {
  // Tries user level first, then system level. It accepts only a whole proof, so a directory
  // proved only for the setup layout does not count.
  for (bool system_level : {false, true}) {
    std::optional<OwnedPath> owned = ProveInstallDirectory(dir, system_level, std::wstring());
    if (owned && owned->whole())
      return owned;
  }
  return std::nullopt;
}

}  // namespace

DeleteResult DeleteDirIfEmpty(const base::FilePath& dir) {
  const std::optional<OwnedPath> owned = ProveEmptiableFolder(dir);
  // A folder that cannot be proven emptiable is reported as a failure and is not touched.
  if (!owned) {
    LOG(ERROR) << "Failed to delete folder: " << dir;
    return DELETE_FAILED;
  }
  return DeleteDirIfEmpty(*owned);
}

DeleteResult DeleteEmptyInstallParents(const base::FilePath& install_dir) {
  // The level's own install directory also loses its emptied parents. Any other directory loses
  // only itself, and only when it is empty.
  if (const std::optional<OwnedPath> own = ProveOwnInstallDirectory(install_dir))
    return DeleteEmptyInstallParents(*own);
  const DeleteResult result = DeleteDirIfEmpty(install_dir);
  // A folder that still holds something counts as success, because it is simply kept.
  return result == DELETE_NOT_EMPTY ? DELETE_SUCCEEDED : result;
}

void ScheduleParentDirsForDeletion(const base::FilePath& path) {
  // Only a level's own install directory has parents that may be scheduled for removal.
  const std::optional<OwnedPath> own = ProveOwnInstallDirectory(path);
  if (!own) {
    LOG(ERROR) << "Failed to schedule parent dir for deletion: " << path.DirName();
    return;
  }
  ScheduleParentDirsForDeletion(*own);
}

bool MoveSetupToTempDirectory(const base::FilePath& setup_exe) {
  // Moves only the executable this process is running from.
  const std::optional<OwnedPath> owned = ProveRunningExecutable(setup_exe);
  if (!owned) {
    LOG(ERROR) << "Not moving " << setup_exe << ": it is not this running setup.";
    return false;
  }
  return MoveSetupToTempDirectory(*owned);
}

DeleteResult DeleteDirIfEmpty(const OwnedPath& dir) {
  return ToDeleteResult(RemoveIfEmpty(dir));
}

DeleteResult DeleteEmptyInstallParents(const OwnedPath& install_dir) {
  // Goes upward one step at a time: the install directory, then its parent, then that parent's
  // parent. Each step runs only when the step below deleted its folder. For example, if the parent
  // still holds another product, the result is DELETE_NOT_EMPTY, the chain stops there, and the
  // result is reported as success.
  DeleteResult result = DeleteDirIfEmpty(install_dir);
  if (result == DELETE_SUCCEEDED) {
    if (std::optional<OwnedPath> product_dir = ProveEmptiedParent(install_dir)) {
      result = DeleteDirIfEmpty(*product_dir);
      if (result == DELETE_SUCCEEDED) {
        if (std::optional<OwnedPath> company_dir = ProveEmptiedParent(*product_dir))
          result = DeleteDirIfEmpty(*company_dir);
      }
    }
  }
  return result == DELETE_NOT_EMPTY ? DELETE_SUCCEEDED : result;
}

void ScheduleParentDirsForDeletion(const OwnedPath& path) {
  const std::optional<OwnedPath> parent = ProveEmptiedParent(path);
  // If the parent cannot be proven or scheduled, the grandparent is not attempted.
  if (!parent || !RemoveAtRestart(*parent)) {
    LOG(ERROR) << "Failed to schedule parent dir for deletion: " << path.path().DirName();
    return;
  }
  const std::optional<OwnedPath> grandparent = ProveEmptiedParent(*parent);
  if (!grandparent || !RemoveAtRestart(*grandparent))
    LOG(ERROR) << "Failed to schedule grandparent dir for deletion: " << parent->path().DirName();
}

bool MoveSetupToTempDirectory(const OwnedPath& setup_exe) {
  const base::FilePath temp_dir = GetSetupTempDirectory();
  if (temp_dir.empty()) {
    LOG(ERROR) << "No temporary directory to move " << setup_exe.path().BaseName() << " to.";
    return false;
  }
  return internal::MoveSetupToDirectory(setup_exe, temp_dir);
}

void RemoveInstallerFilesAfterUninstall(const base::FilePath& target_path,
                                        const base::FilePath& setup_exe,
                                        const std::optional<OwnedPath>& install_dir,
                                        const std::wstring& version_dir_name,
                                        InstallStatus* uninstall_status) {
  // Supplies the real temporary directory to the testable overload.
  internal::RemoveInstallerFilesAfterUninstall(target_path, setup_exe, GetSetupTempDirectory(),
                                               install_dir, version_dir_name, uninstall_status);
}

base::FilePath GetSetupTempDirectory() {
  base::FilePath temp_dir;
  const int key =
      base::GetAdministratorApi().IsUserAnAdmin() ? base::SYSTEM_TEMP_DIR : base::TEMP_DIR;
  if (!base::PathService::Get(key, &temp_dir))
    return base::FilePath();
  return temp_dir;
}

void CloseBrowserProcessesInInstallDir(const base::FilePath& target_path) {
  const ProcessesInInstallDirFilter filter(target_path);
  // Waits no time and ends each matched process with exit code 2. The filter keeps only processes
  // whose image lies inside `target_path`.
  base::CleanupProcesses(kBrowserExe, base::TimeDelta(), /*exit_code=*/2, &filter);
}

ProcessesInInstallDirFilter::ProcessesInInstallDirFilter(const base::FilePath& install_dir)
    : install_dir_(install_dir.value().c_str()), install_dir_length_(install_dir.value().size()) {}

ProcessesInInstallDirFilter::~ProcessesInInstallDirFilter() = default;

bool ProcessesInInstallDirFilter::Includes(const base::ProcessEntry& entry) const {
  // An empty directory would be a prefix of every image.
  if (install_dir_length_ == 0)
    return false;
  // A process that has already ended, or that denies even limited query access, is left out.
  base::OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.pid()));
  if (!process.IsValid())
    return false;
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  // On success `size` becomes the number of characters written. An image path longer than MAX_PATH
  // makes the query fail, and that process is then left out.
  if (!::QueryFullProcessImageNameW(process.Get(), 0, image, &size)) {
    PLOG(WARNING) << "QueryFullProcessImageName failed for PID " << entry.pid();
    return false;
  }
  return IsPathInside(base::FilePath(std::wstring_view(install_dir_, install_dir_length_)),
                      base::FilePath(std::wstring_view(image, size)));
}

namespace internal {

bool MoveSetupToDirectory(const OwnedPath& setup_exe, const base::FilePath& temp_dir) {
  const base::FilePath name = setup_exe.path().BaseName();
  if (temp_dir.empty()) {
    LOG(ERROR) << "No temporary directory to move " << name << " to.";
    return false;
  }
  const std::vector<const OwnedPath*> files_to_move = {&setup_exe};

  VLOG(1) << "Changing current directory to: " << temp_dir;
  // Leaves the install tree as the current directory, because Windows cannot delete a directory
  // that a process uses as its current directory. A failure here is logged but does not stop the
  // move.
  if (!base::SetCurrentDirectoryW(temp_dir))
    PLOG(ERROR) << "Failed to change the current directory.";

  for (const OwnedPath* file : files_to_move) {
    // Setup is moved onto a freshly created temporary file, replacing it.
    const std::optional<OwnedPath> temp_file = CreateRunTemporaryFile(temp_dir);
    if (!temp_file) {
      LOG(ERROR) << "Failed to create temporary file for " << file->path().BaseName();
      return false;
    }
    VLOG(1) << "Attempting to move " << file->path().BaseName() << " to: " << temp_file->path();
    if (!MoveOnto(*file, *temp_file)) {
      PLOG(ERROR) << "Failed to move " << file->path().BaseName() << " to " << temp_file->path();
      return false;
    }
    // Removal at restart is tried first; if it cannot be scheduled, the file is instead removed
    // after this process exits.
    if (!RemoveAtRestart(*temp_file))
      RemoveAfterExit(*temp_file, 10000);
  }
  return true;
}

void RemoveInstallerFilesAfterUninstall(const base::FilePath& target_path,
                                        const base::FilePath& setup_exe,
                                        const base::FilePath& temp_dir,
                                        const std::optional<OwnedPath>& install_dir,
                                        const std::wstring& version_dir_name,
                                        InstallStatus* uninstall_status) {
  // Any other status, such as cancelled or failed, leaves setup's files in place.
  if (*uninstall_status != UNINSTALL_SUCCESSFUL && *uninstall_status != UNINSTALL_REQUIRES_REBOOT) {
    return;
  }
  if (!install_dir) {
    LOG(ERROR) << "Leaving " << target_path << " untouched: it is no install directory of Brelto.";
    *uninstall_status = UNINSTALL_FAILED;
    return;
  }
  if (target_path.empty()) {
    LOG(ERROR) << "No installation destination path.";
    *uninstall_status = UNINSTALL_FAILED;
    return;
  }
  // An empty result means setup's path could not be resolved, and the cleanup is then skipped.
  const base::FilePath absolute_setup = base::MakeAbsoluteFilePath(setup_exe);
  // These checks skip the cleanup without changing the status: the target must be plain, must
  // contain setup, and must equal the proven directory (compared without regard to case).
  if (!IsPlainPath(target_path) || absolute_setup.empty() ||
      !IsPathInside(target_path, absolute_setup) ||
      !base::FilePath::CompareEqualIgnoreCase(install_dir->path().value(), target_path.value())) {
    VLOG(1) << "setup.exe is not in target path. Skipping installer cleanup.";
    return;
  }
  // Only the installer folder of an installed version is setup's to empty: a copy of setup
  // kept in any other folder of the install (a user's downloads, a folder merely named like a
  // version) leaves that folder as it is.
  const UninstallPlan plan = MakeUninstallPlan(install_dir, absolute_setup, version_dir_name);
  if (!plan.running_installer) {
    LOG(WARNING) << absolute_setup.DirName()
                 << " is not the Installer folder of an installed version. Skipping installer "
                    "cleanup.";
    return;
  }
  // This path runs only the installer-files and proof stages, so the record callback does nothing
  // here.
  const auto no_record = [] {};
  const UninstallPlanIo io{temp_dir, no_record};
  // Installer files go before the proof, because the proof must remain until every entry it covers
  // has been removed.
  for (UninstallStage stage : {UninstallStage::kInstallerFiles, UninstallStage::kProof})
    CarryOutUninstallPlan(plan, stage, io, uninstall_status);
}

}  // namespace internal

}  // namespace installer
