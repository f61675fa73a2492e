// CreateRegKeyWorkItem: creates a registry key together with its missing parents; rollback
// removes the keys it created again, deepest first, as long as they are still empty.
// Thread-safety: used on one thread.

#ifndef INSTALLER_UTIL_CREATE_REG_KEY_WORK_ITEM_H_
#define INSTALLER_UTIL_CREATE_REG_KEY_WORK_ITEM_H_

#include <windows.h>

#include <string>
#include <vector>

#include "installer/util/work_item.h"

namespace installer {

class CreateRegKeyWorkItem : public WorkItem {
 public:
  ~CreateRegKeyWorkItem() override;

  // The keys this item created (after `Do`), deepest first.
  const std::vector<std::wstring>& key_list() const { return key_list_; }
  bool key_created() const { return key_created_; }

 protected:
  friend class WorkItem;
  CreateRegKeyWorkItem(HKEY root, const std::wstring& path, REGSAM wow64_access);

  bool DoImpl() override;
  void RollbackImpl() override;

 private:
  // Fills `key_list_` with `key_path_` and each of its parents, deepest first.
  void InitKeyList();

  const HKEY root_;
  const std::wstring key_path_;
  const REGSAM wow64_access_;
  std::vector<std::wstring> key_list_;
  bool key_created_ = false;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_CREATE_REG_KEY_WORK_ITEM_H_
