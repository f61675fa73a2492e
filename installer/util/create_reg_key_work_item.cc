/*
 * Creates registry-key work items, either alone or appended to a list. Do builds key_list_ from
 * the path and its ancestors, then opens or creates each key from the top down. Keys that already
 * existed are dropped from the list, so after Do the list holds only the keys this item made.
 * Rollback deletes those keys deepest first, only when they hold no values, and clears the list.
 */
#include "installer/util/create_reg_key_work_item.h"

#include <memory>
#include <utility>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/util/work_item_journal.h"
#include "installer/util/work_item_list.h"

namespace installer {

std::unique_ptr<CreateRegKeyWorkItem> WorkItem::CreateCreateRegKeyWorkItem(HKEY root,
                                                                           const std::wstring& path,
                                                                           REGSAM wow64_access) {
  return std::unique_ptr<CreateRegKeyWorkItem>(new CreateRegKeyWorkItem(root, path, wow64_access));
}

WorkItem* WorkItemList::AddCreateRegKeyWorkItem(HKEY root, const std::wstring& path,
                                                REGSAM wow64_access) {
  std::unique_ptr<WorkItem> item = CreateCreateRegKeyWorkItem(root, path, wow64_access);
  WorkItem* added = item.get();
  AddWorkItem(std::move(item));
  return added;
}

CreateRegKeyWorkItem::CreateRegKeyWorkItem(HKEY root, const std::wstring& path, REGSAM wow64_access)
    : root_(root), key_path_(path), wow64_access_(wow64_access) {}

CreateRegKeyWorkItem::~CreateRegKeyWorkItem() = default;

// For "Software\A\B" the list becomes "Software\A\B", "Software\A", "Software"; the walk ends when
// DirName yields "." or returns the same path, and an empty path leaves the list empty.
void CreateRegKeyWorkItem::InitKeyList() {
  key_list_.clear();
  if (key_path_.empty())
    return;
  base::FilePath current(key_path_);
  while (true) {
    key_list_.push_back(current.value());
    base::FilePath parent = current.DirName();
    if (parent.value() == L"." || parent == current)
      break;
    current = parent;
  }
}

bool CreateRegKeyWorkItem::DoImpl() {
  InitKeyList();
  // An empty path counts as success with nothing to undo.
  if (key_list_.empty()) {
    VLOG(1) << "no key to create";
    return true;
  }
  // The journal is asked before any key is created; a refusal fails without touching the registry.
  if (!WorkItemJournal::WillCreateRegistryKey(root_, key_path_, wow64_access_))
    return false;
  // From the topmost key down to the full path.
  for (size_t i = key_list_.size(); i-- > 0;) {
    const std::wstring& path = key_list_[i];
    base::RegistryKey key;
    DWORD disposition = 0;
    bool failed = false;
    if (key.CreateWithDisposition(root_, path.c_str(), &disposition, KEY_READ | wow64_access_) !=
        ERROR_SUCCESS) {
      LOG(ERROR) << "Failed to create " << path;
      failed = true;
    } else if (disposition == REG_CREATED_NEW_KEY) {
      VLOG(1) << "created " << path;
      key_created_ = true;
    } else if (disposition == REG_OPENED_EXISTING_KEY) {
      // Once this item has created a key, every deeper key must be new as well, so an existing one
      // is treated as a failure.
      if (key_created_) {
        // Someone else made a key below one that this item has just created.
        LOG(ERROR) << path << " exists, this is not expected.";
        failed = true;
      } else {
        // Index i is always the last entry here, because every earlier entry met on the way down
        // was either popped or was newly created, and a newly created key sends any existing one
        // to the failure branch; popping therefore removes exactly this key.
        key_list_.pop_back();  // Existing keys are never this item's to remove.
      }
    } else {
      LOG(ERROR) << "unkown disposition";
      failed = true;
    }
    if (failed) {
      // Keep only the keys this item created, so that rollback never removes a key that was
      // made by someone else.
      key_list_.erase(key_list_.begin(), key_list_.begin() + static_cast<ptrdiff_t>(i) + 1);
      return false;
    }
  }
  return true;
}

void CreateRegKeyWorkItem::RollbackImpl() {
  // With no key created, key_list_ holds nothing of this item's, so nothing is removed.
  if (!key_created_)
    return;
  // The list runs deepest first, so a child is removed before its parent.
  for (const std::wstring& path : key_list_) {
    base::RegistryKey key;
    bool deleted = false;
    // A key that cannot be opened, or whose value count cannot be read, is left in place.
    if (key.Open(root_, path.c_str(), KEY_QUERY_VALUE | wow64_access_) == ERROR_SUCCESS) {
      const base::RegistryKey::ValueCount count = key.GetValueCount();
      if (!count.is_error && count.number == 0)
        deleted = key.DeleteKey(L"", /*recursive=*/false) == ERROR_SUCCESS;
    }
    if (deleted)
      VLOG(1) << "rollback: delete " << path;
    else
      VLOG(1) << "rollback: can not delete " << path;
  }
  // Clearing the state makes a second rollback a no-op.
  key_created_ = false;
  key_list_.clear();
}

}  // namespace installer
