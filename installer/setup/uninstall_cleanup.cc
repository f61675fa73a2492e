#include "installer/setup/uninstall_cleanup.h"

#include <windows.h>

#include <string_view>
#include <vector>

#include "base/base_paths.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "base/win/administrator_api.h"
#include "base/win/owned_handle.h"
#include "installer/setup/setup_util.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "installer/util/installer_constants.h"
#include "installer/util/paths/path_inside.h"

namespace installer {

namespace {

// A path read from the registry that decides what is deleted must not climb out with ".."
// or hold wildcards.
bool IsPlainPath(const base::FilePath& path) {
  return !path.ReferencesParent() && path.value().find_first_of(L"*?") == std::wstring::npos;
}

}  // namespace

DeleteResult DeleteDirIfEmpty(const base::FilePath& dir) {
  if (!base::IsDirectoryEmpty(dir))
    return DELETE_NOT_EMPTY;
  if (base::DeletePathRecursively(dir))
    return DELETE_SUCCEEDED;
  LOG(ERROR) << "Failed to delete folder: " << dir;
  return DELETE_FAILED;
}

DeleteResult DeleteEmptyInstallParents(const base::FilePath& install_dir) {
  DeleteResult result = DeleteDirIfEmpty(install_dir);
  if (result == DELETE_SUCCEEDED) {
    const base::FilePath product_dir = install_dir.DirName();
    if (!product_dir.empty() && product_dir != install_dir) {
      result = DeleteDirIfEmpty(product_dir);
      if (result == DELETE_SUCCEEDED) {
        const base::FilePath company_dir = product_dir.DirName();
        if (!company_dir.empty() && company_dir != product_dir)
          result = DeleteDirIfEmpty(company_dir);
      }
    }
  }
  return result == DELETE_NOT_EMPTY ? DELETE_SUCCEEDED : result;
}

void ScheduleParentDirsForDeletion(const base::FilePath& path) {
  const base::FilePath parent = path.DirName();
  if (!ScheduleFileSystemEntityForDeletion(parent)) {
    LOG(ERROR) << "Failed to schedule parent dir for deletion: " << parent;
    return;
  }
  const base::FilePath grandparent = parent.DirName();
  if (!ScheduleFileSystemEntityForDeletion(grandparent))
    LOG(ERROR) << "Failed to schedule grandparent dir for deletion: " << grandparent;
}

bool MoveSetupToTempDirectory(const base::FilePath& setup_exe) {
  base::FilePath temp_dir;
  const int key =
      base::GetAdministratorApi().IsUserAnAdmin() ? base::SYSTEM_TEMP_DIR : base::TEMP_DIR;
  if (!base::PathService::Get(key, &temp_dir) || temp_dir.empty()) {
    LOG(ERROR) << "No temporary directory to move " << setup_exe.BaseName() << " to.";
    return false;
  }
  return internal::MoveSetupToDirectory(setup_exe, temp_dir);
}

void RemoveInstallerFilesAfterUninstall(const base::FilePath& target_path,
                                        const base::FilePath& setup_exe, InstallDirScope scope,
                                        InstallStatus* uninstall_status) {
  base::FilePath temp_dir;
  const int key =
      base::GetAdministratorApi().IsUserAnAdmin() ? base::SYSTEM_TEMP_DIR : base::TEMP_DIR;
  if (!base::PathService::Get(key, &temp_dir))
    temp_dir = base::FilePath();
  internal::RemoveInstallerFilesAfterUninstall(target_path, setup_exe, temp_dir, scope,
                                               uninstall_status);
}

void CloseBrowserProcessesInInstallDir(const base::FilePath& target_path) {
  const ProcessesInInstallDirFilter filter(target_path);
  base::CleanupProcesses(kBrowserExe, base::TimeDelta(), /*exit_code=*/2, &filter);
}

ProcessesInInstallDirFilter::ProcessesInInstallDirFilter(const base::FilePath& install_dir)
    : install_dir_(install_dir.value().c_str()), install_dir_length_(install_dir.value().size()) {}

ProcessesInInstallDirFilter::~ProcessesInInstallDirFilter() = default;

bool ProcessesInInstallDirFilter::Includes(const base::ProcessEntry& entry) const {
  // An empty directory would be a prefix of every image.
  if (install_dir_length_ == 0)
    return false;
  base::OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.pid()));
  if (!process.IsValid())
    return false;
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  if (!::QueryFullProcessImageNameW(process.Get(), 0, image, &size)) {
    PLOG(WARNING) << "QueryFullProcessImageName failed for PID " << entry.pid();
    return false;
  }
  return IsPathInside(base::FilePath(std::wstring_view(install_dir_, install_dir_length_)),
                      base::FilePath(std::wstring_view(image, size)));
}

