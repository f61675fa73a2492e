// The body of the background mode `delete-old-versions`: after an update, old version
// directories that a running browser still used are deleted by a setup process of their own.
// It holds the setup singleton while it works, tries three times over about ten minutes
// (after 15 s, then every 300 s), and gives up at once when another setup process asks for
// the singleton. An attempt whose every failure is one that no later attempt changes (a
// device or a FIFO that cannot be deleted: IsLastingError, file_conductor.h) is not
// repeated.
//
// Thread-safety: main thread only; the calling thread is in background processing mode
// during each attempt and only then.

#ifndef INSTALLER_SETUP_DELETE_OLD_VERSIONS_WITH_RETRIES_H_
#define INSTALLER_SETUP_DELETE_OLD_VERSIONS_WITH_RETRIES_H_

#include "base/files/file_path.h"
#include "base/function_ref.h"
#include "base/time/time.h"
#include "installer/setup/install_status.h"
#include "installer/util/delete_old_versions.h"

namespace installer {

class SetupSingleton;

// Deletes the old versions under `install_dir` (the installer state's target path) while
// `setup_singleton` is held. Returns DELETE_OLD_VERSIONS_SUCCESS when everything old is gone,
// DELETE_OLD_VERSIONS_TOO_MANY_ATTEMPTS after three failed attempts or one whose failures
// no retry changes, and
// DELETE_OLD_VERSIONS_INTERRUPTED when another setup process asked for the singleton first.
InstallStatus DeleteOldVersionsWithRetries(const base::FilePath& install_dir,
                                           SetupSingleton& setup_singleton);

namespace internal {

// The retry loop itself: `wait_for_interrupt` waits at most the given time and answers
// whether another setup asked for the singleton; `delete_old_versions` makes one attempt.
InstallStatus DeleteOldVersionsWithRetries(
    base::FunctionRef<bool(base::TimeDelta)> wait_for_interrupt,
    base::FunctionRef<OldVersionsDeletion()> delete_old_versions);

}  // namespace internal

}  // namespace installer

#endif  // INSTALLER_SETUP_DELETE_OLD_VERSIONS_WITH_RETRIES_H_
