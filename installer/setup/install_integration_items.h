// Builders of the install work-item list that register the processes installed beside the
// browser: the per-user configuration stub run by Windows Active Setup (system level), the
// app command that refreshes the installation after an operating-system upgrade, the
// firewall rules of the browser executable, the notification helper's local COM server
// registration and the elevation service (system level). The builders only append items;
// the items run and roll back with the list.
//
//   installer::AddActiveSetupWorkItems(installer_state, new_version, list.get());
//   installer::AddOsUpgradeWorkItems(installer_state, setup_path, new_version, list.get());
//
// Thread-safety: main thread only. Requires the install details.
#ifndef INSTALLER_SETUP_INSTALL_INTEGRATION_ITEMS_H_
#define INSTALLER_SETUP_INSTALL_INTEGRATION_ITEMS_H_

#include <windows.h>

#include "base/files/file_path.h"
#include "base/version.h"

namespace installer {

class CallbackWorkItem;
class InstallerState;
class WorkItem;
class WorkItemList;

// At system level appends the items that write the product's Active Setup component under
// HKEY_LOCAL_MACHINE (name, "StubPath", "Localized Name", "IsInstalled") and normalise its
// "Version"; appends nothing at user level.
void AddActiveSetupWorkItems(const InstallerState& installer_state,
                             const base::Version& new_version, WorkItemList* list);

// On uninstall appends the deletion of the "on-os-upgrade" app command; otherwise appends
// its creation with the command line that reruns the installed setup copy after an
// operating-system upgrade, flagged to run automatically.
void AddOsUpgradeWorkItems(const InstallerState& installer_state, const base::FilePath& setup_path,
                           const base::Version& new_version, WorkItemList* list);

// Appends the items that replace the notification helper's local-server registration under
// `root` with one naming `notification_helper_path`. Appends nothing (and logs an error)
// when the path is empty.
void AddNotificationHelperWorkItems(HKEY root, const base::FilePath& notification_helper_path,
                                    WorkItemList* list);

// Tries to create the local-server COM object `clsid`; true when the class is not
// registered (what the caller expects once the old registration is gone). Any other outcome
// is logged. COM must be initialised on the calling thread.
bool ProbeNotificationActivator(const CLSID& clsid);

// Do- and rollback-callbacks of the firewall item: add (or remove) the rules of
// `browser_exe`. Failures are logged only; the add callback always succeeds.
bool AddFirewallRulesCallback(const base::FilePath& browser_exe, const CallbackWorkItem& item);
void RemoveFirewallRulesCallback(const base::FilePath& browser_exe, const CallbackWorkItem& item);

// Appends the firewall item for the target path's "vorelund.exe". Its rollback removes the
// rules only when `current_version` is invalid (a first install). Returns the item.
WorkItem* AddFirewallRulesWorkItem(const InstallerState& installer_state,
                                   const base::Version& current_version, WorkItemList* list);

// Appends the (not best-effort) item that installs the elevation service found in the
// `new_version` directory of the target path. Appends nothing (and logs an error) when that
// path is empty. Returns the item, or null when none was appended.
WorkItem* AddElevationServiceWorkItem(const InstallerState& installer_state,
                                      const base::Version& new_version, WorkItemList* list);

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALL_INTEGRATION_ITEMS_H_
