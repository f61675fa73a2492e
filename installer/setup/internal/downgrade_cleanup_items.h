// The downgrade clean-up pieces the update items need: the clean-up command template that
// an install stores, and the callback item that runs it when a later install goes below the
// stored version. A private stand-in until the downgrade clean-up module offers
// `BuildDowngradeCleanupCommand` and `AddDowngradeCleanupItems` itself.
//
// Thread-safety: main thread only.

#ifndef INSTALLER_SETUP_INTERNAL_DOWNGRADE_CLEANUP_ITEMS_H_
#define INSTALLER_SETUP_INTERNAL_DOWNGRADE_CLEANUP_ITEMS_H_

#include <string>

#include "base/files/file_path.h"
#include "base/version.h"

namespace installer {

class InstallerState;
class WorkItemList;

namespace internal {

// `setup_path` --cleanup-for-downgrade-version=$1 --cleanup-for-downgrade-operation=$2, the
// mode switches, then `system-level` and `verbose-logging` as the installer state asks.
std::wstring BuildDowngradeCleanupCommand(const base::FilePath& setup_path,
                                          const InstallerState& installer_state);

// `templ` with "$1" as the version's dotted text and "$2" as `operation`; empty unless
// exactly two placeholders were replaced.
std::wstring FormatDowngradeCleanupCommand(const std::wstring& templ,
                                           const base::Version& version,
                                           const std::wstring& operation);

// Adds one callback item that runs the stored clean-up command for `new_version` (and its
// revert on rollback) when "CleanInstallRequiredForVersionBelow" of the client-state key at
// the install details' level is above `new_version`. False when nothing was added.
bool AddDowngradeCleanupItems(const base::Version& new_version, WorkItemList* list);

}  // namespace internal
}  // namespace installer

#endif  // INSTALLER_SETUP_INTERNAL_DOWNGRADE_CLEANUP_ITEMS_H_
