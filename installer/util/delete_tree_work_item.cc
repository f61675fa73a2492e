#include "installer/util/delete_tree_work_item.h"

#include "installer/util/work_item_list.h"

namespace installer {

DeleteTreeWorkItem* WorkItem::CreateDeleteTreeWorkItem(const base::FilePath& root_path,
                                                       const base::FilePath& temp_dir) {
  return new DeleteTreeWorkItem(root_path, temp_dir);
}

WorkItem* WorkItemList::AddDeleteTreeWorkItem(const base::FilePath& root_path,
                                              const base::FilePath& temp_dir) {
  WorkItem* item = CreateDeleteTreeWorkItem(root_path, temp_dir);
  AddWorkItem(item);
  return item;
}

DeleteTreeWorkItem::DeleteTreeWorkItem(const base::FilePath& root_path,
                                       const base::FilePath& temp_dir)
    : root_path_(root_path), conductor_(temp_dir) {}

DeleteTreeWorkItem::~DeleteTreeWorkItem() = default;

bool DeleteTreeWorkItem::DoImpl() {
  if (root_path_.empty())
    return true;
  return conductor_.DeleteEntry(root_path_);
}

void DeleteTreeWorkItem::RollbackImpl() {
  conductor_.Undo();
}

}  // namespace installer
