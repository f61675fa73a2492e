/*
 * Creates copy-tree work items, either alone or appended to a work item list. Do first parks
 * whatever sits at the destination through a FileConductor and then copies the source there
 * through the same conductor. Rollback hands all of its work to that conductor's Undo.
 */
#include "installer/util/copy_tree_work_item.h"

#include <memory>
#include <utility>

#include "installer/util/work_item_list.h"

namespace installer {

std::unique_ptr<CopyTreeWorkItem> WorkItem::CreateCopyTreeWorkItem(
    const base::FilePath& source_path, const base::FilePath& dest_path,
    const base::FilePath& temp_dir) {
  return std::unique_ptr<CopyTreeWorkItem>(new CopyTreeWorkItem(source_path, dest_path, temp_dir));
}

WorkItem* WorkItemList::AddCopyTreeWorkItem(const base::FilePath& source_path,
                                            const base::FilePath& dest_path,
                                            const base::FilePath& temp_dir) {
  // The raw pointer is taken before ownership moves into the list, and it stays valid only while
  // the list lives.
  std::unique_ptr<WorkItem> item = CreateCopyTreeWorkItem(source_path, dest_path, temp_dir);
  WorkItem* added = item.get();
  AddWorkItem(std::move(item));
  return added;
}

CopyTreeWorkItem::CopyTreeWorkItem(const base::FilePath& source_path,
                                   const base::FilePath& dest_path, const base::FilePath& temp_dir)
    : source_path_(source_path), dest_path_(dest_path), conductor_(temp_dir) {}

CopyTreeWorkItem::~CopyTreeWorkItem() = default;

bool CopyTreeWorkItem::DoImpl() {
  // The old destination is parked first, so that the copy goes into a free place.
  if (!conductor_.DeleteEntry(dest_path_))
    return false;
  // A failed park returns false before any copy is attempted.
  return conductor_.CopyEntry(source_path_, dest_path_);
}

void CopyTreeWorkItem::RollbackImpl() {
  conductor_.Undo();
}

}  // namespace installer
