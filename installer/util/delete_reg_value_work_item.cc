/*
 * Builds DeleteRegValueWorkItem and performs the deletion of one registry value, with its
 * rollback. DoImpl first asks the value's size and type, then saves its bytes through
 * SaveRegistryValueForRollback. It then records the change with WorkItemJournal and deletes the
 * value, leaving status_ to tell RollbackImpl whether anything was removed. RollbackImpl writes
 * the saved type and bytes back with WriteRegistryValueBytes.
 */
#include "installer/util/delete_reg_value_work_item.h"

#include <memory>
#include <utility>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/util/internal/registry_value_saver.h"
#include "installer/util/work_item_journal.h"
#include "installer/util/work_item_list.h"

namespace installer {

std::unique_ptr<DeleteRegValueWorkItem> WorkItem::CreateDeleteRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM wow64_access, const std::wstring& value_name) {
  return std::unique_ptr<DeleteRegValueWorkItem>(
      new DeleteRegValueWorkItem(root, key_path, wow64_access, value_name));
}

WorkItem* WorkItemList::AddDeleteRegValueWorkItem(HKEY root, const std::wstring& key_path,
                                                  REGSAM wow64_access,
                                                  const std::wstring& value_name) {
  std::unique_ptr<WorkItem> item =
      CreateDeleteRegValueWorkItem(root, key_path, wow64_access, value_name);
  WorkItem* added = item.get();
  AddWorkItem(std::move(item));
  return added;
}

DeleteRegValueWorkItem::DeleteRegValueWorkItem(HKEY root, const std::wstring& key_path,
                                               REGSAM wow64_access, const std::wstring& value_name)
    : root_(root), key_path_(key_path), value_name_(value_name), wow64_access_(wow64_access) {}

DeleteRegValueWorkItem::~DeleteRegValueWorkItem() = default;

bool DeleteRegValueWorkItem::DoImpl() {
  // Set first so that every failing path ends with kValueUnchanged, which RollbackImpl treats as
  // nothing to restore.
  status_ = kValueUnchanged;
  base::RegistryKey key;
  DWORD size = 0;
  DWORD type = REG_NONE;
  LONG result = key.Open(root_, key_path_.c_str(), KEY_READ | KEY_WRITE | wow64_access_);
  if (result == ERROR_SUCCESS)
    result = key.ReadValueRaw(value_name_.c_str(), nullptr, &size, &type);
  // A key that Open cannot find and a missing value both land here. The item succeeds with
  // kValueNotFound, and rollback restores nothing.
  if (result == ERROR_FILE_NOT_FOUND) {
    VLOG(1) << "(delete value) Key: " << key_path_ << " or Value: " << value_name_
            << " does not exist.";
    status_ = kValueNotFound;
    return true;
  }
  if (key.Valid()) {
    // The value exists (or its size could not be asked): save it for the rollback.
    const bool saved = internal::SaveRegistryValueForRollback(
        key, value_name_.c_str(), result, size, type, &previous_type_, &previous_value_);
    // Deleting a value that rollback could not bring back would lose it for good.
    if (!saved && rollback_enabled()) {
      LOG(ERROR) << "Not deleting value " << value_name_ << " of " << key_path_
                 << ": it could not be saved for rollback.";
      return false;
    }
  }
  if (key.Valid() &&
      !WorkItemJournal::WillSetRegistryValue(root_, key_path_, wow64_access_, value_name_)) {
    return false;
  }
  // Without an open key the error from Open is reused, so the item fails with that error and
  // status_ stays kValueUnchanged.
  result = key.Valid() ? key.DeleteValue(value_name_.c_str()) : result;
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Failed to delete value " << value_name_ << " error: " << result;
    return false;
  }
  status_ = kValueDeleted;
  return true;
}

void DeleteRegValueWorkItem::RollbackImpl() {
  // kValueUnchanged means Do stopped before deleting, and kValueNotFound that there was nothing to
  // delete. Either way the registry is as it was.
  if (status_ == kValueUnchanged || status_ == kValueNotFound) {
    status_ = kValueRolledBack;
    VLOG(1) << "rollback: setting unchanged, nothing to do";
    return;
  }
  base::RegistryKey key;
  LONG result = key.Open(root_, key_path_.c_str(), KEY_READ | KEY_WRITE | wow64_access_);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "can not open " << key_path_ << " error: " << result;
    return;
  }
  // Writes the saved type and bytes back under the same name. A failure is only logged, since
  // rollback has no result to return.
  result = internal::WriteRegistryValueBytes(key.Handle(), value_name_.c_str(), previous_type_,
                                             previous_value_);
  if (result != ERROR_SUCCESS)
    VLOG(1) << "rollback: restoring " << value_name_ << " error: " << result;
}

}  // namespace installer
