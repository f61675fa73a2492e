// ScopedRegistryOverride: points HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE of this process
// at two empty scratch keys under the real HKEY_CURRENT_USER for one test, so registry code
// can write both hives freely; the scratch keys are deleted, with everything written there,
// when the object goes away. Test-only; not thread-safe.

#ifndef TESTING_SCOPED_REGISTRY_OVERRIDE_H_
#define TESTING_SCOPED_REGISTRY_OVERRIDE_H_

#include <windows.h>

#include <string>

namespace testing_support {

class ScopedRegistryOverride {
 public:
  ScopedRegistryOverride()
      : scratch_(L"Software\\BreltoTests\\RegistryOverride" +
                 std::to_wstring(::GetCurrentProcessId())) {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, scratch_.c_str());
    ok_ = Create(L"\\HKLM", &machine_) && Create(L"\\HKCU", &user_) &&
          ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_) == ERROR_SUCCESS &&
          ::RegOverridePredefKey(HKEY_CURRENT_USER, user_) == ERROR_SUCCESS;
  }
  ScopedRegistryOverride(const ScopedRegistryOverride&) = delete;
  ScopedRegistryOverride& operator=(const ScopedRegistryOverride&) = delete;
  ~ScopedRegistryOverride() {
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (user_) ::RegCloseKey(user_);
    if (machine_) ::RegCloseKey(machine_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, scratch_.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\BreltoTests");
  }

  // Whether both hives are overridden.
  bool ok() const { return ok_; }

 private:
  bool Create(const wchar_t* leaf, HKEY* key) {
    return ::RegCreateKeyExW(HKEY_CURRENT_USER, (scratch_ + leaf).c_str(), 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, key, nullptr) == ERROR_SUCCESS;
  }

  const std::wstring scratch_;
  HKEY user_ = nullptr;
  HKEY machine_ = nullptr;
  bool ok_ = false;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_REGISTRY_OVERRIDE_H_
