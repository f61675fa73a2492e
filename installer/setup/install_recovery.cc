#include "installer/setup/install_recovery.h"

#include <windows.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "installer/util/file_removal.h"
#include "installer/util/installed_files.h"
#include "installer/util/installer_constants.h"
#include "installer/util/work_item_journal.h"

namespace installer {

namespace {

constexpr wchar_t kTempDirName[] = L"Temp";
constexpr wchar_t kJournalName[] = L"setup_journal";
// Kept-aside folders of setup's own that stay for an install, the newest kept; each holds a
// damaged journal, and beside the program's own directories a whole working folder (an
// unpacked archive and the backups of a list).
constexpr size_t kMaxOwnKeptAsideFolders = 3;

// Removes the oldest of the folders that earlier runs kept aside for `target_path` (proven
// by their record, ProveOwnKeptAsideFolders) until `keep` of them are left.
void RemoveOldestOwnKeptAsideFolders(const base::FilePath& target_path, size_t keep) {
  const std::vector<OwnedPath> kept = ProveOwnKeptAsideFolders(target_path);
  for (size_t i = 0; i + keep < kept.size(); ++i) {
    if (RemoveTree(kept[i]))
      LOG(WARNING) << "Removed " << kept[i].path() << ", the oldest of the folders kept aside.";
    else
      PLOG(WARNING) << "Could not fully remove " << kept[i].path() << ", kept aside earlier";
  }
}

// Keeps the journal alone aside in a folder of its own made in the "Temp" beside
// `target_path` ("setup_journal.damaged.<n>"), marked by its record; the folder, or empty.
// The record goes before the journal: a run ended in between leaves a marked folder that
// the bound takes later, and the journal where the next run keeps it aside again.
base::FilePath KeepJournalAsideAlone(const base::FilePath& target_path) {
  const std::optional<OwnedPath> journal =
      ProveInstallJournal(target_path, GetInstallJournalPath(target_path));
  const std::optional<OwnedPath> folder =
      journal ? CreateKeptAsideJournalFolder(target_path) : std::nullopt;
  if (!folder)
    return base::FilePath();
  if (MarkKeptAsideFolder(folder->path(), target_path) && MoveInto(*journal, *folder))
    return folder->path();
  const DWORD error = ::GetLastError();
  RemoveTree(*folder);
  ::SetLastError(error);
  return base::FilePath();
}

// Keeps a journal that cannot be read back, with what the ended run left, where no later run
// deletes or overwrites it; the path kept, or empty when nothing could be moved.
base::FilePath KeepDamagedJournalAside(const base::FilePath& target_path) {
  // Each damaged journal keeps a folder aside: only the newest few stay.
  RemoveOldestOwnKeptAsideFolders(target_path, kMaxOwnKeptAsideFolders - 1);
  base::FilePath kept;
  if (IsOwnTempFolder(target_path)) {
    for (const OwnedPath& folder : FindOwnWorkingFolders(target_path)) {
      if (folder.path() == GetInstallTempPath(target_path))
        kept = KeepAsideNumbered(folder, kKeptAsideInfix);
    }
    // The record is what lets a later run or the uninstall remove the folder.
    if (!kept.empty() && !MarkKeptAsideFolder(kept, target_path))
      PLOG(ERROR) << "Could not mark " << kept << " as kept aside by setup; it stays for good";
  } else {
    // A "Temp" that is not wholly setup's may hold more than setup's: only the journal moves,
    // within it.
    kept = KeepJournalAsideAlone(target_path);
  }
  if (kept.empty())
    PLOG(ERROR) << "Could not keep " << GetInstallJournalPath(target_path) << " aside";
  return kept;
}

// Makes sure nothing but a folder stands where the working folder of `target_path` goes: a
// "Temp" beside it that is a file would fail every run for good, so a plain file is kept
// aside as a damaged journal is (renamed, never deleted). A link, device or FIFO is never
// moved (Wine would move a link's target instead): the run stops, naming it. False, with
// the reason logged, when the place cannot be used.
bool MakeRoomForWorkingFolder(const base::FilePath& target_path) {
  const base::FilePath temp = GetInstallTempPath(target_path);
  const DWORD attributes = ::GetFileAttributesW(temp.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return true;
    // Wine fails the query of a host FIFO or device with ERROR_INVALID_PARAMETER.
    LOG(ERROR) << "Cannot work beside " << target_path << ": " << temp
               << " is a device, a FIFO or otherwise unreadable (error " << error
               << "), not a folder; it is left as it is.";
    ::SetLastError(ERROR_DIRECTORY);
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    LOG(ERROR) << "Cannot work beside " << target_path << ": " << temp
               << " is a link, not a folder of this program's; it is left as it is.";
    ::SetLastError(ERROR_DIRECTORY);
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    return true;
  const std::optional<OwnedPath> file = ProveFileInWorkingFolderPlace(target_path, temp);
  const base::FilePath kept = file ? KeepAsideNumbered(*file, kKeptAsideInfix) : base::FilePath();
  if (kept.empty()) {
    LOG(ERROR) << "Cannot work beside " << target_path << ": " << temp
               << " is a file, not a folder, and could not be kept aside.";
    ::SetLastError(ERROR_DIRECTORY);
    return false;
  }
  LOG(WARNING) << temp << " beside " << target_path
               << " was a file, not a folder: kept it aside as " << kept << ".";
  return true;
}

}  // namespace

base::FilePath GetInstallTempPath(const base::FilePath& target_path) {
  return target_path.DirName().Append(kTempDirName);
}

base::FilePath GetInstallJournalPath(const base::FilePath& target_path) {
  return GetInstallTempPath(target_path).Append(kJournalName);
}

base::FilePath GetInstallJournalScope(const base::FilePath& target_path) {
  return target_path.DirName();
}

bool InitializeInstallTempDir(const base::FilePath& target_path, SelfCleaningTempDir* temp_dir) {
  if (!MakeRoomForWorkingFolder(target_path))
    return false;
  const base::FilePath temp = GetInstallTempPath(target_path);
  bool made_temp = false;
  if (IsOwnTempFolder(target_path)) {
    if (!temp_dir->Initialize(temp.DirName(), kTempDirName))
      return false;
  } else {
    // Anything may come into a "Temp" beside a directory that is not the program's own,
    // even one this run makes: the run works in a folder of its own inside it, which is
    // all its record covers (with the "Temp" itself while that stays empty).
    made_temp = !base::PathExists(temp);
    const std::wstring prefix = L"setup" + std::to_wstring(::GetCurrentProcessId()) + L"_";
    std::wstring name;
    for (int attempt = 0; attempt < 50 && name.empty(); ++attempt) {
      const std::wstring candidate =
          prefix + std::to_wstring(base::RandInt(0, std::numeric_limits<int32_t>::max()));
      if (!base::PathExists(temp.Append(candidate)))
        name = candidate;
    }
    // The folder (and the "Temp" when missing) is made by the object, which removes what it
    // made once the run ends: the "Temp" only when nothing else is left in it.
    if (name.empty() || !temp_dir->Initialize(temp, name))
      return false;
    if (!made_temp) {
      LOG(WARNING) << "Working in " << temp_dir->path() << ": " << temp << " beside " << target_path
                   << " is not this program's.";
    }
  }
  // The record lets the next run remove the folder if this one never gets to.
  if (!MarkWorkingFolder(temp_dir->path(), target_path, made_temp)) {
    PLOG(ERROR) << "Could not mark " << temp_dir->path() << " as this run's working folder";
    return false;
  }
  return true;
}

InstallRecovery RecoverInterruptedInstall(const base::FilePath& target_path) {
  if (target_path.empty() || !target_path.IsAbsolute())
    return InstallRecovery::kNothingInterrupted;
  // The journal shrinks as its records are undone, each write through a temporary file: in a
  // "Temp" that is not wholly setup's, those go into a working folder of the recovery's own,
  // which the clean-up below removes even when this run is ended first.
  base::FilePath write_dir = GetInstallTempPath(target_path);
  std::optional<SelfCleaningTempDir> recovery_dir;
  if (!IsOwnTempFolder(target_path) && base::PathExists(GetInstallJournalPath(target_path))) {
    recovery_dir.emplace();
    if (InitializeInstallTempDir(target_path, &*recovery_dir))
      write_dir = recovery_dir->path();
  }
  const WorkItemJournal::RecoveryResult result = WorkItemJournal::Recover(
      GetInstallJournalPath(target_path), GetInstallJournalScope(target_path), write_dir);
  recovery_dir.reset();
  if (result == WorkItemJournal::RecoveryResult::kRefused) {
    // A damaged journal can never be undone: left in place it would stop every later run
    // (updates and the uninstall too) for good.
    const base::FilePath kept = KeepDamagedJournalAside(target_path);
    if (kept.empty()) {
      LOG(ERROR) << "The install in " << target_path
                 << " is left untouched: its damaged journal could not be kept aside.";
      return InstallRecovery::kRefused;
    }
    LOG(ERROR) << "Kept the damaged install journal aside in " << kept
               << "; nothing of the interrupted run was undone.";
    return InstallRecovery::kKeptAside;
  }
  if (result == WorkItemJournal::RecoveryResult::kIncomplete) {
    LOG(ERROR) << "The install in " << target_path
               << " is left untouched until its journal can be undone.";
    return InstallRecovery::kRefused;
  }
  // The setup singleton is held: a working folder now is what a run ended from outside left
  // behind (its unpacked archive, the backups of a committed or undone list). The target can
  // come from the registry, so a folder beside it is setup's only by proof: "Temp" beside one
  // of this program's own install directories, or a folder holding the record of the run
  // that made it. Anything else in "Temp" may be somebody else's.
  const base::FilePath temp = GetInstallTempPath(target_path);
  const bool whole_temp = IsOwnTempFolder(target_path);
  for (const OwnedPath& folder : FindOwnWorkingFolders(target_path)) {
    if (RemoveWorkingFolder(folder)) {
      LOG(WARNING) << "Removed " << folder.path() << ", left by an interrupted setup run.";
    } else {
      PLOG(WARNING) << "Could not fully remove " << folder.path()
                    << ", left by an interrupted run.";
    }
  }
  if (!whole_temp && base::PathExists(temp)) {
    LOG(WARNING) << "Kept the rest of " << temp << ": " << target_path
                 << " is not an install directory of this program.";
  }
  return result == WorkItemJournal::RecoveryResult::kRolledBack
             ? InstallRecovery::kRolledBack
             : InstallRecovery::kNothingInterrupted;
}

}  // namespace installer
