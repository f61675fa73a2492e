// File: installer/setup/uninstall_plan.h
//
// What an uninstall removes from the install directory and in which order, as one piece of
// data: `MakeUninstallPlan` lists the steps, `CarryOutUninstallPlan` carries them out, one
// stage at a time (the browser's files inside `UninstallProduct`, the rest in `RunUninstall`).
//
//   UninstallPlan plan = MakeUninstallPlan(install_dir, setup_exe, L"1.2.3.4");
//   CarryOutUninstallPlan(plan, UninstallStage::kInstallFiles, io, &status);
//
// The order keeps what proves the install until everything it covers is gone. An install
// directory that is not the level's own is setup's only by the file its proof stands on (the
// installed version's `Installer\setup.exe`, or else "vorelund.exe"); that file goes after
// every other entry of the install and after the check that nothing else is left, and just
// before the record. A run that stops short anywhere keeps the proof and the record, so the
// next run finds the install and finishes it. The running copy of setup is kept: moved out
// when it lies in an installed version's Installer folder, else left in place with the
// folders it lies in (and, beside an install that is not in the level's own directory, a
// user's folder holding it whole).
//
// Thread-safety: main thread of the setup process.

#ifndef INSTALLER_SETUP_UNINSTALL_PLAN_H_
#define INSTALLER_SETUP_UNINSTALL_PLAN_H_

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/function_ref.h"
#include "installer/setup/install_status.h"
#include "installer/util/installed_files.h"

namespace installer {

// The stages of a plan, in the order they are carried out.
enum class UninstallStage {
  // The install's entries (each whole), but for the proof's chain and the running copy;
  // elsewhere than in the level's own directory another installed version folder goes entry
  // by entry, its own setup.exe last, then its emptied folders.
  kInstallFiles,
  // The other files of the Installer folder the running setup lies in (setup's own only).
  kInstallerFiles,
  // The check that nothing else is left, then the proof (or the running copy moved out),
  // then the folders that held it and the install directory, each when emptied.
  kProof,
  // The install's record.
  kRecord,
};

struct UninstallStep {
  enum class Action {
    // Deletes the entry whole; a failure ends the browser processes of the install directory
    // and tries once more, then fails the stage.
    kRemove,
    // Deletes an installer file beside the running copy; a failure fails the stage once the
    // other files were tried.
    kRemoveInstallerFile,
    // Fails the stage (on success only) when an entry the install directory's proof covers is
    // left, other than the proof's chain and what the running copy keeps.
    kCheckNothingLeft,
    // Moves the running copy out (deleting it where it cannot move).
    kMoveSetupOut,
    // Deletes the file the install directory's proof stands on.
    kRemoveProof,
    // Deletes the folder when it is empty (a folder that holds what is not the install's
    // stays, and that is no failure).
    kRemoveIfEmpty,
    // Deletes the install directory when empty, and the level's own one's emptied parents;
    // with a reboot to come, schedules them instead.
    kRemoveInstallDir,
    // Deletes the install's record.
    kDeleteRecord,
  };

  Action action;
  UninstallStage stage;
  // The entry the step acts on; none for kCheckNothingLeft and kDeleteRecord.
  std::optional<OwnedPath> path;
};

struct UninstallPlan {
  // The install directory the plan removes from; none when the target holds no install (the
  // plan is then empty).
  std::optional<OwnedPath> install_dir;
  // What stays for the running copy: the copy itself, or a user's folder holding it, or the
  // Installer folder it runs from (which the proof stage empties); empty when it runs from
  // outside the install.
  base::FilePath kept;
  // The running copy when it lies inside the install directory, else empty.
  base::FilePath running_copy;
  // The Installer folder of an installed version the running copy lies in (its proof covers
  // only setup's own files there), none otherwise.
  std::optional<OwnedPath> running_installer;
  // The file the install directory's proof stands on; empty for the level's own directory,
  // which its place proves.
  base::FilePath proof;
  std::vector<UninstallStep> steps;
};

// The plan for `install_dir` (the proven target; none: an empty plan) with the running copy
// `setup_exe` (absolute) and the installed version `version_dir_name`. Looks at the disk as
// it is now; every step holds its proof.
UninstallPlan MakeUninstallPlan(const std::optional<OwnedPath>& install_dir,
                                const base::FilePath& setup_exe,
                                const std::wstring& version_dir_name);

// The plan for a record whose folder `target_path` holds nothing of the install (no proof of
// it, `ProveUninstallDirectory`): the record goes alone, touching no file; only the folders of
// the installed version `version_dir_name` an ended run emptied ("Installer", the version
// folder) and then the target go, each when it is empty.
UninstallPlan MakeRecordOnlyPlan(const base::FilePath& target_path,
                                 const std::wstring& version_dir_name);

// What carrying out a plan needs from its caller.
struct UninstallPlanIo {
  // Where the running copy moves (empty: nowhere, it is then deleted if it can be).
  base::FilePath temp_dir;
  // Deletes the install's record (kDeleteRecord).
  base::FunctionRef<void()> delete_record;
};

// Carries out the steps of `stage`, in order, while `*status` is UNINSTALL_SUCCESSFUL or
// UNINSTALL_REQUIRES_REBOOT (kRecord only on those, and kInstallFiles always); the first
// failure sets it to UNINSTALL_FAILED and ends the stage. Returns false on a failure.
bool CarryOutUninstallPlan(const UninstallPlan& plan, UninstallStage stage,
                           const UninstallPlanIo& io, InstallStatus* status);

// The first entry below the plan's install directory that its proof covers and that is still
// there, other than the proof's chain (the proof and the folders it lies in), what the
// running copy keeps and, in the Installer folder it runs from, what is none of setup's
// files; empty when none is left.
base::FilePath FindRemainingInstallEntry(const UninstallPlan& plan);

}  // namespace installer

#endif  // INSTALLER_SETUP_UNINSTALL_PLAN_H_
