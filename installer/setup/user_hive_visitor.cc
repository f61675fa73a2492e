/*
 * Walks the machine's profile list and hands the registry hive root of each user profile to a
 * visitor callback. For each subkey that passes a name check, VisitProfile first tries the hive
 * already mounted under the SID in HKEY_USERS. When that open fails, VisitUnloadedHive reads the
 * profile path, loads its ntuser.dat under a random name, runs the visitor, then closes the key
 * and unloads. Every hive operation goes through the UserHiveApi returned by GetUserHiveApi, which
 * a ScopedUserHiveApiForTesting can swap through a file-level pointer. Per-profile failures skip
 * that profile and the walk goes on; only the visitor answering false ends it.
 */
#include "installer/setup/user_hive_visitor.h"

#include <stdint.h>

#include <vector>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/setup/setup_util.h"
#include "installer/util/base32.h"

namespace installer {

namespace {

// Result for one profile. kContinue follows any run of the load-and-visit path, even one whose
// load or open failed, and a visit that answered true. kStop means the visitor answered false.
// kSkip means the profile was passed over before any load.
enum class ProfileOutcome { kContinue, kStop, kSkip };

// Turns a Win32 error code into readable text for the log lines in this file.
std::string ErrorText(LONG error) {
  return base::SystemErrorCodeToString(static_cast<uint32_t>(error));
}

// Quotes a SID, path, file or hive name in a message.
std::wstring Quoted(const std::wstring& text) {
  return L"\"" + text + L"\"";
}

// A profile path from the registry becomes a file to load: it must be absolute, without
// wildcards and without "." or ".." components.
bool IsPlainAbsolutePath(const std::wstring& path) {
  // Absoluteness is checked on the parsed path and wildcards on the raw text. For example,
  // "C:\Users\x\..\y" passes both of those checks but is refused by the component loop below.
  const base::FilePath file_path(path);
  if (!file_path.IsAbsolute() || path.find_first_of(L"*?") != std::wstring::npos)
    return false;
  for (const std::wstring& component : file_path.GetComponents()) {
    if (component == L"." || component == L"..")
      return false;
  }
  return true;
}

// Loads the profile's hive file under a temporary name, visits it and unloads it again.
ProfileOutcome VisitUnloadedHive(const std::wstring& sid, const UserHiveVisitor& visitor,
                                 UserHiveApi& hives) {
  // The profile's own key, for example kProfileListKey followed by "\S-1-5-21-1".
  const std::wstring profile_key_path = std::wstring(internal::kProfileListKey) + L"\\" + sid;
  std::wstring profile_path;
  {
    base::RegistryKey profile_key;
    LONG result = profile_key.Open(HKEY_LOCAL_MACHINE, profile_key_path.c_str(), KEY_QUERY_VALUE);
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed opening profile key " << Quoted(profile_key_path) << ": "
                 << ErrorText(result);
      return ProfileOutcome::kSkip;
    }
    // A missing or unreadable value is logged but not returned on here. profile_path then stays
    // empty, and the check below skips the profile.
    result = profile_key.ReadValue(L"ProfileImagePath", &profile_path);
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed reading ProfileImagePath value of " << Quoted(profile_key_path) << ": "
                 << ErrorText(result);
    }
  }
  // An empty ProfileImagePath value also ends up here, and that case logs nothing.
  if (profile_path.empty())
    return ProfileOutcome::kSkip;
  if (!IsPlainAbsolutePath(profile_path)) {
    LOG(ERROR) << "Refusing profile path " << Quoted(profile_path) << " of "
               << Quoted(profile_key_path);
    return ProfileOutcome::kSkip;
  }

  const base::FilePath hive_file = base::FilePath(profile_path).Append(L"ntuser.dat");
  VLOG(1) << "Falling back to opening " << Quoted(hive_file.value());
  // A missing hive file is only a verbose message, not an error, and nothing has been loaded yet.
  if (!base::PathExists(hive_file)) {
    VLOG(1) << "Hive file not found or inaccessible " << Quoted(hive_file.value()) << ": "
            << ErrorText(static_cast<LONG>(::GetLastError()));
    return ProfileOutcome::kSkip;
  }

  // A fresh random name for each load, so each hive is mounted at its own subkey of
  // HKEY_LOCAL_MACHINE.
  std::wstring name = internal::MakeTemporaryHiveName();
  base::RegistryKey hive_key;
  LONG result = hives.LoadHive(name, hive_file);
  if (result != ERROR_SUCCESS) {
    // Clearing the name records that nothing was mounted, so the unload step below is skipped.
    name.clear();
    LOG(ERROR) << "Failed loading user hive file " << Quoted(hive_file.value()) << ": "
               << ErrorText(result);
  } else {
    // If the load worked but this open fails, name stays set and the hive is still unloaded below.
    // hive_key stays invalid, so the visitor is not run.
    result = hives.OpenMountedHive(name, &hive_key);
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed opening loaded hive file " << Quoted(hive_file.value()) << ": "
                 << ErrorText(result);
    }
  }

  // Defaults to going on, so a profile whose hive could not be loaded or opened never ends the
  // walk.
  bool go_on = true;
  if (hive_key.Valid()) {
    VLOG(1) << "Loaded and opened hive for sid " << Quoted(sid);
    go_on = visitor.Run(sid.c_str(), hive_key);
  }
  // The hive cannot be unloaded while a key inside it is open.
  hive_key.Close();
  // Unloads only what this call loaded. A failed unload is logged, and the walk still goes on.
  if (!name.empty()) {
    result = hives.UnloadHive(name);
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed unloading user hive at " << Quoted(name) << ": " << ErrorText(result);
    }
  }
  return go_on ? ProfileOutcome::kContinue : ProfileOutcome::kStop;
}

