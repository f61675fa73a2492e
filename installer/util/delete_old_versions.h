// DeleteOldVersions: removes, from the browser's install directory, the version directories
// that neither "vorelund.exe" nor the staged "new_brelto.exe" uses, together with the old
// executables ("old_brelto*.exe") that belong to them. A version any of whose files is in
// use stays whole. Only entries found directly in the install directory
// are deleted; a linked directory is left alone, whatever it is named, and so is a folder
// named like a version that holds no "Installer\setup.exe" of setup's own (installed_files.h):
// it is nobody's version of this program. The caller decides about retries.
//
//   if (!installer::DeleteOldVersions(install_dir)) ...;  // something stays; try later
//
// Thread-safety: call from one thread at a time per install directory; every call looks at
// the directory afresh.

#ifndef INSTALLER_UTIL_DELETE_OLD_VERSIONS_H_
#define INSTALLER_UTIL_DELETE_OLD_VERSIONS_H_

#include "base/files/file_path.h"

namespace installer {

// How one attempt to delete the old versions ended.
enum class OldVersionsDeletion {
  kDone,         // Everything that was to go is gone (also when nothing was to go).
  kLeftForNow,   // Something stayed that a later attempt may delete (a file in use).
  kLeftForGood,  // Something stayed, and every refusal was one that no later attempt changes
                 // (IsLastingError, file_conductor.h: a device or a FIFO that cannot be
                 // deleted, a refused `install_dir`).
};

// Deletes the old versions under `install_dir`, which must be an absolute path without
// wildcards or ".." components, and tells whether a later attempt could do more. When
// version directories exist and an executable that is present has no readable version, or
// neither executable names a version, the version in use is unknown: nothing is deleted and
// the result is kLeftForNow.
OldVersionsDeletion TryDeleteOldVersions(const base::FilePath& install_dir);

// As TryDeleteOldVersions: true for kDone, false when anything failed or was in use, or when
// `install_dir` is refused.
bool DeleteOldVersions(const base::FilePath& install_dir);

}  // namespace installer

#endif  // INSTALLER_UTIL_DELETE_OLD_VERSIONS_H_
