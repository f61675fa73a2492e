// File: installer/setup/install_recovery.h
//
// Recovery of an install, update or executable rename that ended in the middle of its
// work-item list (setup.exe killed, crashed, or the machine lost power). Those lists run with
// an undo journal on disk (installer/util/work_item_journal.h) in the install's temporary
// directory, the "Temp" folder beside the target path; the next setup run for the same
// target, once it holds the setup singleton and before anything else touches the install,
// undoes what the journal lists and removes the temporary directory the interrupted run left.
// A journal that cannot be read back (damaged, cut short, of another format or install) is
// kept aside, never deleted or overwritten, and never blocks the run: when the temporary
// directory is wholly setup's (IsOwnTempFolder) it becomes "Temp.damaged.<n>" (the journal
// with the backups the ended run made), elsewhere the journal alone moves into a folder made
// for it there, "setup_journal.damaged.<n>"; either is marked by MarkKeptAsideFolder, only
// the newest three of them stay, and the uninstall removes them. Names others took are
// passed over, so no number of them stops a run.
//
//   if (RecoverInterruptedInstall(target_path) == InstallRecovery::kRefused) return failure;
//
// Thread-safety: main thread only, under the setup singleton of `target_path`.

#ifndef INSTALLER_SETUP_INSTALL_RECOVERY_H_
#define INSTALLER_SETUP_INSTALL_RECOVERY_H_

#include "base/files/file_path.h"
#include "installer/util/self_cleaning_temp_dir.h"

namespace installer {

enum class InstallRecovery {
  kNothingInterrupted = 0,  // No journal; a leftover temporary directory may have gone.
  kRolledBack = 1,          // An interrupted list was undone: re-read the install's state.
  kRefused = 2,             // A journal not fully undone (or a damaged one that could not
                            // be kept aside) stays with the temporary directory: the
                            // install must not be touched.
  kKeptAside = 3,           // A damaged journal was kept aside; nothing was undone and the
                            // run goes on.
};

// The temporary directory of installs and renames into `target_path`.
base::FilePath GetInstallTempPath(const base::FilePath& target_path);
// The undo journal of the list that runs into `target_path`.
base::FilePath GetInstallJournalPath(const base::FilePath& target_path);
// The directory that every path a journal of `target_path` names must lie in.
base::FilePath GetInstallJournalScope(const base::FilePath& target_path);

// Makes `temp_dir` the temporary directory of an install or rename into `target_path`: the
// "Temp" folder beside it. Beside a directory that is not one of this program's own (an
// install moved elsewhere), a "Temp" that is already there is somebody else's: the run then
// works in a new folder of its own inside it, so that its clean-up deletes only what it
// made. Either way the folder gets the record of its run (MarkWorkingFolder), by which the
// next run removes it when this one ends before its clean-up. A plain file named "Temp" there
// is kept aside first (as "Temp.damaged.<n>", never deleted); a link, device or FIFO of that
// name is never moved. False, with the cause logged, when no directory could be made or
// marked.
bool InitializeInstallTempDir(const base::FilePath& target_path, SelfCleaningTempDir* temp_dir);

// Undoes an interrupted list into `target_path` and removes the working folders earlier runs
// left (FindOwnWorkingFolders; also when no journal is left: then only the leftovers of a
// run ended outside its list go).
InstallRecovery RecoverInterruptedInstall(const base::FilePath& target_path);

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALL_RECOVERY_H_
