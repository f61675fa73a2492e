// DeleteRegKeyWorkItem: deletes a registry key with its whole subtree after taking an
// in-memory copy of it; rollback deletes whatever is at that path then and writes the copy
// back. With rollback disabled no copy is taken. Thread-safety: used on one thread.

#ifndef INSTALLER_UTIL_DELETE_REG_KEY_WORK_ITEM_H_
#define INSTALLER_UTIL_DELETE_REG_KEY_WORK_ITEM_H_

#include <windows.h>

#include <string>

#include "installer/util/registry_key_backup.h"
#include "installer/util/work_item.h"

namespace installer {

class DeleteRegKeyWorkItem : public WorkItem {
 public:
  ~DeleteRegKeyWorkItem() override;

 protected:
  friend class WorkItem;
  DeleteRegKeyWorkItem(HKEY root, const std::wstring& path, REGSAM wow64_access);

  // Fails for an empty path; a missing key counts as deleted.
  bool DoImpl() override;
  void RollbackImpl() override;

 private:
  const HKEY root_;
  const std::wstring key_path_;
  const REGSAM wow64_access_;
  RegistryKeyBackup backup_;
  bool backed_up_ = false;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_DELETE_REG_KEY_WORK_ITEM_H_
