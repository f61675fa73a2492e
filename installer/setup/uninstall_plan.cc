#include "installer/setup/uninstall_plan.h"

#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "installer/setup/internal/setup_test_hook.h"
#include "installer/setup/uninstall_cleanup.h"
#include "installer/util/file_removal.h"
#include "installer/util/installer_constants.h"
#include "installer/util/paths/path_inside.h"

namespace installer {

namespace {

using Action = UninstallStep::Action;

bool SamePath(const base::FilePath& a, const base::FilePath& b) {
  return base::FilePath::CompareEqualIgnoreCase(a.StripTrailingSeparators().value(),
                                                b.StripTrailingSeparators().value());
}

// Whether `entry` is `dir`, lies inside it, or contains it.
bool IsOnPathOf(const base::FilePath& entry, const base::FilePath& dir) {
  return SamePath(entry, dir) || IsPathInside(dir, entry) || IsPathInside(entry, dir);
}

// A directory that is no link, junction or other reparse point: only such a folder is
// entered on the way to what stays.
bool IsPlainDirectory(const base::FilePath& path) {
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The entries directly in `dir`, sorted: the plan is the same whatever order the file
// system lists them in.
std::vector<base::FilePath> Children(const base::FilePath& dir) {
  std::vector<base::FilePath> children;
  base::FileEnumerator entries(dir, /*recursive=*/false,
                               base::FileEnumerator::FILES | base::FileEnumerator::DIRECTORIES);
  for (base::FilePath entry = entries.Next(); !entry.empty(); entry = entries.Next())
    children.push_back(entry);
  std::sort(children.begin(), children.end(),
            [](const base::FilePath& a, const base::FilePath& b) { return a.value() < b.value(); });
  return children;
}

// The file the proof of `install_dir` stands on: none for the level's own directory; else
// the installed version's own copy of setup, or, without one, "vorelund.exe".
base::FilePath ProofFile(const OwnedPath& install_dir, const std::wstring& version_dir_name) {
  if (install_dir.whole())
    return base::FilePath();
  const base::FilePath& dir = install_dir.path();
  if (!version_dir_name.empty() && IsInstalledVersionDirectory(dir.Append(version_dir_name)))
    return dir.Append(version_dir_name).Append(kInstallerDir).Append(kSetupExe);
  return dir.Append(kBrowserExe);
}

// What of the install directory stays for the running `setup_exe` (absolute): nothing (an
// empty path) when setup runs from outside it; the installed version's Installer folder setup
// runs from; else the copy itself with the folders it lies in. Elsewhere than in the level's
// own directory a copy in a folder of the user's keeps that folder whole (any top-level entry
// but the installed version's folder, which is the install's own).
base::FilePath KeptForRunningSetup(const OwnedPath& install_dir, const base::FilePath& setup_exe,
                                   const std::wstring& version_dir_name,
                                   const std::optional<OwnedPath>& running_installer) {
  const base::FilePath& target_path = install_dir.path();
  if (!IsPathInside(target_path, setup_exe))
    return base::FilePath();
  if (running_installer)
    return running_installer->path();
  const base::FilePath top = TopLevelEntry(target_path, setup_exe);
  if (!install_dir.whole() && top != setup_exe &&
      !base::FilePath::CompareEqualIgnoreCase(top.BaseName().value(), version_dir_name)) {
    return top;
  }
  return setup_exe;
}

class PlanMaker {
 public:
  explicit PlanMaker(UninstallPlan* plan) : plan_(*plan) {}

  void Add(Action action, UninstallStage stage, std::optional<OwnedPath> path) {
    plan_.steps.push_back(UninstallStep{action, stage, std::move(path)});
  }

  // Every entry below `dir` that the install directory's proof covers, each whole, but for
  // what stays for the running copy and the proof's chain: the folders on the way to either
  // are entered, never removed whole, and their entries come after those of `dir`.
  void AddEntries(const base::FilePath& dir) {
    std::vector<base::FilePath> entered;
    for (const base::FilePath& child : Children(dir)) {
      if (IsStop(child))
        continue;
      if (LeadsToStop(child)) {
        if (IsPlainDirectory(child))
          entered.push_back(child);
        continue;
      }
      if (IsOtherVersionFolderElsewhere(child)) {
        AddVersionFolder(child);
        continue;
      }
      if (std::optional<OwnedPath> owned = ProveEntryOf(*plan_.install_dir, child))
        Add(Action::kRemove, UninstallStage::kInstallFiles, std::move(owned));
    }
    for (const base::FilePath& child : entered)
      AddEntries(child);
  }

  // Elsewhere than in the level's own directory each installed version folder is setup's by
  // its own copy of setup: the folder's other entries go first, that copy after them, then
  // the emptied folders, so that a run stopped short leaves a folder the next run proves.
  void AddVersionFolder(const base::FilePath& version_dir) {
    const base::FilePath installer = version_dir.Append(kInstallerDir);
    const base::FilePath own_setup = installer.Append(kSetupExe);
    for (const base::FilePath& dir : {version_dir, installer}) {
      for (const base::FilePath& child : Children(dir)) {
        if (SamePath(child, installer) || SamePath(child, own_setup))
          continue;
        if (std::optional<OwnedPath> owned = ProveEntryOf(*plan_.install_dir, child))
          Add(Action::kRemove, UninstallStage::kInstallFiles, std::move(owned));
      }
    }
    if (std::optional<OwnedPath> owned = ProveEntryOf(*plan_.install_dir, own_setup))
      Add(Action::kRemove, UninstallStage::kInstallFiles, std::move(owned));
    for (const base::FilePath& dir : {installer, version_dir}) {
      if (std::optional<OwnedPath> owned = ProveEmptiableFolder(dir))
        Add(Action::kRemoveIfEmpty, UninstallStage::kInstallFiles, std::move(owned));
    }
  }

 private:
  bool IsStop(const base::FilePath& entry) const {
    return (!plan_.kept.empty() && SamePath(entry, plan_.kept)) ||
           (!plan_.proof.empty() && SamePath(entry, plan_.proof));
  }
  // A version folder other than the proof's, directly in an install directory elsewhere.
  bool IsOtherVersionFolderElsewhere(const base::FilePath& entry) const {
    const OwnedPath& dir = *plan_.install_dir;
    return !dir.whole() && SamePath(entry.DirName(), dir.path()) && IsPlainDirectory(entry) &&
           IsSetupLayoutEntry(entry);
  }
  bool LeadsToStop(const base::FilePath& entry) const {
    return (!plan_.kept.empty() && IsPathInside(entry, plan_.kept)) ||
           (!plan_.proof.empty() && IsPathInside(entry, plan_.proof));
  }

  UninstallPlan& plan_;
};

// Adds each folder from `from` up to (not including) the install directory, deepest first,
// to go when emptied, once.
void AddEmptiedFolders(const UninstallPlan& plan, const base::FilePath& from,
                       std::vector<base::FilePath>* folders) {
  const base::FilePath& target = plan.install_dir->path();
  for (base::FilePath folder = from; IsPathInside(target, folder); folder = folder.DirName()) {
    const bool known = std::any_of(folders->begin(), folders->end(),
                                   [&](const base::FilePath& f) { return SamePath(f, folder); });
    if (!known)
      folders->push_back(folder);
  }
}

}  // namespace

UninstallPlan MakeUninstallPlan(const std::optional<OwnedPath>& install_dir,
                                const base::FilePath& setup_exe,
                                const std::wstring& version_dir_name) {
  UninstallPlan plan;
  if (!install_dir)
    return plan;
  plan.install_dir = install_dir;
  const base::FilePath& target = install_dir->path();
  plan.proof = ProofFile(*install_dir, version_dir_name);
  // Proven while setup still lies in it.
  plan.running_installer =
      IsPathInside(target, setup_exe)
          ? ProveRunningInstallerFolder(*install_dir, setup_exe, version_dir_name)
          : std::nullopt;
  plan.kept =
      KeptForRunningSetup(*install_dir, setup_exe, version_dir_name, plan.running_installer);
  if (!plan.kept.empty())
    plan.running_copy = setup_exe;
  std::optional<OwnedPath> own_setup =
      plan.running_installer ? ProveInstallerFolderEntry(*plan.running_installer, setup_exe)
                             : std::nullopt;
  if (plan.running_installer && !own_setup) {
    LOG(WARNING) << setup_exe << " is none of setup's installer files; its folder stays.";
    plan.running_installer.reset();
    plan.kept = setup_exe;
  }

  PlanMaker maker(&plan);
  // The browser's files: everything the proof covers but the proof's chain and the kept.
  maker.AddEntries(target);

  // Setup's other files beside the running copy: only setup's own (a user's file there stays).
  if (plan.running_installer) {
    for (const base::FilePath& entry : Children(plan.running_installer->path())) {
      // The proof, when another copy of setup runs beside it, goes in its own step.
      if (SamePath(entry, setup_exe) || (!plan.proof.empty() && SamePath(entry, plan.proof)))
        continue;
      if (std::optional<OwnedPath> owned =
              ProveInstallerFolderEntry(*plan.running_installer, entry)) {
        maker.Add(Action::kRemoveInstallerFile, UninstallStage::kInstallerFiles, std::move(owned));
      } else {
        LOG(WARNING) << "Keeping " << entry << ": it is none of setup's installer files.";
      }
    }
  }

  // Then, once nothing else is left, the proof (the running copy moves out when it is the
  // proof or lies beside setup's files), and the folders that held them.
  maker.Add(Action::kCheckNothingLeft, UninstallStage::kProof, std::nullopt);
  std::vector<base::FilePath> emptied;
  if (own_setup) {
    maker.Add(Action::kMoveSetupOut, UninstallStage::kProof, own_setup);
    AddEmptiedFolders(plan, own_setup->path().DirName(), &emptied);
  }
  if (!plan.proof.empty() && !(own_setup && SamePath(own_setup->path(), plan.proof))) {
    if (std::optional<OwnedPath> proof = ProveEntryOf(*install_dir, plan.proof)) {
      maker.Add(Action::kRemoveProof, UninstallStage::kProof, std::move(proof));
      AddEmptiedFolders(plan, plan.proof.DirName(), &emptied);
    }
  }
  std::sort(emptied.begin(), emptied.end(), [](const base::FilePath& a, const base::FilePath& b) {
    return a.value().size() > b.value().size();
  });
  for (const base::FilePath& folder : emptied) {
    std::optional<OwnedPath> owned = ProveEmptiableFolder(folder);
    if (owned)
      maker.Add(Action::kRemoveIfEmpty, UninstallStage::kProof, std::move(owned));
  }
  maker.Add(Action::kRemoveInstallDir, UninstallStage::kProof, install_dir);
  maker.Add(Action::kDeleteRecord, UninstallStage::kRecord, std::nullopt);
  return plan;
}

UninstallPlan MakeRecordOnlyPlan(const base::FilePath& target_path,
                                 const std::wstring& version_dir_name) {
  UninstallPlan plan;
  PlanMaker maker(&plan);
  const base::FilePath version_dir =
      version_dir_name.empty() ? base::FilePath() : target_path.Append(version_dir_name);
  if (!version_dir.empty() && IsPlainDirectory(version_dir)) {
    for (const base::FilePath& folder :
         {version_dir.Append(kInstallerDir), version_dir, target_path}) {
      if (std::optional<OwnedPath> owned = ProveEmptiableFolder(folder))
        maker.Add(Action::kRemoveIfEmpty, UninstallStage::kProof, std::move(owned));
    }
  }
  maker.Add(Action::kDeleteRecord, UninstallStage::kRecord, std::nullopt);
  return plan;
}

base::FilePath FindRemainingInstallEntry(const UninstallPlan& plan) {
  if (!plan.install_dir)
    return base::FilePath();
  const base::FilePath& target = plan.install_dir->path();
  const base::FilePath installer =
      plan.running_installer ? plan.running_installer->path() : base::FilePath();
  base::FileEnumerator entries(target, /*recursive=*/true,
                               base::FileEnumerator::FILES | base::FileEnumerator::DIRECTORIES);
  for (base::FilePath entry = entries.Next(); !entry.empty(); entry = entries.Next()) {
    // The proof and the folders it lies in go after this check.
    if (!plan.proof.empty() && (SamePath(entry, plan.proof) || IsPathInside(entry, plan.proof)))
      continue;
    if (!installer.empty()) {
      // The running copy's Installer folder and what of it is none of setup's files stay.
      if (SamePath(entry, installer) || IsPathInside(entry, installer) ||
          SamePath(entry, plan.running_copy)) {
        continue;
      }
      if (IsPathInside(installer, entry)) {
        const base::FilePath top = TopLevelEntry(installer, entry);
        if (!ProveInstallerFolderEntry(*plan.running_installer, top))
          continue;
      }
    } else if (!plan.kept.empty() && IsOnPathOf(entry, plan.kept)) {
      continue;
    }
    if (ProveEntryOf(*plan.install_dir, entry))
      return entry;
  }
  return base::FilePath();
}

bool CarryOutUninstallPlan(const UninstallPlan& plan, UninstallStage stage,
                           const UninstallPlanIo& io, InstallStatus* status) {
  const bool going_on = *status == UNINSTALL_SUCCESSFUL || *status == UNINSTALL_REQUIRES_REBOOT;
  if (stage != UninstallStage::kInstallFiles && !going_on)
    return true;
  bool installer_file_failed = false;
  auto fail = [status]() {
    *status = UNINSTALL_FAILED;
    return false;
  };
  for (const UninstallStep& step : plan.steps) {
    if (step.stage != stage)
      continue;
    switch (step.action) {
      case Action::kRemove:
        internal::TestHookPoint("uninstall entry");
        VLOG(1) << "Deleting install path " << step.path->path();
        if (RemoveTree(*step.path))
          break;
        LOG(ERROR) << "Failed to delete path (1st try): " << step.path->path();
        CloseBrowserProcessesInInstallDir(plan.install_dir->path());
        if (!RemoveTree(*step.path)) {
          LOG(ERROR) << "Failed to delete path (2nd try): " << step.path->path();
          return fail();
        }
        break;
      case Action::kRemoveInstallerFile:
        VLOG(1) << "Deleting installer path " << step.path->path();
        if (!RemoveTree(*step.path)) {
          LOG(ERROR) << "Failed to delete path: " << step.path->path();
          installer_file_failed = true;
        }
        break;
      case Action::kCheckNothingLeft:
        // Success rests on the outcome; a reboot that is still to come takes what is
        // scheduled.
        if (*status == UNINSTALL_SUCCESSFUL) {
          const base::FilePath left = FindRemainingInstallEntry(plan);
          if (!left.empty()) {
            LOG(ERROR) << "The uninstall left " << left << " of the install; keeping its record.";
            return fail();
          }
        }
        break;
      case Action::kMoveSetupOut:
        VLOG(1) << "Removing all installer files.";
        // Where setup cannot move, deleting it decides.
        if (!internal::MoveSetupToDirectory(*step.path, io.temp_dir) && !RemoveTree(*step.path)) {
          LOG(ERROR) << "Failed to delete path: " << step.path->path();
          return fail();
        }
        internal::TestHookPoint("after moving setup");
        break;
      case Action::kRemoveProof:
        VLOG(1) << "Deleting the install's proof " << step.path->path();
        if (!RemoveEntry(*step.path)) {
          LOG(ERROR) << "Failed to delete path: " << step.path->path();
          return fail();
        }
        break;
      case Action::kRemoveIfEmpty:
        if (DeleteDirIfEmpty(*step.path) == DELETE_FAILED)
          return fail();
        break;
      case Action::kRemoveInstallDir:
        if (*status == UNINSTALL_REQUIRES_REBOOT) {
          // A directory is deleted at reboot only when it is empty by then.
          RemoveAtRestart(*step.path);
          if (step.path->whole())
            ScheduleParentDirsForDeletion(*step.path);
        } else if (step.path->whole()) {
          if (DeleteEmptyInstallParents(*step.path) == DELETE_FAILED)
            return fail();
        } else if (DeleteDirIfEmpty(*step.path) == DELETE_FAILED) {
          // Elsewhere the folder that holds the install is someone else's: it goes only when
          // setup's files were all it held, and never its parents.
          return fail();
        }
        break;
      case Action::kDeleteRecord:
        internal::TestHookPoint("before the install record");
        io.delete_record();
        internal::TestHookPoint("after the install record");
        break;
    }
  }
  if (installer_file_failed)
    return fail();
  return true;
}

}  // namespace installer
