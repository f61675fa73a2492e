/*
 * Builds DeleteRegKeyWorkItem through the WorkItem factory and WorkItemList, and carries out its
 * deletion and rollback. DoImpl takes a RegistryKeyBackup of the key when rollback is enabled,
 * records the deletion with WorkItemJournal, then deletes the key. RollbackImpl relies on
 * backed_up_ to tell whether there is a copy to write back.
 */
#include "installer/util/delete_reg_key_work_item.h"

#include <memory>
#include <utility>

#include "base/logging.h"
#include "installer/util/registry_util.h"
#include "installer/util/work_item_journal.h"
#include "installer/util/work_item_list.h"

namespace installer {

std::unique_ptr<DeleteRegKeyWorkItem> WorkItem::CreateDeleteRegKeyWorkItem(HKEY root,
                                                                           const std::wstring& path,
                                                                           REGSAM wow64_access) {
  return std::unique_ptr<DeleteRegKeyWorkItem>(new DeleteRegKeyWorkItem(root, path, wow64_access));
}

WorkItem* WorkItemList::AddDeleteRegKeyWorkItem(HKEY root, const std::wstring& path,
                                                REGSAM wow64_access) {
  std::unique_ptr<WorkItem> item = CreateDeleteRegKeyWorkItem(root, path, wow64_access);
  // The raw pointer is taken before the move, because `item` is empty once the list has taken
  // ownership.
  WorkItem* added = item.get();
  AddWorkItem(std::move(item));
  return added;
}

DeleteRegKeyWorkItem::DeleteRegKeyWorkItem(HKEY root, const std::wstring& path, REGSAM wow64_access)
    : root_(root), key_path_(path), wow64_access_(wow64_access) {}

DeleteRegKeyWorkItem::~DeleteRegKeyWorkItem() = default;

bool DeleteRegKeyWorkItem::DoImpl() {
  if (key_path_.empty())
    return false;
  // The copy is taken before the journal entry and the deletion, so a failed backup leaves the key
  // untouched. backed_up_ turns true only on success; without it RollbackImpl does nothing.
  if (rollback_enabled()) {
    if (!backup_.Initialize(root_, key_path_.c_str(), wow64_access_)) {
      LOG(ERROR) << "Failed to backup destination for registry key copy.";
      return false;
    }
    backed_up_ = true;
  }
  // A refusal from the journal stops the item before anything is deleted.
  if (!WorkItemJournal::WillDeleteRegistryKey(root_, key_path_, wow64_access_))
    return false;
  return DeleteRegistryKey(root_, key_path_, wow64_access_);
}

void DeleteRegKeyWorkItem::RollbackImpl() {
  if (!backed_up_)
    return;
  // Whatever was made at the path since `Do` goes, so the old state comes back exactly.
  DeleteRegistryKey(root_, key_path_, wow64_access_);
  if (!backup_.WriteTo(root_, key_path_.c_str(), wow64_access_))
    LOG(ERROR) << "Failed to restore key in rollback.";
}

}  // namespace installer