// A hive already mounted under HKEY_USERS, as for a logged-on user, is visited in place with
// nothing loaded or unloaded.
ProfileOutcome VisitProfile(const std::wstring& sid, const UserHiveVisitor& visitor,
                            UserHiveApi& hives) {
  VLOG(1) << "Checking for pre-loaded hive for local account " << Quoted(sid);
  {
    base::RegistryKey loaded;
    LONG result = hives.OpenLoadedHive(sid, &loaded);
    if (result == ERROR_SUCCESS) {
      VLOG(1) << "Found loaded hive for sid " << Quoted(sid);
      const bool go_on = visitor.Run(sid.c_str(), loaded);
      return go_on ? ProfileOutcome::kContinue : ProfileOutcome::kStop;
    }
    // Not found just means the user is not logged on; any other error is logged. In both cases the
    // hive file is tried next.
    if (result == ERROR_FILE_NOT_FOUND) {
      VLOG(1) << "Hive is not loaded for user " << Quoted(sid);
    } else {
      LOG(ERROR) << "Failed opening hive for user " << Quoted(sid) << ": " << ErrorText(result);
    }
  }
  return VisitUnloadedHive(sid, visitor, hives);
}

// Set by ScopedUserHiveApiForTesting. Null means GetUserHiveApi returns the registry instance.
UserHiveApi* g_test_user_hive_api = nullptr;

}  // namespace

UserHiveApi::~UserHiveApi() = default;

LONG UserHiveApi::OpenLoadedHive(const std::wstring& sid, base::RegistryKey* key) {
  return key->Open(HKEY_USERS, sid.c_str(), KEY_ALL_ACCESS);
}

LONG UserHiveApi::LoadHive(const std::wstring& name, const base::FilePath& hive_file) {
  return ::RegLoadKeyW(HKEY_LOCAL_MACHINE, name.c_str(), hive_file.value().c_str());
}

LONG UserHiveApi::OpenMountedHive(const std::wstring& name, base::RegistryKey* key) {
  return key->Open(HKEY_LOCAL_MACHINE, name.c_str(), KEY_ALL_ACCESS);
}

LONG UserHiveApi::UnloadHive(const std::wstring& name) {
  return ::RegUnLoadKeyW(HKEY_LOCAL_MACHINE, name.c_str());
}

UserHiveApi& GetUserHiveApi() {
  static UserHiveApi registry_api;
  // The function-local default is built on first call; a test pointer, when set, takes precedence.
  return g_test_user_hive_api ? *g_test_user_hive_api : registry_api;
}

// Keeps the pointer it replaces so the destructor can restore it, which lets scopes nest in
// last-in, first-out order.
ScopedUserHiveApiForTesting::ScopedUserHiveApiForTesting(UserHiveApi* api)
    : previous_(g_test_user_hive_api) {
  g_test_user_hive_api = api;
}

ScopedUserHiveApiForTesting::~ScopedUserHiveApiForTesting() {
  g_test_user_hive_api = previous_;
}

namespace internal {

std::wstring MakeTemporaryHiveName() {
  // 10 bytes are 80 bits and base32 carries 5 bits per character, so the name is 80 / 5 = 16
  // characters with nothing to pad.
  const std::vector<uint8_t> bytes = base::RandBytesAsVector(10);
  return Base32Encode(bytes, /*omit_padding=*/true);
}

}  // namespace internal

void ForEachUserHive(const UserHiveVisitor& visitor) {
  // Fetched once per walk and passed down to every profile.
  UserHiveApi& hives = GetUserHiveApi();
  // Loading and unloading hive files needs both privileges; without them the loads fail
  // and are logged per profile, while loaded hives are still visited.
  ScopedTokenPrivilege backup(L"SeBackupPrivilege");
  ScopedTokenPrivilege restore(L"SeRestorePrivilege");

  // The iterator yields subkeys from the last one down, which the tests check.
  for (base::RegistryKeyIterator it(HKEY_LOCAL_MACHINE, internal::kProfileListKey); it.Valid();
       it.Next()) {
    const std::wstring sid = it.Name();
    // An unreadable or traversing subkey name must never become a hive or file path.
    if (sid.empty() || sid.find_first_of(L"\\/*?") != std::wstring::npos || sid == L"." ||
        sid == L"..") {
      continue;
    }
    // kSkip and kContinue both move on to the next subkey; only kStop leaves the loop.
    if (VisitProfile(sid, visitor, hives) == ProfileOutcome::kStop)
      break;
  }
}

}  // namespace installer
