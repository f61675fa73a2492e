/*
 * Implements a work item that writes one registry value and can undo it. The value is a string, a
 * DWORD, a 64-bit number, or a string computed by a callback from the current value. Every form is
 * stored as raw bytes with its registry type, so DoImpl and RollbackImpl take one path for all of
 * them. DoImpl opens the key and checks whether the value exists. It saves the old bytes when
 * rollback or a callback needs them, tells WorkItemJournal before writing, and records status_.
 * RollbackImpl reads status_ to restore the old bytes, delete a value it created, or do nothing.
 * The WorkItemList forms also append the item and return a pointer to it.
 */
#include "installer/util/set_reg_value_work_item.h"

#include <cstring>
#include <memory>
#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/util/internal/registry_value_saver.h"
#include "installer/util/work_item_journal.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

// The REG_SZ bytes of `text`: its UTF-16 units and one terminating 0 unit.
std::vector<uint8_t> StringBytes(const std::wstring& text) {
  // For L"ab" this gives 3 units of 2 bytes, 6 bytes in all. The last two stay zero from the
  // vector's fill and form the terminator.
  std::vector<uint8_t> bytes((text.size() + 1) * sizeof(wchar_t), 0);
  std::memcpy(bytes.data(), text.data(), text.size() * sizeof(wchar_t));
  return bytes;
}

template <typename T>
std::vector<uint8_t> NumberBytes(T number) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &number, sizeof(T));  // Little-endian on this platform.
  return bytes;
}

// The string held by REG_SZ bytes, without one trailing 0 unit.
std::wstring BytesToString(const std::vector<uint8_t>& bytes) {
  // Integer division drops an odd trailing byte, so 7 bytes give 3 units. Only one trailing 0 unit
  // is removed, so a value stored with two 0 units keeps one.
  std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
  if (!text.empty())
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
  if (!text.empty() && text.back() == L'\0')
    text.pop_back();
  return text;
}

}  // namespace

std::unique_ptr<SetRegValueWorkItem> WorkItem::CreateSetRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM wow64_access, const std::wstring& value_name,
    const std::wstring& value_data, bool overwrite) {
  return std::unique_ptr<SetRegValueWorkItem>(
      new SetRegValueWorkItem(root, key_path, wow64_access, value_name, value_data, overwrite));
}

std::unique_ptr<SetRegValueWorkItem> WorkItem::CreateSetRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM wow64_access, const std::wstring& value_name,
    DWORD value_data, bool overwrite) {
  return std::unique_ptr<SetRegValueWorkItem>(
      new SetRegValueWorkItem(root, key_path, wow64_access, value_name, value_data, overwrite));
}

std::unique_ptr<SetRegValueWorkItem> WorkItem::CreateSetRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM wow64_access, const std::wstring& value_name,
    int64_t value_data, bool overwrite) {
  return std::unique_ptr<SetRegValueWorkItem>(
      new SetRegValueWorkItem(root, key_path, wow64_access, value_name, value_data, overwrite));
}

std::unique_ptr<SetRegValueWorkItem> WorkItem::CreateSetRegValueWorkItem(
    HKEY root, const std::wstring& key_path, REGSAM wow64_access, const std::wstring& value_name,
    GetValueFromExistingCallback get_value_callback) {
  return std::unique_ptr<SetRegValueWorkItem>(new SetRegValueWorkItem(
      root, key_path, wow64_access, value_name, std::move(get_value_callback)));
}

// The raw pointer is taken before ownership moves into the list, so the caller can still reach the
// item it added.
WorkItem* WorkItemList::AddSetRegValueWorkItem(HKEY root, const std::wstring& key_path,
                                               REGSAM wow64_access, const std::wstring& value_name,
                                               GetValueFromExistingCallback get_value_callback) {
  std::unique_ptr<WorkItem> item = CreateSetRegValueWorkItem(
      root, key_path, wow64_access, value_name, std::move(get_value_callback));
  WorkItem* added = item.get();
  AddWorkItem(std::move(item));
  return added;
}

