// File: installer/util/installed_files.h
//
// What is setup's own on disk, decided from proof and never from names. Install
// directories, version folders and working folders are named by registry values and by
// folder names that anyone can give a folder of their own; a path counts as setup's only
// when it holds an executable whose version resource names this product's maker, or the
// record that a run of setup wrote there. Every decision to write into or delete from a
// directory that a record or a name points at goes through these functions.
//
//   if (!installer::HoldsBrowserInstall(dir, L"1.2.3.4")) ...;  // a stale record
//   for (const base::FilePath& folder : installer::FindOwnWorkingFolders(target)) ...;
//
// Only plain directories count: a folder that is a link, junction or other reparse point is
// never setup's, whatever it leads to. Thread-safety: the functions keep no state; each
// looks at the file system afresh.

#ifndef INSTALLER_UTIL_INSTALLED_FILES_H_
#define INSTALLER_UTIL_INSTALLED_FILES_H_

#include <optional>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"

namespace installer {

class OwnershipProofs;

// The proof that a path is setup's to remove, and why. Only the functions of this file make
// one (its constructor is reachable from nowhere else); every removal, move-away and
// deletion at restart of the installer takes one (installer/util/file_removal.h), never a
// bare path.
class OwnedPath {
 public:
  enum class Kind {
    // A version folder setup installed (`IsInstalledVersionDirectory`).
    kInstalledVersionFolder,
    // An install directory: the level's own (everything in it is setup's, `whole()`), or a
    // directory holding the install (only setup's own layout in it).
    kInstallDirectory,
    // An entry below a proven install directory, version folder, working folder or product
    // data folder that belongs to it.
    kEntry,
    // A working folder a run made, by its record (or the whole "Temp" beside one of the
    // program's own install directories).
    kWorkingFolder,
    // An entry this run made itself (a temporary file or directory it created, a file it
    // created new).
    kRunEntry,
    // The file handed to this run to consume or write (the preferences file of its switch,
    // its log).
    kHandedOver,
    // A folder of the product's own data named by its paths (the profile, a service's
    // state folder, the metrics folder).
    kProductData,
    // A shortcut file the caller matched to the install (a plain ".lnk" file).
    kShortcut,
    // The parent of a proven directory: it may go only when empty (now or at restart).
    kEmptyParent,
    // A plain file standing where a working folder of setup's goes: somebody else's, so it
    // may only be moved aside, never removed.
    kMovableOnly,
  };

  OwnedPath(const OwnedPath&) = default;
  OwnedPath& operator=(const OwnedPath&) = default;
  ~OwnedPath() = default;

  const base::FilePath& path() const { return path_; }
  Kind kind() const { return kind_; }
  // For kInstallDirectory and kWorkingFolder: whether everything in it is setup's.
  bool whole() const { return whole_; }
  // For kWorkingFolder and kRunEntry directories: the topmost directory the run created on
  // the way to `path()` (empty when `path()` was all it made, or when it made nothing above).
  const base::FilePath& made_from() const { return made_from_; }

 private:
  friend class OwnershipProofs;
  OwnedPath(Kind kind, base::FilePath path, bool whole, base::FilePath made_from)
      : kind_(kind), path_(std::move(path)), whole_(whole), made_from_(std::move(made_from)) {}

