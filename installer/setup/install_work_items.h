// File: installer/setup/install_work_items.h
//
// The install work-item list: every step of an install or update as one transactional
// `WorkItemList`, in a binding order (later items rely on earlier ones and a rollback undoes
// them newest first): the directories, the new browser executable (swapped in, or staged as
// "new_brelto.exe" while the old one runs), the new version directory, the tile manifest,
// the installer copies, then the registry identity, Active Setup, OS-upgrade command,
// firewall, notification helper, elevation service, downgrade, brand and update-or-rename
// items of their own builders.
//
//   std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
//   installer::BuildInstallWorkItems(params, list.get());
//   if (!list->Do()) list->Rollback();
//
// Thread-safety: main thread only.

#ifndef INSTALLER_SETUP_INSTALL_WORK_ITEMS_H_
#define INSTALLER_SETUP_INSTALL_WORK_ITEMS_H_

#include "base/files/file_path.h"

namespace installer {

class WorkItemList;
struct InstallParams;

// Appends the whole install to `list` (not run here).
void BuildInstallWorkItems(const InstallParams& params, WorkItemList* list);

// Grants Authenticated Users read and delete-child access (inherited) on `directory`, where
// the persisted setup histograms live. True on success.
bool GrantHistogramDirectoryAccess(const base::FilePath& directory);

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALL_WORK_ITEMS_H_
