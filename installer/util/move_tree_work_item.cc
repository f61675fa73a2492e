/*
 * Builds the work item, adds it to a list, and runs it. DoImpl either only deletes the source or
 * clears the destination and moves the source there. Every step goes through the one
 * FileConductor, and RollbackImpl asks that same conductor to undo.
 */
#include "installer/util/move_tree_work_item.h"

#include <memory>
#include <utility>

#include "installer/util/duplicate_tree_detector.h"
#include "installer/util/work_item_list.h"

namespace installer {

std::unique_ptr<MoveTreeWorkItem> WorkItem::CreateMoveTreeWorkItem(
    const base::FilePath& source_path, const base::FilePath& dest_path,
    const base::FilePath& temp_dir, MoveTreeOptions options) {
  // Uses new rather than std::make_unique because the constructor is protected and only WorkItem,
  // a friend, may call it.
  return std::unique_ptr<MoveTreeWorkItem>(
      new MoveTreeWorkItem(source_path, dest_path, temp_dir, options));
}

WorkItem* WorkItemList::AddMoveTreeWorkItem(const base::FilePath& source_path,
                                            const base::FilePath& dest_path,
                                            const base::FilePath& temp_dir,
                                            MoveTreeOptions options) {
  std::unique_ptr<WorkItem> item =
      CreateMoveTreeWorkItem(source_path, dest_path, temp_dir, options);
  // The raw pointer is taken before ownership moves into the list, so the caller can still reach
  // the item the list now owns.
  WorkItem* added = item.get();
  AddWorkItem(std::move(item));
  return added;
}

MoveTreeWorkItem::MoveTreeWorkItem(const base::FilePath& source_path,
                                   const base::FilePath& dest_path, const base::FilePath& temp_dir,
                                   MoveTreeOptions options)
    : source_path_(source_path), dest_path_(dest_path), options_(options), conductor_(temp_dir) {}

MoveTreeWorkItem::~MoveTreeWorkItem() = default;

bool MoveTreeWorkItem::DoImpl() {
  // When an identical tree is already in place nothing needs moving, so only the source is removed
  // and the destination is left as it is.
  if (options_.skip_if_identical && IsIdenticalFileHierarchy(source_path_, dest_path_))
    return conductor_.DeleteEntry(source_path_);
  // The destination is cleared before the move; if clearing fails, the item reports failure
  // without touching the source.
  if (!conductor_.DeleteEntry(dest_path_))
    return false;
  return conductor_.MoveEntry(source_path_, dest_path_, options_.lenient_deletion);
}

void MoveTreeWorkItem::RollbackImpl() {
  conductor_.Undo();
}

}  // namespace installer
