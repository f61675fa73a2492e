// The items that end an install list: either the browser was running and its new executable
// was staged as "new_brelto.exe" (record the old version and the rename command), or the
// executable was replaced and the update is finished at once (channel, error-reporting
// helper, tracing service, downgrade clean-up values). Also the pieces the executable-rename
// mode and the uninstall use on their own.
//
//   std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
//   ...
//   installer::AddUpdateOrRenameWorkItems(params, list.get());
//
// Every function only appends items; nothing touches the system until the list runs.
// Thread-safety: main thread only; the install details must be set.

#ifndef INSTALLER_SETUP_INSTALL_UPDATE_ITEMS_H_
#define INSTALLER_SETUP_INSTALL_UPDATE_ITEMS_H_

#include <windows.h>

#include <string>

#include "base/files/file_path.h"
#include "base/version.h"

namespace installer {

class InstallationState;
class InstallerState;
class WorkItemList;
struct InstallParams;

// Appends one conditional item that runs, when the list reaches it, the in-use list (when
// "new_brelto.exe" exists in the target path) or the regular list; then, for an MSI install,
// the "msi" marker and the removal of the uninstall entry, both best effort.
void AddUpdateOrRenameWorkItems(const InstallParams& params, WorkItemList* list);

// Sets "channel" under `root`\`client_state_key` (32-bit view) to the install details'
// channel when it came from the command line; otherwise deletes it.
void AddChannelWorkItems(HKEY root, const std::wstring& client_state_key, WorkItemList* list);

// The items that belong to `new_version` once it is in place: downgrade clean-up, the
// error-reporting helper registration, the tracing service (system level), the clean-up
// command values; `setup_path` is the setup copy in the new version's installer directory.
void AddFinalizeUpdateWorkItems(const InstallationState& installation_state,
                                const base::Version& new_version,
                                const InstallerState& installer_state,
                                const base::FilePath& setup_path, WorkItemList* list);

// Sets the client-state value "msi" to 1 or 0, best effort.
void AddMsiMarkerWorkItem(const InstallerState& installer_state, bool value, WorkItemList* list);

// Deletes, best effort, the error-reporting helper registrations under `root` of the form
// `target_path`\<version>\brelto_wer.dll (case-insensitive); other values stay.
void AddOldWerHelperRegistrationCleanupWorkItems(HKEY root, const base::FilePath& target_path,
                                                 WorkItemList* list);

// Registers `helper_path` as an error-reporting helper module under `root`, best effort.
void AddWerHelperRegistrationWorkItems(HKEY root, const base::FilePath& helper_path,
                                       WorkItemList* list);

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALL_UPDATE_ITEMS_H_
