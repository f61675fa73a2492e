// File: installer/setup/uninstall_active_setup.h
//
// Two clean-up steps of the uninstall: `RemoveOsUpgradeRegistrations` removes the browser's
// "on-os-upgrade" app command and the deprecated per-user registrations through a
// best-effort list without rollback, and `RemoveActiveSetupEntries` removes the browser's
// Active Setup component from the machine hive (system level only) and its per-user Active
// Setup state from every user's hive, logged on or not.
//
// Failures are logged and never stop the uninstall. Thread-safety: main thread only.
// Requires the install details.

#ifndef INSTALLER_SETUP_UNINSTALL_ACTIVE_SETUP_H_
#define INSTALLER_SETUP_UNINSTALL_ACTIVE_SETUP_H_

#include <string>
#include <vector>

#include "base/win/registry.h"

namespace installer {

class InstallerState;

// Deletes the "on-os-upgrade" app command of the run's level and the deprecated per-user
// registrations of the current user.
void RemoveOsUpgradeRegistrations(const InstallerState& installer_state);

// At system level deletes the Active Setup component under HKEY_LOCAL_MACHINE and, in every
// user's hive, the component's key in both its normal and its 32-bit ("Wow6432Node") form.
// Does nothing at user level.
void RemoveActiveSetupEntries(const InstallerState& installer_state);

// The visitor of the per-user step: deletes each of `key_paths` (relative to `hive_root`)
// with its subtree. A key that is not there is silent; other failures are logged. Always
// true (go on with the next hive).
bool DeleteKeysFromUserHive(const std::vector<std::wstring>& key_paths, const wchar_t* sid,
                            const base::RegistryKey& hive_root);

namespace internal {

// `key_path` ("Software\...") with "Wow6432Node\" inserted after "Software\". A path that
// does not start with "Software\" (ignoring case) comes back unchanged.
std::wstring GetWow6432NodePath(const std::wstring& key_path);

}  // namespace internal

}  // namespace installer

#endif  // INSTALLER_SETUP_UNINSTALL_ACTIVE_SETUP_H_
