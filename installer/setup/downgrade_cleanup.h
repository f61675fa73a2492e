// File: installer/setup/downgrade_cleanup.h
//
// Downgrade clean-up: state that a newer browser wrote may have to be cleaned up when an
// older version replaces it, and put back when that install rolls back. Every install stores
// in the client-state key a command template that runs setup in its clean-up mode
// ("DowngradeCleanupCommand") and the lowest version that needs no clean-up
// ("CleanInstallRequiredForVersionBelow"). A later install below that version gets one
// callback item in its work-item list: its Do runs the command with the operation "cleanup"
// (the child must exit with DOWNGRADE_CLEANUP_SUCCEEDED), its Rollback with "revert" (the
// child must exit with DOWNGRADE_REVERT_SUCCEEDED). Setup started with
// `cleanup-for-downgrade-version` / `cleanup-for-downgrade-operation` answers with
// `GetDowngradeCleanupStatus`.
//
//   list->AddSetRegValueWorkItem(root, key, KEY_WOW64_32KEY, L"DowngradeCleanupCommand",
//                                BuildDowngradeCleanupCommand(setup_path, state), true);
//   AddDowngradeCleanupItems(installation_state, installer_state, new_version, list);
//
// Thread-safety: main thread only. Requires the install details.

#ifndef INSTALLER_SETUP_DOWNGRADE_CLEANUP_H_
#define INSTALLER_SETUP_DOWNGRADE_CLEANUP_H_

#include <string>

#include "base/files/file_path.h"
#include "base/process/process.h"
#include "base/version.h"
#include "installer/setup/install_status.h"

namespace installer {

class InstallationState;
class InstallerState;
class WorkItemList;

// Client-state values (32-bit view) that hold the template and the threshold version.
inline constexpr wchar_t kDowngradeCleanupCommandValue[] = L"DowngradeCleanupCommand";
inline constexpr wchar_t kCleanInstallRequiredForVersionBelowValue[] =
    L"CleanInstallRequiredForVersionBelow";

// `setup_path` --cleanup-for-downgrade-version=$1 --cleanup-for-downgrade-operation=$2, the
// install mode's switches, then `system-level` and `verbose-logging` as the installer state
// asks, as one command-line string.
std::wstring BuildDowngradeCleanupCommand(const base::FilePath& setup_path,
                                          const InstallerState& installer_state);

// `templ` with "$1" as the version's dotted text and "$2" as `operation`; empty unless
// exactly two placeholders were replaced.
std::wstring FormatDowngradeCleanupCommand(const std::wstring& templ, const base::Version& version,
                                           const std::wstring& operation);

// Appends one callback item that runs the stored clean-up command for `new_version` (and
// its revert on rollback) when "CleanInstallRequiredForVersionBelow" of the client-state key
// at the install details' level is above `new_version`. False when nothing was appended:
// no install present at the run's level (`installer_state.GetInstalledProduct` of
// `installation_state` is null: no record, or a stale one), nothing stored, nothing needed,
// a template that does not format, or a command whose program is not this product's
// executable (missing, a folder, a stranger's file); the last two are logged.
bool AddDowngradeCleanupItems(const InstallationState& installation_state,
                              const InstallerState& installer_state,
                              const base::Version& new_version, WorkItemList* list);

// The item's Do and Rollback: run `command` to its end. True only when it started, its exit
// code could be read, and that code is DOWNGRADE_CLEANUP_SUCCEEDED (Do) or
// DOWNGRADE_REVERT_SUCCEEDED (Rollback).
bool RunDowngradeCleanup(const std::wstring& command);
bool RunDowngradeCleanupRevert(const std::wstring& command);

// The clean-up mode's status: DOWNGRADE_CLEANUP_INVALID_VERSION or
// DOWNGRADE_CLEANUP_SUCCEEDED for a clean-up, DOWNGRADE_REVERT_INVALID_VERSION or
// DOWNGRADE_REVERT_SUCCEEDED for a revert, the second of each when `version_text` is a
// dotted version.
InstallStatus GetDowngradeCleanupStatus(const std::string& version_text, bool revert);

namespace internal {

// Waits for a started clean-up `process` and judges its exit code as RunDowngradeCleanup
// (`revert` false) or RunDowngradeCleanupRevert (`revert` true) do. A wait whose exit code
// cannot be read is a failure.
bool WaitForDowngradeCleanupProcess(const base::Process& process, const std::wstring& command,
                                    bool revert);

}  // namespace internal

}  // namespace installer

#endif  // INSTALLER_SETUP_DOWNGRADE_CLEANUP_H_
