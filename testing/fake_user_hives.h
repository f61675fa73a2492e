// FakeUserHives: plays where user hives live for tests of code that walks every user's
// hive (ForEachUserHive); it is the process's UserHiveApi for its lifetime. Loaded hives
// live under "Users\<sid>" of a scratch key of HKEY_CURRENT_USER; loading a hive file creates
// "Mounted\<name>" holding a value naming the file, unloading deletes it again. Test-only;
// not thread-safe.

#ifndef TESTING_FAKE_USER_HIVES_H_
#define TESTING_FAKE_USER_HIVES_H_

#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "base/win/registry.h"
#include "installer/setup/user_hive_visitor.h"

namespace testing_support {

class FakeUserHives : public installer::UserHiveApi {
 public:
  static constexpr wchar_t kRoot[] = L"Software\\BreltoHiveTest";

  FakeUserHives() { base::DeleteRegistryKeyTree(HKEY_CURRENT_USER, kRoot, 0); }
  ~FakeUserHives() override { base::DeleteRegistryKeyTree(HKEY_CURRENT_USER, kRoot, 0); }

  void AddLoadedUser(const std::wstring& sid, const wchar_t* marker) {
    base::RegistryKey key(HKEY_CURRENT_USER, (Users() + sid).c_str(), KEY_ALL_ACCESS);
    ASSERT_TRUE(key.Valid());
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"Marker", marker));
  }

  LONG OpenLoadedHive(const std::wstring& sid, base::RegistryKey* key) override {
    return key->Open(HKEY_CURRENT_USER, (Users() + sid).c_str(), KEY_ALL_ACCESS);
  }
  LONG LoadHive(const std::wstring& name, const base::FilePath& hive_file) override {
    loads.push_back(name);
    if (load_error != ERROR_SUCCESS)
      return load_error;
    base::RegistryKey key(HKEY_CURRENT_USER, (Mounted() + name).c_str(), KEY_ALL_ACCESS);
    return key.WriteValue(L"Marker", hive_file.value().c_str());
  }
  LONG OpenMountedHive(const std::wstring& name, base::RegistryKey* key) override {
    return key->Open(HKEY_CURRENT_USER, (Mounted() + name).c_str(), KEY_ALL_ACCESS);
  }
  LONG UnloadHive(const std::wstring& name) override {
    unloads.push_back(name);
    return base::DeleteRegistryKeyTree(HKEY_CURRENT_USER, (Mounted() + name).c_str(), 0);
  }

  bool AnyMounted() const {
    const std::wstring mounted = std::wstring(kRoot) + L"\\Mounted";
    return base::RegistryKeyIterator(HKEY_CURRENT_USER, mounted.c_str()).Valid();
  }

  LONG load_error = ERROR_SUCCESS;
  std::vector<std::wstring> loads;
  std::vector<std::wstring> unloads;

 private:
  static std::wstring Users() { return std::wstring(kRoot) + L"\\Users\\"; }
  static std::wstring Mounted() { return std::wstring(kRoot) + L"\\Mounted\\"; }

  installer::ScopedUserHiveApiForTesting scope_{this};
};

}  // namespace testing_support

#endif  // TESTING_FAKE_USER_HIVES_H_
