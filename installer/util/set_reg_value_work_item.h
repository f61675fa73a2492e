// SetRegValueWorkItem: writes one registry value (a string, a DWORD, a 64-bit integer, or a
// string computed from the value already present) into an existing key, remembering what it
// replaced; rollback restores the old value or deletes a value it created. The key is never
// created here (a list adds a `CreateRegKeyWorkItem` first). Rollback runs at most once and
// only after `Do`. Thread-safety: used on one thread.

#ifndef INSTALLER_UTIL_SET_REG_VALUE_WORK_ITEM_H_
#define INSTALLER_UTIL_SET_REG_VALUE_WORK_ITEM_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "installer/util/work_item.h"

namespace installer {

class SetRegValueWorkItem : public WorkItem {
 public:
  enum Status : int32_t {
    kSetValue = 0,  // Before `Do`.
    kNewValueCreated = 1,
    kValueOverwritten = 2,
    kValueUnchanged = 3,
    kValueRolledBack = 4,
  };

  ~SetRegValueWorkItem() override;

  Status status() const { return status_; }

 protected:
  friend class WorkItem;
  SetRegValueWorkItem(HKEY root, const std::wstring& key_path, REGSAM wow64_access,
                      const std::wstring& value_name, const std::wstring& value_data,
                      bool overwrite);
  SetRegValueWorkItem(HKEY root, const std::wstring& key_path, REGSAM wow64_access,
                      const std::wstring& value_name, DWORD value_data, bool overwrite);
  SetRegValueWorkItem(HKEY root, const std::wstring& key_path, REGSAM wow64_access,
                      const std::wstring& value_name, int64_t value_data, bool overwrite);
  // Always overwrites; the callback runs once, during `Do`.
  SetRegValueWorkItem(HKEY root, const std::wstring& key_path, REGSAM wow64_access,
                      const std::wstring& value_name,
                      GetValueFromExistingCallback get_value_callback);

  bool DoImpl() override;
  // A rollback before `Do` or a second rollback is a fatal error.
  void RollbackImpl() override;

 private:
  const HKEY root_;
  const std::wstring key_path_;
  const std::wstring value_name_;  // Empty: the default value.
  const REGSAM wow64_access_;
  GetValueFromExistingCallback get_value_callback_;
  const bool overwrite_;
  const DWORD type_;
  std::vector<uint8_t> value_;
  DWORD previous_type_ = 0;
  std::vector<uint8_t> previous_value_;
  // Whether `previous_value_` holds a value that existed before `Do`.
  bool previous_saved_ = false;
  Status status_ = kSetValue;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_SET_REG_VALUE_WORK_ITEM_H_
