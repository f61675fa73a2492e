// The body of the mode `rename-brelto-exe`: an update that found the browser running staged
// its executables as "new_brelto.exe" and "new_brelto_proxy.exe"; once the browser has
// closed, this swaps them into place and finishes the update, as one transactional work-item
// list. The executables in place are first moved aside as "old_brelto.exe" and
// "old_brelto_proxy.exe", so a failure anywhere rolls back to the previous browser intact.
//
//   InstallStatus status = RenameBreltoExecutables(setup_path, installation_state,
//                                                  installer_state);
//
// Thread-safety: main thread only, under the setup singleton.

#ifndef INSTALLER_SETUP_RENAME_BRELTO_EXECUTABLES_H_
#define INSTALLER_SETUP_RENAME_BRELTO_EXECUTABLES_H_

#include "base/files/file_path.h"
#include "base/function_ref.h"
#include "installer/setup/install_status.h"

namespace installer {

class InstallationState;
class InstallerState;
class WorkItemList;

// Appends items that belong to finishing an update to a list.
using AddUpdateItemsFunction = base::FunctionRef<void(WorkItemList* list)>;

// Swaps the staged executables in the installer state's target path into place and finishes
// the update: `add_finalize_update_items` appends the items that finish an update to setup's
// own version and `add_channel_items` the channel items, each at its place in the list.
// Returns RENAME_SUCCESSFUL when done (and a hidden `delete-old-versions` child of
// `setup_path` has been started), RENAME_FAILED when anything failed and the list was rolled
// back. The registry items work under the installer state's root key and client-state key;
// `installation_state` is what the caller's update items read.
InstallStatus RenameBreltoExecutables(const base::FilePath& setup_path,
                                      const InstallationState& installation_state,
                                      const InstallerState& installer_state,
                                      AddUpdateItemsFunction add_finalize_update_items,
                                      AddUpdateItemsFunction add_channel_items);

// As above with the items that finish an update to the version built into this setup
// (`AddFinalizeUpdateWorkItems` with `setup_path`) and the channel items
// (`AddChannelWorkItems`) of the installer state's root and client-state key.
InstallStatus RenameBreltoExecutables(const base::FilePath& setup_path,
                                      const InstallationState& installation_state,
                                      const InstallerState& installer_state);

}  // namespace installer

#endif  // INSTALLER_SETUP_RENAME_BRELTO_EXECUTABLES_H_
