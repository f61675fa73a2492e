// File: installer/util/install_status.h
//
// Install statuses: the outcome code of every setup operation, shared by the setup driver
// and the installer toolkit. A status becomes the process exit code (through
// `InstallUtil::GetInstallReturnCode` for the modes that map it), the "InstallerError"
// result value read by the update client, and the sample of the histogram
// "Setup.Install.Result" (installer/setup/install_status.h).
//
//   installer::InstallStatus status = installer::INSTALL_FAILED;
//   int32_t exit_code = installer::InstallUtil::GetInstallReturnCode(status);  // 7
//
// The numbers are read by the update client and stored in the registry, so they never change
// and are never reused. The type is scoped: it never turns into a number by itself (use
// `ToInt`); its enumerators are also named without the type in namespace installer, where
// every setup file uses them. Thread-safety: constant data.

#ifndef INSTALLER_UTIL_INSTALL_STATUS_H_
#define INSTALLER_UTIL_INSTALL_STATUS_H_

#include <stdint.h>

namespace installer {

enum class InstallStatus : int32_t {
  FIRST_INSTALL_SUCCESS = 0,      // First install; also developer registration done.
  INSTALL_REPAIRED = 1,           // Same version again; also a maintenance mode done.
  NEW_VERSION_UPDATED = 2,        // Updated to a newer version.
  EXISTING_VERSION_LAUNCHED = 3,  // User-level run launched the system-level browser.
  HIGHER_VERSION_EXISTS = 4,      // A higher version is installed; no downgrade.
  INSTALL_FAILED = 7,             // Work items failed and were rolled back.
  OS_NOT_SUPPORTED = 9,           // Older than Windows 10.
  OS_ERROR = 10,                  // An operating-system call failed.
  TEMP_DIR_FAILED = 11,           // Temporary directories for unpacking.
  UNCOMPRESSION_FAILED = 12,      // The compressed archive did not unpack.
  INVALID_ARCHIVE = 13,           // No uncompressed archive or no version directory.
  INSUFFICIENT_RIGHTS = 14,       // System-level operation without administrator rights.
  BROWSER_NOT_INSTALLED = 15,     // Uninstall found nothing to remove.
  UNINSTALL_SUCCESSFUL = 19,
  UNINSTALL_FAILED = 20,
  UNINSTALL_CANCELLED = 21,  // The browser refused the uninstall.
  UNKNOWN_STATUS = 22,       // Undetermined outcome; the initial status of a run.
  RENAME_SUCCESSFUL = 23,    // Staged executables swapped into place.
  RENAME_FAILED = 24,        // Swapping failed and was rolled back.
  EULA_REJECTED = 25,        // Rejected, or the EULA could not be shown.
  EULA_ACCEPTED = 26,
  EULA_ACCEPTED_OPT_IN = 27,
  UNINSTALL_REQUIRES_REBOOT = 29,     // Honoured by the post-uninstall clean-up only.
  IN_USE_UPDATED = 30,                // Updated while running (staged); also registration done.
  SAME_VERSION_REPAIR_FAILED = 31,    // Repair of the running version failed.
  SYSTEM_LEVEL_UNSUPPORTED = 33,      // Not supported by the install mode.
  UNSUPPORTED_OPTION_FOR_STATE = 47,  // Option does not fit the installed state.
  UNSUPPORTED_OPTION = 53,            // Retired switch or conflicting/invalid options.
  CPU_NOT_SUPPORTED = 54,             // Processor lacks a required feature (exit code only).
  REENABLE_UPDATES_SUCCEEDED = 55,
  REENABLE_UPDATES_FAILED = 56,             // No path of this program produces it.
  UNPACKING_FAILED = 57,                    // The uncompressed archive did not unpack.
  IN_USE_DOWNGRADE = 58,                    // Allowed downgrade while running (staged).
  OLD_VERSION_DOWNGRADE = 59,               // Allowed downgrade.
  SETUP_SINGLETON_ACQUISITION_FAILED = 60,  // Another setup holds the singleton.
  DELETE_OLD_VERSIONS_INTERRUPTED = 61,     // Another setup took over.
  DELETE_OLD_VERSIONS_SUCCESS = 62,
  DELETE_OLD_VERSIONS_TOO_MANY_ATTEMPTS = 63,
  DOWNGRADE_CLEANUP_INVALID_VERSION = 66,
  DOWNGRADE_CLEANUP_SUCCEEDED = 67,
  DOWNGRADE_REVERT_INVALID_VERSION = 68,
  DOWNGRADE_REVERT_SUCCEEDED = 69,
  DOWNGRADE_CLEANUP_UNKNOWN_OPERATION = 70,
  CREATE_SHORTCUTS_SUCCESS = 73,  // What the parent of a shortcut child waits for.
  APP_CONTAINER_ACCESS_GRANTED = 78,
  APP_CONTAINER_ACCESS_FAILED = 79,  // Not granted, or a missing or relative directory.
};
using enum InstallStatus;

// The status as the number the registry, the histogram and the exit code carry.
constexpr int32_t ToInt(InstallStatus status) {
  return static_cast<int32_t>(status);
}

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_STATUS_H_