WorkItem* WorkItemList::AddSetRegValueWorkItem(HKEY root, const std::wstring& key_path,
                                               REGSAM wow64_access, const std::wstring& value_name,
                                               int64_t value_data, bool overwrite) {
  std::unique_ptr<WorkItem> item =
      CreateSetRegValueWorkItem(root, key_path, wow64_access, value_name, value_data, overwrite);
  WorkItem* added = item.get();
  AddWorkItem(std::move(item));
  return added;
}

WorkItem* WorkItemList::AddSetRegValueWorkItem(HKEY root, const std::wstring& key_path,
                                               REGSAM wow64_access, const std::wstring& value_name,
                                               DWORD value_data, bool overwrite) {
  std::unique_ptr<WorkItem> item =
      CreateSetRegValueWorkItem(root, key_path, wow64_access, value_name, value_data, overwrite);
  WorkItem* added = item.get();
  AddWorkItem(std::move(item));
  return added;
}

WorkItem* WorkItemList::AddSetRegValueWorkItem(HKEY root, const std::wstring& key_path,
                                               REGSAM wow64_access, const std::wstring& value_name,
                                               const std::wstring& value_data, bool overwrite) {
  std::unique_ptr<WorkItem> item =
      CreateSetRegValueWorkItem(root, key_path, wow64_access, value_name, value_data, overwrite);
  WorkItem* added = item.get();
  AddWorkItem(std::move(item));
  return added;
}

SetRegValueWorkItem::SetRegValueWorkItem(HKEY root, const std::wstring& key_path,
                                         REGSAM wow64_access, const std::wstring& value_name,
                                         const std::wstring& value_data, bool overwrite)
    : root_(root),
      key_path_(key_path),
      value_name_(value_name),
      wow64_access_(wow64_access),
      overwrite_(overwrite),
      type_(REG_SZ),
      value_(StringBytes(value_data)) {}

SetRegValueWorkItem::SetRegValueWorkItem(HKEY root, const std::wstring& key_path,
                                         REGSAM wow64_access, const std::wstring& value_name,
                                         DWORD value_data, bool overwrite)
    : root_(root),
      key_path_(key_path),
      value_name_(value_name),
      wow64_access_(wow64_access),
      overwrite_(overwrite),
      type_(REG_DWORD),
      value_(NumberBytes(value_data)) {}

SetRegValueWorkItem::SetRegValueWorkItem(HKEY root, const std::wstring& key_path,
                                         REGSAM wow64_access, const std::wstring& value_name,
                                         int64_t value_data, bool overwrite)
    : root_(root),
      key_path_(key_path),
      value_name_(value_name),
      wow64_access_(wow64_access),
      overwrite_(overwrite),
      type_(REG_QWORD),
      value_(NumberBytes(value_data)) {}

// The callback form always overwrites and always writes REG_SZ. value_ stays empty until DoImpl
// fills it from the callback's result.
SetRegValueWorkItem::SetRegValueWorkItem(HKEY root, const std::wstring& key_path,
                                         REGSAM wow64_access, const std::wstring& value_name,
                                         GetValueFromExistingCallback get_value_callback)
    : root_(root),
      key_path_(key_path),
      value_name_(value_name),
      wow64_access_(wow64_access),
      get_value_callback_(std::move(get_value_callback)),
      overwrite_(true),
      type_(REG_SZ) {}

SetRegValueWorkItem::~SetRegValueWorkItem() = default;