namespace internal {

bool MoveSetupToDirectory(const base::FilePath& setup_exe, const base::FilePath& temp_dir) {
  if (temp_dir.empty()) {
    LOG(ERROR) << "No temporary directory to move " << setup_exe.BaseName() << " to.";
    return false;
  }
  const std::vector<base::FilePath> files_to_move = {setup_exe};

  VLOG(1) << "Changing current directory to: " << temp_dir;
  if (!base::SetCurrentDirectoryW(temp_dir))
    PLOG(ERROR) << "Failed to change the current directory.";

  for (const base::FilePath& file : files_to_move) {
    base::FilePath temp_file;
    if (!base::CreateTemporaryFileInDir(temp_dir, &temp_file)) {
      LOG(ERROR) << "Failed to create temporary file for " << file.BaseName();
      return false;
    }
    VLOG(1) << "Attempting to move " << file.BaseName() << " to: " << temp_file;
    if (!base::Move(file, temp_file)) {
      PLOG(ERROR) << "Failed to move " << file.BaseName() << " to " << temp_file;
      return false;
    }
    if (!base::DeleteFileAfterReboot(temp_file))
      DeleteFileFromTempProcess(temp_file, 10000);
  }
  return true;
}

void RemoveInstallerFilesAfterUninstall(const base::FilePath& target_path,
                                        const base::FilePath& setup_exe,
                                        const base::FilePath& temp_dir, InstallDirScope scope,
                                        InstallStatus* uninstall_status) {
  if (*uninstall_status != UNINSTALL_SUCCESSFUL && *uninstall_status != UNINSTALL_REQUIRES_REBOOT) {
    return;
  }
  if (scope == InstallDirScope::kNothing) {
    LOG(ERROR) << "Leaving " << target_path << " untouched: it is no install directory of Brelto.";
    *uninstall_status = UNINSTALL_FAILED;
    return;
  }
  if (target_path.empty()) {
    LOG(ERROR) << "No installation destination path.";
    *uninstall_status = UNINSTALL_FAILED;
    return;
  }
  const base::FilePath absolute_setup = base::MakeAbsoluteFilePath(setup_exe);
  if (!IsPlainPath(target_path) || absolute_setup.empty() ||
      !IsPathInside(target_path, absolute_setup)) {
    VLOG(1) << "setup.exe is not in target path. Skipping installer cleanup.";
    return;
  }
  // The installer directory is deleted wholesale: it must lie strictly below the target.
  const base::FilePath installer_dir = absolute_setup.DirName();
  const base::FilePath version_dir = installer_dir.DirName();
  if (!IsPathInside(target_path, installer_dir)) {
    VLOG(1) << "setup.exe is not in target path. Skipping installer cleanup.";
    return;
  }
  VLOG(1) << "Removing all installer files.";

  MoveSetupToDirectory(absolute_setup, temp_dir);

  bool failed = false;
  base::FileEnumerator entries(installer_dir, /*recursive=*/false,
                               base::FileEnumerator::FILES | base::FileEnumerator::DIRECTORIES);
  for (base::FilePath entry = entries.Next(); !entry.empty(); entry = entries.Next()) {
    VLOG(1) << "Deleting installer path " << entry;
    if (!base::DeletePathRecursively(entry)) {
      LOG(ERROR) << "Failed to delete path: " << entry;
      failed = true;
    }
  }
  if (failed) {
    *uninstall_status = UNINSTALL_FAILED;
    return;
  }
  if (DeleteDirIfEmpty(installer_dir) != DELETE_SUCCEEDED) {
    *uninstall_status = UNINSTALL_FAILED;
    return;
  }

  const DeleteResult result = DeleteDirIfEmpty(version_dir);
  if (result == DELETE_FAILED) {
    *uninstall_status = UNINSTALL_FAILED;
  } else if (*uninstall_status == UNINSTALL_REQUIRES_REBOOT) {
    // A directory is deleted at reboot only when it is empty by then.
    ScheduleFileSystemEntityForDeletion(target_path);
    if (scope == InstallDirScope::kWhole)
      ScheduleParentDirsForDeletion(target_path);
  } else if (result == DELETE_NOT_EMPTY) {
    *uninstall_status = UNINSTALL_FAILED;
  } else if (scope == InstallDirScope::kWhole) {
    if (DeleteEmptyInstallParents(target_path) == DELETE_FAILED)
      *uninstall_status = UNINSTALL_FAILED;
  } else if (DeleteDirIfEmpty(target_path) == DELETE_FAILED) {
    // Elsewhere the folder that holds the install is someone else's: it goes only when
    // setup's files were all it held, and never its parents.
    *uninstall_status = UNINSTALL_FAILED;
  }
}

}  // namespace internal

}  // namespace installer
