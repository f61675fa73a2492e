// DeleteTreeWorkItem: removes a file or directory tree by parking it in a backup directory
// under the temporary directory; rollback brings it back, and destroying the item without a
// rollback deletes it for good. An empty path does nothing. Thread-safety: used on one thread.

#ifndef INSTALLER_UTIL_DELETE_TREE_WORK_ITEM_H_
#define INSTALLER_UTIL_DELETE_TREE_WORK_ITEM_H_

#include "base/files/file_path.h"
#include "installer/util/file_conductor.h"
#include "installer/util/work_item.h"

namespace installer {

class DeleteTreeWorkItem : public WorkItem {
 public:
  ~DeleteTreeWorkItem() override;

 protected:
  friend class WorkItem;
  DeleteTreeWorkItem(const base::FilePath& root_path, const base::FilePath& temp_dir);

  bool DoImpl() override;
  void RollbackImpl() override;

 private:
  const base::FilePath root_path_;
  FileConductor conductor_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_DELETE_TREE_WORK_ITEM_H_
