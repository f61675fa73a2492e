// The body of the mode `rename-brelto-exe`: an update that found the browser running staged
// its executables as "new_brelto.exe" and "new_brelto_proxy.exe"; once the browser has
// closed, this swaps them into place and finishes the update, as one transactional work-item
// list. The executables in place are first moved aside as "old_brelto.exe" and
// "old_brelto_proxy.exe", so a failure anywhere rolls back to the previous browser intact.
//
//   InstallStatus status = RenameBreltoExecutables(setup_path, run, add_finalize, add_channel);
//
// Thread-safety: main thread only, under the setup singleton.

#ifndef INSTALLER_SETUP_RENAME_BRELTO_EXECUTABLES_H_
#define INSTALLER_SETUP_RENAME_BRELTO_EXECUTABLES_H_

#include <windows.h>

#include <string>

#include "base/files/file_path.h"
#include "base/function_ref.h"
#include "installer/setup/install_status.h"

namespace installer {

class WorkItemList;

// What the rename needs of its run; the installer state holds each of these.
struct RenameRunState {
  // The browser's install directory, where the executables are swapped.
  base::FilePath target_path;
  bool system_install = false;
  // HKEY_LOCAL_MACHINE at system level, HKEY_CURRENT_USER at user level.
  HKEY root_key = nullptr;
  // The client-state key path under `root_key` (32-bit view).
  std::wstring client_state_key;
};

// Appends items that belong to finishing an update to a list.
using AddUpdateItemsFunction = base::FunctionRef<void(WorkItemList* list)>;

// Swaps the staged executables in `state.target_path` into place and finishes the update:
// `add_finalize_update_items` appends the items that finish an update to setup's own version
// and `add_channel_items` the channel items, each at its place in the list. Returns 23 when
// done (and a hidden `delete-old-versions` child of `setup_path` has been started), 24 when
// anything failed and the list was rolled back.
InstallStatus RenameBreltoExecutables(const base::FilePath& setup_path,
                                      const RenameRunState& state,
                                      AddUpdateItemsFunction add_finalize_update_items,
                                      AddUpdateItemsFunction add_channel_items);

}  // namespace installer

#endif  // INSTALLER_SETUP_RENAME_BRELTO_EXECUTABLES_H_
