// RegistryKeyBackup: an in-memory copy of a registry key with all its values (names, types
// and bytes exactly as read) and all its subkeys to any depth, which can later be written
// back. A key that does not exist gives an empty backup; writing an empty backup does
// nothing. Writing adds and overwrites, never deletes: delete the key first to get the exact
// old state back.
//
//   RegistryKeyBackup backup;
//   if (backup.Initialize(HKEY_CURRENT_USER, key_path, KEY_WOW64_32KEY)) { ... }
//   backup.WriteTo(HKEY_CURRENT_USER, key_path, KEY_WOW64_32KEY);
//
// Thread-safety: used on one thread.

#ifndef INSTALLER_UTIL_REGISTRY_KEY_BACKUP_H_
#define INSTALLER_UTIL_REGISTRY_KEY_BACKUP_H_

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace installer {

class RegistryKeyBackup {
 public:
  // One saved value.
  struct ValueData {
    std::wstring name;  // Empty for the key's default value.
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
  };

  // The saved content of one key. Subkeys are ordered by name, code unit by code unit.
  class KeyData {
   public:
    KeyData();
    ~KeyData();
    KeyData(KeyData&&) noexcept;
    KeyData& operator=(KeyData&&) noexcept;

    // Reads the values and subkeys of the open `key`, recursively. On failure this object
    // keeps its previous content.
    bool Initialize(HKEY key);
    // Writes the content into the open `key` (which needs KEY_WRITE), creating subkeys.
    bool WriteTo(HKEY key) const;

    const std::vector<ValueData>& value_list() const { return value_list_; }
    const std::map<std::wstring, KeyData>& subkeys() const { return subkeys_; }

   private:
    std::vector<ValueData> value_list_;
    std::map<std::wstring, KeyData> subkeys_;
  };

  RegistryKeyBackup();
  RegistryKeyBackup(const RegistryKeyBackup&) = delete;
  RegistryKeyBackup& operator=(const RegistryKeyBackup&) = delete;
  ~RegistryKeyBackup();

  // Replaces the backup with the current content of `root`\`key_path` in the view
  // `wow64_access`. A missing key empties the backup and succeeds; on failure the previous
  // backup stays.
  bool Initialize(HKEY root, const wchar_t* key_path, REGSAM wow64_access);
  // Writes the backup into `root`\`key_path`, creating the key; an empty backup succeeds
  // without touching the registry. A failure leaves what was written so far.
  bool WriteTo(HKEY root, const wchar_t* key_path, REGSAM wow64_access) const;

  // The saved content; null when the backup is empty.
  const KeyData* key_data() const { return key_data_.get(); }

 private:
  std::unique_ptr<KeyData> key_data_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_REGISTRY_KEY_BACKUP_H_
