// RegistryEntry: one registry value that shell registration wants (or wants gone), described
// before anything touches the registry. A list of entries is tested against the registry to
// learn whether a registration is already in place, and turned into work items that write or
// delete the values in one transaction (ShellUtil::AddRegistryEntries, shell_util.h).
//
//   RegistryEntryList entries;
//   entries.push_back(std::make_unique<RegistryEntry>(L"Software\\Classes\\vorelund",
//                                                     L"URL Protocol", L""));
//   if (!ShellUtil::AreEntriesInPlace(entries, RegistryEntry::kLookInCurrentUser))
//     ShellUtil::AddRegistryEntries(HKEY_CURRENT_USER, entries, /*best_effort=*/false);
//
// Every key is opened, created or deleted in the process's default registry view.
// Thread-safety: an entry is immutable once built and may be read from any thread.

#ifndef INSTALLER_UTIL_REGISTRY_ENTRY_H_
#define INSTALLER_UTIL_REGISTRY_ENTRY_H_

#include <windows.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace installer {

class WorkItemList;

class RegistryEntry {
 public:
  // What applying the entry does.
  enum RemovalKind : int32_t {
    kNoRemoval = 0,    // Create the key and set the value.
    kRemoveValue = 1,  // Delete the named value.
    kRemoveKey = 2,    // Delete the key with its subtree.
  };

  // How the registry compares with the entry's data (removal is ignored).
  enum Status : int32_t {
    kEntryNotFound = 0,
    kEntryDifferent = 1,
    kEntrySame = 2,
  };

  // Bits of the hives to look in when testing.
  enum LookFor : uint32_t {
    kLookInCurrentUser = 1,
    kLookInLocalMachine = 2,
  };

  // The key's default value, as a string.
  RegistryEntry(const std::wstring& key_path, const std::wstring& value);
  // A named string value.
  RegistryEntry(const std::wstring& key_path, const std::wstring& name, const std::wstring& value);
  // A named DWORD value.
  RegistryEntry(const std::wstring& key_path, const std::wstring& name, DWORD value);
  RegistryEntry(const RegistryEntry&) = delete;
  RegistryEntry& operator=(const RegistryEntry&) = delete;
  ~RegistryEntry();

  const std::wstring& key_path() const { return key_path_; }
  const std::wstring& name() const { return name_; }
  bool is_string() const { return is_string_; }
  const std::wstring& string_value() const { return string_value_; }
  DWORD int_value() const { return int_value_; }
  RemovalKind removal() const { return removal_; }
  void set_removal(RemovalKind removal) { removal_ = removal; }

  // Appends to `list` the work items that apply this entry under `root`: a key deletion, a
  // value deletion, or a key creation followed by an overwriting value write.
  void AddToWorkItemList(HKEY root, WorkItemList* list) const;

  // Compares the value stored under `root` with the entry's data. Strings compare ignoring
  // case (REG_EXPAND_SZ after expansion); DWORDs accept a 4-byte REG_BINARY. Anything that
  // cannot be opened or read is kEntryNotFound. Never writes.
  Status StatusInRoot(HKEY root) const;

  // Whether the wanted data is present in the hives of `look_for`. A value found in
  // HKEY_CURRENT_USER decides alone, whatever HKEY_LOCAL_MACHINE holds.
  bool ExistsInRegistry(uint32_t look_for) const;

 private:
  std::wstring key_path_;
  std::wstring name_;
  bool is_string_;
  std::wstring string_value_;
  DWORD int_value_;
  RemovalKind removal_ = kNoRemoval;
};

// An ordered list of entries with a single owner; the order is the order of writing and of
// testing.
using RegistryEntryList = std::vector<std::unique_ptr<RegistryEntry>>;

}  // namespace installer

#endif  // INSTALLER_UTIL_REGISTRY_ENTRY_H_
