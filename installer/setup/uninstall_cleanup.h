// The last steps of an uninstall: moving the running setup out of the install tree, deleting
// the installer and version directories and the then-empty install directory with its two
// parents (or scheduling them for deletion at the next reboot), and the pieces the uninstall
// uses for deleting directories: ending browser processes that run from the install
// directory and deleting a directory only when it is empty.
//
// Nothing here deletes outside the install directory: the setup executable must lie inside
// it before any installer file is touched.
//
// Thread-safety: main thread of the setup process.

#ifndef INSTALLER_SETUP_UNINSTALL_CLEANUP_H_
#define INSTALLER_SETUP_UNINSTALL_CLEANUP_H_

#include <stddef.h>

#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "base/process/process_iterator.h"
#include "installer/setup/install_status.h"
#include "installer/util/installed_files.h"

namespace installer {

enum DeleteResult {
  DELETE_SUCCEEDED = 0,
  DELETE_NOT_EMPTY = 1,
  DELETE_FAILED = 2,
};

// How much of the install directory an uninstall may delete. The directory comes from the
// registry (the uninstall command's path), which anyone with access to the key can change.
enum class InstallDirScope {
  // The level's own install directory: everything in it, its "Temp" sibling and its
  // emptied parents.
  kWhole,
  // A directory elsewhere that holds the installed version's "Installer" folder (an install
  // moved there): only what setup installs in it (the browser executables, the version
  // folders holding the installer, the visual-elements manifest, the initial preferences
  // and "SetupMetrics"), and the directory itself once it is empty. Its other contents,
  // siblings and parents stay.
  kSetupLayoutOnly,
  // Any other directory: nothing of it.
  kNothing,
};

// After an UNINSTALL_SUCCESSFUL or UNINSTALL_REQUIRES_REBOOT uninstall, carries out the
// installer-file and proof stages of the uninstall's plan (`MakeUninstallPlan`): setup's
// other files of the running setup's Installer folder, then, once nothing else of the install
// is left (on success), setup moved out (deleted where it cannot move), the emptied installer
// and version folders and the empty install directory with its parents (only the install
// directory itself unless `install_dir` is whole), or schedules them for deletion at reboot.
// Only when setup runs from the "Installer" folder of an installed version of the install
// (`ProveRunningInstallerFolder`; elsewhere than in the level's own directory, of
// `version_dir_name`, the installed version): a copy of setup anywhere else leaves its folder
// as it is, and a user's file in that folder stays. Nothing without `install_dir`
// (UNINSTALL_FAILED). Failures set `*uninstall_status` to UNINSTALL_FAILED.
void RemoveInstallerFilesAfterUninstall(const base::FilePath& target_path,
                                        const base::FilePath& setup_exe,
                                        const std::optional<OwnedPath>& install_dir,
                                        const std::wstring& version_dir_name,
                                        InstallStatus* uninstall_status);

// The temporary directory the running setup moves to: the system's for an administrator,
// else the user's; empty when there is none.
base::FilePath GetSetupTempDirectory();

// Moves `setup_exe` to a fresh temporary file of the system (administrator) or user temporary
// directory, makes that directory current and schedules the file for deletion. False when
// nothing was moved.
// `setup_exe` must be this process's own image (`ProveRunningExecutable`); the second form
// takes the proof the caller holds.
bool MoveSetupToTempDirectory(const base::FilePath& setup_exe);
bool MoveSetupToTempDirectory(const OwnedPath& setup_exe);

// Schedules the parent and then the grandparent of `path` for deletion at reboot.
// Each only as the emptied parent of the level's own install directory: the first form
// proves `path` one (either level), the second takes the proof the caller holds.
void ScheduleParentDirsForDeletion(const base::FilePath& path);
void ScheduleParentDirsForDeletion(const OwnedPath& path);

// Deletes `dir` when it holds no file or directory; a missing directory counts as deleted.
// The first form takes any plain folder (`ProveEmptiableFolder`), the second a proven one.
DeleteResult DeleteDirIfEmpty(const base::FilePath& dir);
DeleteResult DeleteDirIfEmpty(const OwnedPath& dir);

// Deletes the install directory, then its parent and grandparent while each is empty (the
// parents only of the level's own directory). DELETE_SUCCEEDED (also when a directory was
// not empty) or DELETE_FAILED.
// The first form proves `install_dir` the level's own (either level) before it climbs, and
// else deletes only `install_dir` itself when empty.
DeleteResult DeleteEmptyInstallParents(const base::FilePath& install_dir);
DeleteResult DeleteEmptyInstallParents(const OwnedPath& install_dir);

// Kills at once every "vorelund.exe" whose image lies in `target_path`.
void CloseBrowserProcessesInInstallDir(const base::FilePath& target_path);

// Accepts the processes whose image path begins with the install directory, ignoring ASCII
// case. Holds a view of the path: the path must outlive the filter.
class ProcessesInInstallDirFilter : public base::ProcessFilter {
 public:
  explicit ProcessesInInstallDirFilter(const base::FilePath& install_dir);
  ProcessesInInstallDirFilter(const ProcessesInInstallDirFilter&) = delete;
  ProcessesInInstallDirFilter& operator=(const ProcessesInInstallDirFilter&) = delete;
  ~ProcessesInInstallDirFilter() override;

  bool Includes(const base::ProcessEntry& entry) const override;

 private:
  const wchar_t* const install_dir_;
  const size_t install_dir_length_;
};

namespace internal {

// `MoveSetupToTempDirectory` into `temp_dir`.
bool MoveSetupToDirectory(const OwnedPath& setup_exe, const base::FilePath& temp_dir);

// `RemoveInstallerFilesAfterUninstall` moving setup into `temp_dir`.
void RemoveInstallerFilesAfterUninstall(const base::FilePath& target_path,
                                        const base::FilePath& setup_exe,
                                        const base::FilePath& temp_dir,
                                        const std::optional<OwnedPath>& install_dir,
                                        const std::wstring& version_dir_name,
                                        InstallStatus* uninstall_status);

}  // namespace internal

}  // namespace installer

#endif  // INSTALLER_SETUP_UNINSTALL_CLEANUP_H_
