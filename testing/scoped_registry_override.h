// ScopedRegistryOverride: points HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE of this process at
// two fresh, empty scratch keys under the real HKEY_CURRENT_USER for the object's life, so a
// test reads and writes "machine" and "user" state without touching either hive; the scratch
// keys are deleted afterwards. Under an override both registry views see the same key.
// Test-only; one at a time; not thread-safe.

#ifndef TESTING_SCOPED_REGISTRY_OVERRIDE_H_
#define TESTING_SCOPED_REGISTRY_OVERRIDE_H_

#include <windows.h>

#include <string>

namespace testing_support {

class ScopedRegistryOverride {
 public:
  ScopedRegistryOverride() {
    base_path_ = L"Software\\BreltoTests\\RegistryOverride" +
                 std::to_wstring(::GetCurrentProcessId());
    ::RegDeleteTreeW(HKEY_CURRENT_USER, base_path_.c_str());
    valid_ = Create(L"\\HKLM", &machine_) && Create(L"\\HKCU", &user_) &&
             ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_) == ERROR_SUCCESS &&
             ::RegOverridePredefKey(HKEY_CURRENT_USER, user_) == ERROR_SUCCESS;
  }
  ScopedRegistryOverride(const ScopedRegistryOverride&) = delete;
  ScopedRegistryOverride& operator=(const ScopedRegistryOverride&) = delete;
  ~ScopedRegistryOverride() {
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (machine_) ::RegCloseKey(machine_);
    if (user_) ::RegCloseKey(user_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, base_path_.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\BreltoTests");  // Only when empty.
  }

  // False when a scratch key could not be made or the override failed.
  bool IsValid() const { return valid_; }

 private:
  bool Create(const wchar_t* name, HKEY* key) {
    return ::RegCreateKeyExW(HKEY_CURRENT_USER, (base_path_ + name).c_str(), 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, key, nullptr) == ERROR_SUCCESS;
  }

  std::wstring base_path_;
  HKEY machine_ = nullptr;
  HKEY user_ = nullptr;
  bool valid_ = false;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_REGISTRY_OVERRIDE_H_
