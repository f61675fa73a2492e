// Builders of the install work-item list that write the product's registry identity: the
// uninstall information in the client-state key and the Windows uninstall entry, the version
// and language values the update client reads, the removal of the obsolete per-user "Metro"
// key, and the update client's brand code adjusted to how the machine is managed. They only
// append items; the items run and roll back with the list.
//
//   installer::AddUninstallEntryWorkItems(params, list.get());
//   installer::AddVersionKeyWorkItems(params, list.get());
//
// Thread-safety: main thread only. Requires the install details.
#ifndef INSTALLER_SETUP_INSTALL_REGISTRY_ITEMS_H_
#define INSTALLER_SETUP_INSTALL_REGISTRY_ITEMS_H_

#include <windows.h>

#include <string>

#include "base/command_line.h"

namespace installer {

class InstallerState;
class WorkItemList;
struct InstallParams;

// Appends, in order, `uninstall`, the install mode's switches, `msi` for an MSI install,
// `system-level` at system level and `verbose-logging` when the state asks for it.
void AppendUninstallCommandLineFlags(const InstallerState& installer_state,
                                     base::CommandLine* uninstall_cmd);

// Appends the items that write "UninstallString" and "UninstallArguments" to the client-state
// key and, unless the install is MSI-driven, the Windows uninstall entry.
void AddUninstallEntryWorkItems(const InstallParams& params, WorkItemList* list);

// Appends the items that write "name", delete "oopcrashes", write "lang" (user level only,
// never overwriting) and write "pv" under the client-state key.
void AddVersionKeyWorkItems(const InstallParams& params, WorkItemList* list);

// Appends the deletion of the per-user "<product registry path>\Metro" key in both views.
void AddMetroKeyCleanupWorkItems(WorkItemList* list);

// Appends a write of the client-state "brand" when the machine's management state calls
// for another brand code than the one recorded; appends nothing otherwise.
void AddEnterpriseTokenWorkItems(const InstallerState& installer_state, WorkItemList* list);

// The brand code for a device that is (or is not) managed; empty when no conversion applies.
std::wstring ConvertBrandForDevice(const std::wstring& brand, bool managed);

// The brand code for a machine that is (or is not) cloud-managed; empty when no conversion
// applies.
std::wstring ConvertBrandForCloudManagement(const std::wstring& brand, bool cloud_managed);

namespace internal {

// The language tag written as "lang": "en-us" in any ASCII case is shortened to its first
// two characters, any other tag is kept whole.
std::wstring LanguageTagForUpdateClient(const std::wstring& tag);

// Whether the raw device-management token `data` (of registry type `type`) is a usable token:
// binary, not empty and, with ASCII white space trimmed at both ends, not "INVALID_DM_TOKEN".
bool IsDmTokenValid(DWORD type, const std::string& data);

}  // namespace internal

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALL_REGISTRY_ITEMS_H_
