/*
 * Holds one wanted registry value (key path, possibly empty name, string or DWORD data, and a
 * removal kind). It turns that value into work items and reads the registry back to compare
 * against it. ExistsInRegistry builds on StatusInRoot, which ignores the removal kind, so an entry
 * marked for removal is still matched by its data.
 */
#include "installer/util/registry_entry.h"

#include <algorithm>
#include <climits>

#include "base/win/registry.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

// CompareStringW takes int lengths, so a size above INT_MAX is capped at INT_MAX before the cast.
int ClampedLength(size_t length) {
  return static_cast<int>(std::min<size_t>(length, INT_MAX));
}

}  // namespace

// An empty name, as left here, addresses the key's default value.
RegistryEntry::RegistryEntry(const std::wstring& key_path, const std::wstring& value)
    : key_path_(key_path), is_string_(true), string_value_(value), int_value_(0) {}

RegistryEntry::RegistryEntry(const std::wstring& key_path, const std::wstring& name,
                             const std::wstring& value)
    : key_path_(key_path), name_(name), is_string_(true), string_value_(value), int_value_(0) {}

RegistryEntry::RegistryEntry(const std::wstring& key_path, const std::wstring& name, DWORD value)
    : key_path_(key_path), name_(name), is_string_(false), int_value_(value) {}

RegistryEntry::~RegistryEntry() = default;

// A removal returns before anything is created, so a removal entry never writes its data.
void RegistryEntry::AddToWorkItemList(HKEY root, WorkItemList* list) const {
  switch (removal_) {
    case kRemoveKey:
      list->AddDeleteRegKeyWorkItem(root, key_path_, 0);
      return;
    case kRemoveValue:
      list->AddDeleteRegValueWorkItem(root, key_path_, 0, name_);
      return;
    case kNoRemoval:
      break;
  }
  // The key is created first so that the value write that follows has a key to land in.
  list->AddCreateRegKeyWorkItem(root, key_path_, 0);
  if (is_string_) {
    list->AddSetRegValueWorkItem(root, key_path_, 0, name_, string_value_, true);
  } else {
    list->AddSetRegValueWorkItem(root, key_path_, 0, name_, int_value_, true);
  }
}

RegistryEntry::Status RegistryEntry::StatusInRoot(HKEY root) const {
  base::RegistryKey key(root, key_path_.c_str(), KEY_QUERY_VALUE);
  if (!key.Valid())
    return kEntryNotFound;
  if (is_string_) {
    std::wstring stored;
    if (key.ReadValue(name_.c_str(), &stored) != ERROR_SUCCESS)
      return kEntryNotFound;
    // Unequal lengths end the comparison here: a stored "ab" against a wanted "abc" is
    // kEntryDifferent without calling CompareStringW.
    if (stored.size() != string_value_.size())
      return kEntryDifferent;
    const int compared = ::CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, stored.c_str(),
                                          ClampedLength(stored.size()), string_value_.c_str(),
                                          ClampedLength(string_value_.size()));
    return compared == CSTR_EQUAL ? kEntrySame : kEntryDifferent;
  }
  DWORD stored = 0;
  if (key.ReadValueDW(name_.c_str(), &stored) != ERROR_SUCCESS)
    return kEntryNotFound;
  return stored == int_value_ ? kEntrySame : kEntryDifferent;
}

// The current user's hive is read first, and finding the value there with any data settles the
// answer. The machine hive is read only when the value is missing from the user's hive or the
// user's hive was not asked for.
bool RegistryEntry::ExistsInRegistry(uint32_t look_for) const {
  if (look_for & kLookInCurrentUser) {
    const Status status = StatusInRoot(HKEY_CURRENT_USER);
    if (status != kEntryNotFound)
      return status == kEntrySame;
  }
  if (look_for & kLookInLocalMachine)
    return StatusInRoot(HKEY_LOCAL_MACHINE) == kEntrySame;
  return false;
}

}  // namespace installer