bool SetRegValueWorkItem::DoImpl() {
  // Set first, so that any early return below leaves RollbackImpl with nothing to undo.
  status_ = kValueUnchanged;
  base::RegistryKey key;
  LONG result = key.Open(root_, key_path_.c_str(), KEY_READ | KEY_SET_VALUE | wow64_access_);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "can not open " << key_path_ << " error: " << result;
    return false;
  }

  DWORD size = 0;
  DWORD type = REG_NONE;
  // A null buffer asks only for the size and type. Any result other than ERROR_FILE_NOT_FOUND is
  // taken to mean the value is present.
  result = key.ReadValueRaw(value_name_.c_str(), nullptr, &size, &type);
  // An existing value with overwrite_ false is left alone. This counts as success with status_
  // still kValueUnchanged.
  if (result != ERROR_FILE_NOT_FOUND && !overwrite_)
    return true;

  // The callback needs the old value even when rollback is off, so the value is saved then too.
  // Without rollback a failed save is tolerated, and the callback then gets an empty string.
  if (result != ERROR_FILE_NOT_FOUND && (rollback_enabled() || get_value_callback_)) {
    const bool saved = internal::SaveRegistryValueForRollback(
        key, value_name_.c_str(), result, size, type, &previous_type_, &previous_value_);
    // Overwriting a value that rollback could not bring back would lose it for good.
    if (!saved && rollback_enabled()) {
      LOG(ERROR) << "Not writing value " << value_name_ << " of " << key_path_
                 << ": the old value could not be saved for rollback.";
      previous_type_ = 0;
      return false;
    }
    previous_saved_ = saved;
  }

  if (get_value_callback_) {
    // The callback is moved out and the member reset, so it runs at most once. A later DoImpl
    // finds no callback and writes the value_ computed here.
    GetValueFromExistingCallback callback = std::move(get_value_callback_);
    get_value_callback_ = GetValueFromExistingCallback();
    // Only a saved REG_SZ value reaches the callback. A missing value, a failed save or any other
    // type gives it an empty string.
    const std::wstring existing = previous_saved_ && previous_type_ == REG_SZ
                                      ? BytesToString(previous_value_)
                                      : std::wstring();
    value_ = StringBytes(std::move(callback).Run(existing));
  }

  // The journal hears of the write before it happens. If it refuses, nothing is written and
  // status_ stays kValueUnchanged.
  if (!WorkItemJournal::WillSetRegistryValue(root_, key_path_, wow64_access_, value_name_))
    return false;
  // For strings, value_.size() already counts the terminating 0 unit added by StringBytes.
  result = key.WriteValueRaw(value_name_.c_str(), value_.data(), static_cast<DWORD>(value_.size()),
                             type_);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Failed to write value " << key_path_ << " error: " << result;
    return false;
  }
  if (type_ == REG_SZ)
    VLOG(1) << "Successfully wrote value " << BytesToString(value_) << " into " << key_path_;
  else
    VLOG(1) << "Successfully wrote into " << key_path_;
  // Without a saved previous value (none existed, or rollback was disabled) the value counts
  // as new.
  status_ = previous_saved_ ? kValueOverwritten : kNewValueCreated;
  return true;
}

void SetRegValueWorkItem::RollbackImpl() {
  // Reached after a Do that failed early or left an existing value alone. The status still
  // advances, so a later rollback reaches the CHECK.
  if (status_ == kValueUnchanged) {
    status_ = kValueRolledBack;
    VLOG(1) << "rollback: setting unchanged, nothing to do";
    return;
  }
  base::RegistryKey key;
  LONG result = key.Open(root_, key_path_.c_str(), KEY_SET_VALUE | wow64_access_);
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "rollback: can not open " << key_path_ << " error: " << result;
    return;
  }
  if (status_ == kValueOverwritten) {
    // Writes back the saved type as well as the bytes, so a value that had another type before the
    // overwrite gets its old type again.
    result = internal::WriteRegistryValueBytes(key.Handle(), value_name_.c_str(), previous_type_,
                                               previous_value_);
    VLOG(1) << "rollback: restoring " << value_name_ << " error: " << result;
  } else if (status_ == kNewValueCreated) {
    result = key.DeleteValue(value_name_.c_str());
    VLOG(1) << "rollback: deleting " << value_name_ << " error: " << result;
  } else {
    CHECK(false);  // Rolled back before `Do`, or a second time.
  }
  status_ = kValueRolledBack;
}

}  // namespace installer
