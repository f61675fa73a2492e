// MoveTreeWorkItem: replaces a destination (file or tree) by moving a source onto it, or,
// with `skip_if_identical` set and an identical hierarchy already in place, only
// deletes the source. Everything removed is parked in a backup directory under the temporary
// directory until the item is destroyed; rollback puts everything back.
// Thread-safety: used on one thread.

#ifndef INSTALLER_UTIL_MOVE_TREE_WORK_ITEM_H_
#define INSTALLER_UTIL_MOVE_TREE_WORK_ITEM_H_

#include "base/files/file_path.h"
#include "installer/util/file_conductor.h"
#include "installer/util/work_item.h"

namespace installer {

class MoveTreeWorkItem : public WorkItem {
 public:
  ~MoveTreeWorkItem() override;

 protected:
  friend class WorkItem;
  MoveTreeWorkItem(const base::FilePath& source_path, const base::FilePath& dest_path,
                   const base::FilePath& temp_dir, MoveTreeOptions options);

  bool DoImpl() override;
  void RollbackImpl() override;

 private:
  const base::FilePath source_path_;
  const base::FilePath dest_path_;
  const MoveTreeOptions options_;
  FileConductor conductor_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_MOVE_TREE_WORK_ITEM_H_
