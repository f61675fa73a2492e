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

#include <string>
#include <vector>

#include "base/files/file_path.h"

namespace installer {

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
// on ("Temp" beside `target_path`, or a folder of its own inside a "Temp" that was there
// before) holds the unpacked archive and the backups of its list. The run marks it with a
// record naming the folder and the target; the next run knows it by that record, wherever
// the install stands.

// Writes the record into `folder` (made by this run for `target_path`). True on success.
bool MarkWorkingFolder(const base::FilePath& folder, const base::FilePath& target_path);

// Whether `folder` is a plain directory holding the record of a run for `target_path`.
bool IsWorkingFolderOf(const base::FilePath& folder, const base::FilePath& target_path);

// Whether the whole "Temp" folder beside `target_path` is setup's: beside one of this
// program's own install directories (either level), or marked by the run that made it.
bool IsOwnTempFolder(const base::FilePath& target_path);

// The working folders of runs for `target_path` that are setup's to remove: the "Temp"
// folder beside it when `IsOwnTempFolder`, else every folder directly inside that "Temp"
// that a run marked as its own. Empty when there is none.
std::vector<base::FilePath> FindOwnWorkingFolders(const base::FilePath& target_path);

// Kept-aside folders: a "Temp" folder of setup's whose journal could not be read back is
// kept aside whole beside the target as "Temp.damaged.<n>", with the backups its run made.
// The run that keeps it aside writes a record naming the kept folder and the target into it;
// a folder merely named so is somebody else's.

// Writes the record into `folder`, kept aside by this run for `target_path`. True on success.
bool MarkKeptAsideFolder(const base::FilePath& folder, const base::FilePath& target_path);

// The folders beside `target_path` named "Temp.damaged.<n>" that are plain directories
// holding the record of a run for `target_path` and naming themselves, the oldest record
// first. Empty when there is none.
std::vector<base::FilePath> FindOwnKeptAsideFolders(const base::FilePath& target_path);

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALLED_FILES_H_
