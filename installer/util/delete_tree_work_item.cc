/*
 * Builds DeleteTreeWorkItem and forwards its work to a FileConductor given the temporary
 * directory. DoImpl hands the path to DeleteEntry, and RollbackImpl asks the conductor to Undo.
 */
#include "installer/util/delete_tree_work_item.h"

#include <memory>
#include <utility>

#include "installer/util/work_item_list.h"

namespace installer {

std::unique_ptr<DeleteTreeWorkItem> WorkItem::CreateDeleteTreeWorkItem(
    const base::FilePath& root_path, const base::FilePath& temp_dir) {
  return std::unique_ptr<DeleteTreeWorkItem>(new DeleteTreeWorkItem(root_path, temp_dir));
}

WorkItem* WorkItemList::AddDeleteTreeWorkItem(const base::FilePath& root_path,
                                              const base::FilePath& temp_dir) {
  std::unique_ptr<WorkItem> item = CreateDeleteTreeWorkItem(root_path, temp_dir);
  WorkItem* added = item.get();
  AddWorkItem(std::move(item));
  return added;
}

DeleteTreeWorkItem::DeleteTreeWorkItem(const base::FilePath& root_path,
                                       const base::FilePath& temp_dir)
    : root_path_(root_path), conductor_(temp_dir) {}

DeleteTreeWorkItem::~DeleteTreeWorkItem() = default;

bool DeleteTreeWorkItem::DoImpl() {
  // An empty path counts as success without the conductor being touched.
  if (root_path_.empty())
    return true;
  return conductor_.DeleteEntry(root_path_);
}

void DeleteTreeWorkItem::RollbackImpl() {
  conductor_.Undo();
}

}  // namespace installer
