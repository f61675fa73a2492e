// CopyTreeWorkItem: replaces a destination (file or tree) by a copy of a source. The old
// destination is parked in a backup directory under the temporary directory; rollback
// removes the copy and brings it back. The backup is deleted when the item is destroyed
// without a rollback. Thread-safety: used on one thread.

#ifndef INSTALLER_UTIL_COPY_TREE_WORK_ITEM_H_
#define INSTALLER_UTIL_COPY_TREE_WORK_ITEM_H_

#include "base/files/file_path.h"
#include "installer/util/file_conductor.h"
#include "installer/util/work_item.h"

namespace installer {

class CopyTreeWorkItem : public WorkItem {
 public:
  ~CopyTreeWorkItem() override;

 protected:
  friend class WorkItem;
  // `temp_dir` must exist; backups are made in it.
  CopyTreeWorkItem(const base::FilePath& source_path, const base::FilePath& dest_path,
                   const base::FilePath& temp_dir);

  bool DoImpl() override;
  void RollbackImpl() override;

 private:
  const base::FilePath source_path_;
  const base::FilePath dest_path_;
  FileConductor conductor_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_COPY_TREE_WORK_ITEM_H_
