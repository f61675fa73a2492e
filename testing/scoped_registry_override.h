// ScopedRegistryOverride: redirects HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER of this process
// to fresh scratch keys under HKCU\Software\BreltoTests\<name>_<process id> for one test, and
// deletes them afterwards. The process id keeps apart two processes running the same test at
// once: a death test's child, or two runs of one executable in the same prefix. Both registry
// views see the scratch keys. Test-only; not thread-safe.

#ifndef TESTING_SCOPED_REGISTRY_OVERRIDE_H_
#define TESTING_SCOPED_REGISTRY_OVERRIDE_H_

#include <windows.h>

#include <string>

namespace testing_support {

class ScopedRegistryOverride {
 public:
  explicit ScopedRegistryOverride(const wchar_t* name)
      : root_(std::wstring(L"Software\\BreltoTests\\") + name + L"_" +
              std::to_wstring(::GetCurrentProcessId())) {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
    ok_ = Override(HKEY_LOCAL_MACHINE, L"\\HKLM", &hklm_) &&
          Override(HKEY_CURRENT_USER, L"\\HKCU", &hkcu_);
  }
  ScopedRegistryOverride(const ScopedRegistryOverride&) = delete;
  ScopedRegistryOverride& operator=(const ScopedRegistryOverride&) = delete;
  ~ScopedRegistryOverride() {
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (hklm_)
      ::RegCloseKey(hklm_);
    if (hkcu_)
      ::RegCloseKey(hkcu_);
    // The shared parent "Software\BreltoTests" stays: deleting it when it looks empty races
    // with another process creating its own scratch keys below it.
    ::RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
  }

  // Whether both overrides are in place.
  bool ok() const { return ok_; }
  // What failed when !ok(): the call and its error code.
  const std::string& error() const { return error_; }

 private:
  // Creates the scratch key for `predefined` (before any override affects HKCU) and
  // redirects `predefined` to it.
  bool Override(HKEY predefined, const wchar_t* suffix, HKEY* scratch) {
    std::wstring path = root_ + suffix;
    HKEY real_hkcu = nullptr;
    LONG result = ::RegOpenCurrentUser(KEY_ALL_ACCESS, &real_hkcu);
    if (result != ERROR_SUCCESS)
      return Failed("RegOpenCurrentUser", result);
    result = ::RegCreateKeyExW(real_hkcu, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               scratch, nullptr);
    ::RegCloseKey(real_hkcu);
    if (result != ERROR_SUCCESS)
      return Failed("RegCreateKeyExW", result);
    result = ::RegOverridePredefKey(predefined, *scratch);
    return result == ERROR_SUCCESS || Failed("RegOverridePredefKey", result);
  }

  bool Failed(const char* call, LONG result) {
    error_ = std::string(call) + " failed with error " + std::to_string(result);
    return false;
  }

  std::wstring root_;
  HKEY hklm_ = nullptr;
  HKEY hkcu_ = nullptr;
  bool ok_ = false;
  std::string error_;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_REGISTRY_OVERRIDE_H_
