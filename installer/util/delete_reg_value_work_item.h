// DeleteRegValueWorkItem: deletes one registry value after saving its type and bytes;
// rollback writes the saved value back. A missing key or value counts as deleted.
// Thread-safety: used on one thread.

#ifndef INSTALLER_UTIL_DELETE_REG_VALUE_WORK_ITEM_H_
#define INSTALLER_UTIL_DELETE_REG_VALUE_WORK_ITEM_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "installer/util/work_item.h"

namespace installer {

class DeleteRegValueWorkItem : public WorkItem {
 public:
  enum Status : int32_t {
    kDeleteValue = 0,  // Before `Do`.
    kValueDeleted = 1,
    kValueNotFound = 2,
    kValueRolledBack = 3,
    kValueUnchanged = 4,
  };

  ~DeleteRegValueWorkItem() override;

  Status status() const { return status_; }

 protected:
  friend class WorkItem;
  DeleteRegValueWorkItem(HKEY root, const std::wstring& key_path, REGSAM wow64_access,
                         const std::wstring& value_name);

  // With rollback enabled, a value that exists but cannot be saved is not deleted (false).
  bool DoImpl() override;
  void RollbackImpl() override;

 private:
  const HKEY root_;
  const std::wstring key_path_;
  const std::wstring value_name_;  // Empty: the default value.
  const REGSAM wow64_access_;
  Status status_ = kDeleteValue;
  DWORD previous_type_ = REG_NONE;
  std::vector<uint8_t> previous_value_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_DELETE_REG_VALUE_WORK_ITEM_H_
