#include "installer/setup/install_recovery.h"

#include "base/files/file_util.h"
#include "base/logging.h"
#include "installer/util/install_directories.h"
#include "installer/util/work_item_journal.h"

namespace installer {

namespace {

constexpr wchar_t kTempDirName[] = L"Temp";
constexpr wchar_t kJournalName[] = L"setup_journal";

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

InstallRecovery RecoverInterruptedInstall(const base::FilePath& target_path) {
  if (target_path.empty() || !target_path.IsAbsolute())
    return InstallRecovery::kNothingInterrupted;
  const WorkItemJournal::RecoveryResult result = WorkItemJournal::Recover(
      GetInstallJournalPath(target_path), GetInstallJournalScope(target_path));
  if (result == WorkItemJournal::RecoveryResult::kRefused ||
      result == WorkItemJournal::RecoveryResult::kIncomplete) {
    LOG(ERROR) << "The install in " << target_path
               << " is left untouched until its journal can be undone.";
    return InstallRecovery::kRefused;
  }
  // The setup singleton is held: a temporary directory now is what a run ended from outside
  // left behind (its unpacked archive, the backups of a committed or undone list). The target
  // can come from the registry, so the folder beside it is ours only when the target is one
  // of our own install directories: beside any other path, "Temp" may be somebody else's.
  const base::FilePath temp = GetInstallTempPath(target_path);
  if (!IsOwnInstallDirectory(/*system_level=*/false, target_path) &&
      !IsOwnInstallDirectory(/*system_level=*/true, target_path)) {
    if (base::PathExists(temp))
      LOG(WARNING) << "Kept " << temp << ": " << target_path
                   << " is not an install directory of this program.";
  } else if (base::PathExists(temp)) {
    if (base::DeletePathRecursively(temp))
      LOG(WARNING) << "Removed " << temp << ", left by an interrupted setup run.";
    else
      PLOG(WARNING) << "Could not fully remove " << temp << ", left by an interrupted run.";
  }
  return result == WorkItemJournal::RecoveryResult::kRolledBack
             ? InstallRecovery::kRolledBack
             : InstallRecovery::kNothingInterrupted;
}

}  // namespace installer