  Kind kind_;
  base::FilePath path_;
  bool whole_;
  base::FilePath made_from_;
};

// Whether `path` names what it seems to, so that a proof may stand on it: absolute, without
// "." or ".." components or wildcards, and not a drive or share root.
bool IsPlainAbsolutePath(const base::FilePath& path);

// Whether `path` is an executable of this product: a plain file (no folder, device or
// link) whose version resource gives "Vorelund" as its "CompanyName". A text file called
// "vorelund.exe" or "setup.exe" is not one.
bool IsProductExecutable(const base::FilePath& path);

// Whether `version_dir` is a version folder that setup installed: a plain directory whose
// "Installer" folder holds setup's own copy, "setup.exe", as a product executable. A folder
// whose name merely parses as a version is not one.
bool IsInstalledVersionDirectory(const base::FilePath& version_dir);

// Whether `dir` (a plain directory) holds an install of the browser: "vorelund.exe" as a
// product executable, or the version folder `version_dir_name` (when not empty, a single
// plain name) that `IsInstalledVersionDirectory` accepts.
bool HoldsBrowserInstall(const base::FilePath& dir, const std::wstring& version_dir_name);

// Working folders: the folder a run of setup makes for itself beside the install it works
// on holds the unpacked archive and the backups of its list: "Temp" beside one of the
// program's own install directories, else a folder of its own inside the "Temp" beside
// `target_path` (made when missing). The run marks that folder with a record naming it, the
// target and whether the run made the "Temp" too; the next run knows it by that record,
// wherever the install stands, and removes only what the run made: the folder, and the
// "Temp" when the run made it and nothing else is left in it.

// Whether `folder` is a plain directory holding the record of a run for `target_path`.
bool IsWorkingFolderOf(const base::FilePath& folder, const base::FilePath& target_path);

// Whether the whole "Temp" folder beside `target_path` is setup's: beside one of this
// program's own install directories (either level). A record proves only what its run made,
// never what others put into the folder later: a "Temp" elsewhere is never wholly setup's.
bool IsOwnTempFolder(const base::FilePath& target_path);

// Writes the record into `folder`, a folder of its own that this run made inside "Temp"
// beside `target_path`; `made_temp` says that the run made that "Temp" too (the next run may
// then remove it once it is empty). True on success.
bool MarkWorkingFolder(const base::FilePath& folder, const base::FilePath& target_path,
                       bool made_temp);

// The working folders of runs for `target_path` that are setup's to remove: the "Temp"
// folder beside it when `IsOwnTempFolder`, else every folder directly inside that "Temp"
// that a run marked as its own (with `made_from()` naming that "Temp" when the run made it).
// Empty when there is none.
std::vector<OwnedPath> FindOwnWorkingFolders(const base::FilePath& target_path);

// ---- Proofs -------------------------------------------------------------------------------

// `version_dir` when `IsInstalledVersionDirectory`.
std::optional<OwnedPath> ProveInstalledVersionFolder(const base::FilePath& version_dir);

// `dir` as an install directory of `system_level`: whole when it is that level's own
// directory; else, when it holds the installed version folder `version_dir_name` or the
// browser (`HoldsBrowserInstall`), only setup's own layout in it. Nothing for a path that is
// relative, climbs, holds wildcards or names a drive root.
std::optional<OwnedPath> ProveInstallDirectory(const base::FilePath& dir, bool system_level,
                                               const std::wstring& version_dir_name);
// `dir` holding the browser (`HoldsBrowserInstall`), whichever level: setup's layout in it.
std::optional<OwnedPath> ProveBrowserInstallDirectory(const base::FilePath& dir,
                                                      const std::wstring& version_dir_name);

// Whether `entry`, directly in an install directory, is one that setup installs there: the
// browser executables (in place, staged and replaced), the visual-elements manifest, the
// initial preferences, "SetupMetrics" and the version folders holding the installer.
bool IsSetupLayoutEntry(const base::FilePath& entry);

// `entry` (strictly below `owner`) as belonging to `owner`: anything below a whole install
// directory, working folder, version folder or product data folder; below any other install
// directory only what lies in one of setup's layout entries (`IsSetupLayoutEntry`).
std::optional<OwnedPath> ProveEntryOf(const OwnedPath& owner, const base::FilePath& entry);

// The running setup's own installer folder: `setup_exe`'s folder when it is the "Installer"
// folder of an installed version folder directly in the proven install directory (checked
// while setup is still in it): in the level's own directory any version's, elsewhere only
// `version_dir_name`'s (the installed version). Nothing for a copy of setup kept anywhere
// else, a user's folder inside the install included. The proof covers only setup's own
// entries of the folder (`ProveInstallerFolderEntry`) and the folder once it is empty.
std::optional<OwnedPath> ProveRunningInstallerFolder(const OwnedPath& install_dir,
                                                     const base::FilePath& setup_exe,
                                                     const std::wstring& version_dir_name);
// Whether `entry`, directly in an installer folder, is one that setup puts there: its own
// copy ("setup.exe", "brlstp.exe"), the archive, or another product executable.
std::optional<OwnedPath> ProveInstallerFolderEntry(const OwnedPath& installer_folder,
                                                   const base::FilePath& entry);

// The parent of a proven install directory (whole) or product data folder, to go only when
// empty.
std::optional<OwnedPath> ProveEmptiedParent(const OwnedPath& dir);

// Creates a fresh temporary file in `dir` for this run.
std::optional<OwnedPath> CreateRunTemporaryFile(const base::FilePath& dir);
// Creates `path` as a new file (never opening one that exists) for this run; `file` receives
// it open with `flags` (FLAG_CREATE_NEW is implied).
std::optional<OwnedPath> CreateRunFile(const base::FilePath& path, uint32_t flags,
                                       base::File* file);
// Creates `dir` with every missing level for this run. The proof covers the levels made now
// (`made_from()`); a directory that was there already is this run's only when it is the
// "Temp" folder beside one of the program's own install directories. `*exists` tells whether
// `dir` is a directory afterwards.
std::optional<OwnedPath> CreateRunDirectory(const base::FilePath& dir, bool* exists);
// The file handed to this run to consume or write (the preferences file of its switch, its
// log): a plain regular file, no device, folder or link.
std::optional<OwnedPath> ProveHandedOverFile(const base::FilePath& path);
// The undo journal at `journal` of an install for `target_path` (to be kept aside).
std::optional<OwnedPath> ProveInstallJournal(const base::FilePath& target_path,
                                             const base::FilePath& journal);
// A folder of the product's own data: the profile (DIR_USER_DATA), an install's
// "SetupMetrics" folder, or the tracing service's state folder ("Vorelund...Tracing") in the
// system's temporary directory; an absolute plain path (no "..", wildcard or drive root)
// that is no link.
std::optional<OwnedPath> ProveProductDataFolder(const base::FilePath& dir);
// A plain ".lnk" file that the caller matched to the install.
std::optional<OwnedPath> ProveShortcut(const base::FilePath& shortcut);
// A plain directory (no link) at an absolute plain path, to go only when empty: an empty
// folder holds nothing of anyone's.
std::optional<OwnedPath> ProveEmptiableFolder(const base::FilePath& dir);
// This process's own executable image at `path` (the running setup), a plain file.
std::optional<OwnedPath> ProveRunningExecutable(const base::FilePath& path);
// The folder of the install's shortcuts (a Start-menu folder of its own), to go only when
// empty.
std::optional<OwnedPath> ProveShortcutFolder(const base::FilePath& folder);

// Kept-aside folders: a "Temp" folder of setup's whose journal could not be read back is
// kept aside whole beside the target as "Temp.damaged.<n>", with the backups its run made.
// In a "Temp" that is not wholly setup's, the journal alone is kept aside, in a folder the
// run makes for it there, "setup_journal.damaged.<n>". The run that keeps one aside writes a
// record naming the kept folder and the target into it; a folder merely named so is
// somebody else's.

// Writes the record into `folder`, kept aside by this run for `target_path`. True on success.
bool MarkKeptAsideFolder(const base::FilePath& folder, const base::FilePath& target_path);

// Makes a new folder "setup_journal.damaged.<n>" (the first free n: never one that exists)
// in the "Temp" beside `target_path`, to keep its damaged journal aside in; its proof (an
// entry this run made), or nothing.
std::optional<OwnedPath> CreateKeptAsideJournalFolder(const base::FilePath& target_path);

// The kept-aside folders of `target_path`: those beside it named "Temp.damaged.<n>" and those
// in its "Temp" named "setup_journal.damaged.<n>" that are plain directories holding the
// record of a run for `target_path` and naming themselves, the oldest record first, each with
// its proof (a whole working folder). Empty when there is none.
std::vector<OwnedPath> ProveOwnKeptAsideFolders(const base::FilePath& target_path);
// The same folders' paths.
std::vector<base::FilePath> FindOwnKeptAsideFolders(const base::FilePath& target_path);

// The plain file (no folder, link or device) standing at `path`, the place of the working
// folder ("Temp") beside `target_path`, proven movable aside only.
std::optional<OwnedPath> ProveFileInWorkingFolderPlace(const base::FilePath& target_path,
                                                       const base::FilePath& path);

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALLED_FILES_H_
