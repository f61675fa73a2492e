/*
 * Runs the deletion work of the delete-old-versions mode on a fixed schedule. The internal loop
 * alternates waits on an interrupt callback with deletion attempts, each made with the thread in
 * background mode, and maps the outcome to an InstallStatus with one verbose line. The public
 * overload binds that loop to the setup singleton's wait and to TryDeleteOldVersions on the
 * install directory.
 */
#include "installer/setup/delete_old_versions_with_retries.h"

#include <windows.h>

#include "base/logging.h"
#include "installer/setup/setup_singleton.h"
#include "installer/util/delete_old_versions.h"

namespace installer {

namespace {

constexpr base::TimeDelta kFirstAttemptDelay = base::TimeDelta::FromSeconds(15);
constexpr base::TimeDelta kRetryDelay = base::TimeDelta::FromSeconds(300);
// Counts retries after the first attempt, not attempts; each step up adds one 300 s wait and one
// attempt.
constexpr int kRetries = 2;

// One attempt with the calling thread in background processing mode, so that the deletion's
// disk work yields to the user's.
OldVersionsDeletion AttemptInBackgroundMode(
    base::FunctionRef<OldVersionsDeletion()> delete_old_versions) {
  // Background mode is left only if it was entered; when the begin call fails, the attempt runs at
  // the thread's normal priority.
  const bool in_background =
      ::SetThreadPriority(::GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN) != 0;
  const OldVersionsDeletion deleted = delete_old_versions();
  if (in_background)
    ::SetThreadPriority(::GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
  return deleted;
}

InstallStatus Interrupted() {
  VLOG(1) << "Exiting --delete-old-versions process because another process tries to acquire "
             "the SetupSingleton.";
  return DELETE_OLD_VERSIONS_INTERRUPTED;
}

// What is left cannot go by trying again: the run ends as when its retries are spent.
InstallStatus LeftForGood() {
  VLOG(1) << "Exiting --delete-old-versions process: what is left of the old versions cannot "
             "be deleted by trying again.";
  return DELETE_OLD_VERSIONS_TOO_MANY_ATTEMPTS;
}

InstallStatus Succeeded() {
  VLOG(1) << "Successfully deleted all old files from --delete-old-versions process.";
  return DELETE_OLD_VERSIONS_SUCCESS;
}

}  // namespace

namespace internal {

InstallStatus DeleteOldVersionsWithRetries(
    base::FunctionRef<bool(base::TimeDelta)> wait_for_interrupt,
    base::FunctionRef<OldVersionsDeletion()> delete_old_versions) {
  // Each wait comes before its attempt, so an interrupt during it ends the run with nothing
  // further deleted. No wait follows the last attempt.
  if (wait_for_interrupt(kFirstAttemptDelay))
    return Interrupted();
  // A result of kLeftForNow falls through to the retries; kDone and kLeftForGood end the run at
  // once.
  OldVersionsDeletion result = AttemptInBackgroundMode(delete_old_versions);
  if (result == OldVersionsDeletion::kDone)
    return Succeeded();
  if (result == OldVersionsDeletion::kLeftForGood)
    return LeftForGood();

  VLOG(1) << "Failed to delete all old files from --delete-old-versions process. Will retry "
             "every five minutes.";
  // Traced with every attempt left for now: wait 15 s, attempt 1, then twice a 300 s wait and an
  // attempt, so three attempts before DELETE_OLD_VERSIONS_TOO_MANY_ATTEMPTS.
  for (int retry = 0; retry < kRetries; ++retry) {
    if (wait_for_interrupt(kRetryDelay))
      return Interrupted();
    result = AttemptInBackgroundMode(delete_old_versions);
    if (result == OldVersionsDeletion::kDone)
      return Succeeded();
    if (result == OldVersionsDeletion::kLeftForGood)
      return LeftForGood();
  }

  VLOG(1) << "Exiting --delete-old-versions process after retrying too many times to delete "
             "all old files.";
  return DELETE_OLD_VERSIONS_TOO_MANY_ATTEMPTS;
}

}  // namespace internal

InstallStatus DeleteOldVersionsWithRetries(const base::FilePath& install_dir,
                                           SetupSingleton& setup_singleton) {
  // Both lambdas capture by reference and are used only during this call, as FunctionRef does not
  // own what it refers to.
  return internal::DeleteOldVersionsWithRetries(
      [&](base::TimeDelta max_time) { return setup_singleton.WaitForInterrupt(max_time); },
      [&] { return TryDeleteOldVersions(install_dir); });
}

}  // namespace installer
