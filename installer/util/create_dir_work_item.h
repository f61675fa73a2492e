// CreateDirWorkItem: creates a directory together with its missing ancestors; rollback
// removes the directories it created, from the deepest up, as long as they are still empty.
// Thread-safety: used on one thread.

#ifndef INSTALLER_UTIL_CREATE_DIR_WORK_ITEM_H_
#define INSTALLER_UTIL_CREATE_DIR_WORK_ITEM_H_

#include <windows.h>

#include "base/files/file_path.h"
#include "installer/util/work_item.h"

namespace installer {

class CreateDirWorkItem : public WorkItem {
 public:
  ~CreateDirWorkItem() override;

  // The topmost directory this item created; empty when it created none.
  const base::FilePath& top_path() const { return top_path_; }

 protected:
  friend class WorkItem;
  explicit CreateDirWorkItem(const base::FilePath& path);

  // True when the directory exists afterwards; false for a relative path or an existing
  // file.
  bool DoImpl() override;
  void RollbackImpl() override;

 private:
  // Creates `current` and its missing ancestors. Returns 0 when `current` was created,
  // ERROR_ALREADY_EXISTS when it existed, ERROR_NO_MORE_FILES when no ancestor could be
  // created, else the Windows error.
  DWORD CreateDirectoryAndAncestors(const base::FilePath& current);

  const base::FilePath path_;
  base::FilePath top_path_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_CREATE_DIR_WORK_ITEM_H_
