// ForEachUserHive runs a callback on the registry hive of every user profile of the machine,
// whether or not the user is logged on: a loaded hive is visited under HKEY_USERS, an
// unloaded one is loaded from the profile's "ntuser.dat" under a temporary random name in
// HKEY_LOCAL_MACHINE, visited, and unloaded again before the next profile is looked at.
// Needs an administrator (the backup and restore privileges load hive files).
//
// Thread-safety: call from one thread; the walk enables privileges on the process token.

#ifndef INSTALLER_SETUP_USER_HIVE_VISITOR_H_
#define INSTALLER_SETUP_USER_HIVE_VISITOR_H_

#include <windows.h>

#include <string>

#include "base/callback.h"
#include "base/files/file_path.h"
#include "base/win/registry.h"

namespace installer {

// Takes the hive's name (the profile's SID) and the open key of the hive's root; answers
// true to go on with the next profile, false to end the walk.
using UserHiveVisitor = base::RepeatingCallback<bool(const wchar_t*, const base::RegistryKey&)>;

// Visits every profile of the machine's profile list, from the last subkey down. A profile
// that cannot be opened or loaded is logged and skipped; only the visitor ends the walk early.
void ForEachUserHive(const UserHiveVisitor& visitor);

// Where hives live. Seam: tests cannot mount hive files into the process's overridden
// HKEY_LOCAL_MACHINE, nor add users to HKEY_USERS, so they install a fake with
// `ScopedUserHiveApiForTesting` that redirects these calls to scratch keys
// (testing/fake_user_hives.h). The default talks to the real registry.
class UserHiveApi {
 public:
  virtual ~UserHiveApi();
  // Opens the loaded hive HKEY_USERS\`sid`; answers the Win32 error.
  virtual LONG OpenLoadedHive(const std::wstring& sid, base::RegistryKey* key);
  // Loads `hive_file` as HKEY_LOCAL_MACHINE\`name` (RegLoadKeyW); answers the Win32 error.
  virtual LONG LoadHive(const std::wstring& name, const base::FilePath& hive_file);
  // Opens HKEY_LOCAL_MACHINE\`name` after a successful load; answers the Win32 error.
  virtual LONG OpenMountedHive(const std::wstring& name, base::RegistryKey* key);
  // Unloads HKEY_LOCAL_MACHINE\`name` (RegUnLoadKeyW); answers the Win32 error.
  virtual LONG UnloadHive(const std::wstring& name);
};

// The process-wide instance: the registry's unless a test installed a fake.
UserHiveApi& GetUserHiveApi();

// Installs `api` for the scope's lifetime; the caller keeps ownership. Scopes nest.
class ScopedUserHiveApiForTesting {
 public:
  explicit ScopedUserHiveApiForTesting(UserHiveApi* api);
  ScopedUserHiveApiForTesting(const ScopedUserHiveApiForTesting&) = delete;
  ScopedUserHiveApiForTesting& operator=(const ScopedUserHiveApiForTesting&) = delete;
  ~ScopedUserHiveApiForTesting();

 private:
  UserHiveApi* previous_;
};

namespace internal {

// The profile list key under HKEY_LOCAL_MACHINE.
inline constexpr wchar_t kProfileListKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// A fresh temporary hive name: 10 random bytes in base32 without padding (16 characters).
std::wstring MakeTemporaryHiveName();

}  // namespace internal

}  // namespace installer

#endif  // INSTALLER_SETUP_USER_HIVE_VISITOR_H_
