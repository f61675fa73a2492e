#include "installer/setup/install_recovery.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/free_numbered_name.h"
#include "base/logging.h"
#include "installer/util/installed_files.h"
#include "installer/util/installer_constants.h"
#include "installer/util/work_item_journal.h"

namespace installer {

namespace {

constexpr wchar_t kTempDirName[] = L"Temp";
constexpr wchar_t kJournalName[] = L"setup_journal";
// Names tried for a copy kept aside; every one taken means there is nowhere left to keep one.
constexpr int kMaxKeptAside = 100;
// Kept-aside folders of setup's own that stay beside an install, the newest kept; each holds
// a whole working folder (an unpacked archive and the backups of a list).
constexpr size_t kMaxOwnKeptAsideFolders = 3;

// Renames `path` to the first free "<path>.damaged.<n>" (never replacing anything); the new
// path, or empty when no name could be taken.
base::FilePath RenameToFreeDamagedName(const base::FilePath& path) {
  base::FilePath kept;
  if (base::TakeFreeNumberedName(
          path, kKeptAsideInfix, 0, kMaxKeptAside - 1,
          [&path](const base::FilePath& name) {
            return ::MoveFileExW(path.value().c_str(), name.value().c_str(), 0) != FALSE;
          },
          &kept)) {
    return kept;
  }
  if (::GetLastError() == ERROR_FILE_EXISTS) {
    LOG(ERROR) << "Could not keep " << path << " aside: " << kMaxKeptAside
               << " damaged copies are kept already.";
  } else {
    PLOG(ERROR) << "Could not keep " << path << " aside";
  }
  return base::FilePath();
}

// Removes the oldest of the folders that earlier runs kept aside beside `target_path` (proven
// by their record, FindOwnKeptAsideFolders) until `keep` of them are left.
void RemoveOldestOwnKeptAsideFolders(const base::FilePath& target_path, size_t keep) {
  std::vector<base::FilePath> kept = FindOwnKeptAsideFolders(target_path);
  for (size_t i = 0; i + keep < kept.size(); ++i) {
    if (base::DeletePathRecursively(kept[i]))
      LOG(WARNING) << "Removed " << kept[i] << ", the oldest of the folders kept aside.";
    else
      PLOG(WARNING) << "Could not fully remove " << kept[i] << ", kept aside earlier";
  }
}

// Keeps a journal that cannot be read back, with what the ended run left, where no later run
// deletes or overwrites it; the path kept, or empty when nothing could be moved.
base::FilePath KeepDamagedJournalAside(const base::FilePath& target_path) {
  // A "Temp" that is not wholly setup's may hold more than setup's: only the journal moves,
  // within it.
  if (!IsOwnTempFolder(target_path))
    return RenameToFreeDamagedName(GetInstallJournalPath(target_path));
  // Each damaged journal keeps a whole working folder aside: only the newest few stay.
  RemoveOldestOwnKeptAsideFolders(target_path, kMaxOwnKeptAsideFolders - 1);
  const base::FilePath kept = RenameToFreeDamagedName(GetInstallTempPath(target_path));
  // The record is what lets a later run or the uninstall remove the folder.
  if (!kept.empty() && !MarkKeptAsideFolder(kept, target_path))
    PLOG(ERROR) << "Could not mark " << kept << " as kept aside by setup; it stays for good";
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
  const base::FilePath kept = RenameToFreeDamagedName(temp);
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
  if (IsOwnTempFolder(target_path) || !base::PathExists(temp)) {
    if (!temp_dir->Initialize(temp.DirName(), kTempDirName))
      return false;
  } else {
    base::FilePath own;
    if (!base::CreateTemporaryDirInDir(temp, L"setup", &own))
      return false;
    LOG(WARNING) << "Working in " << own << ": " << temp << " beside " << target_path
                 << " is not this program's.";
    if (!temp_dir->Initialize(temp, own.BaseName().value()))
      return false;
  }
  // The record lets the next run remove the folder if this one never gets to.
  if (!MarkWorkingFolder(temp_dir->path(), target_path)) {
    PLOG(ERROR) << "Could not mark " << temp_dir->path() << " as this run's working folder";
    return false;
  }
  return true;
}

InstallRecovery RecoverInterruptedInstall(const base::FilePath& target_path) {
  if (target_path.empty() || !target_path.IsAbsolute())
    return InstallRecovery::kNothingInterrupted;
  const WorkItemJournal::RecoveryResult result = WorkItemJournal::Recover(
      GetInstallJournalPath(target_path), GetInstallJournalScope(target_path));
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
  for (const base::FilePath& folder : FindOwnWorkingFolders(target_path)) {
    if (base::DeletePathRecursively(folder))
      LOG(WARNING) << "Removed " << folder << ", left by an interrupted setup run.";
    else
      PLOG(WARNING) << "Could not fully remove " << folder << ", left by an interrupted run.";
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
