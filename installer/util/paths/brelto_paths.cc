/*
 * Answers the browser's path keys for the platform path service from one constant table.
 * PathProvider narrows the key to the table's range, BuildPath finds the key's row by offset, and
 * GetOrigin resolves the row's starting directory, either by asking the path service for another
 * key or through the user-data and shell-folder helpers. The row's components are then appended,
 * and PathProvider applies the row's existence rule before writing the result. Rows whose origin
 * is another key recurse through the service, so FILE_COMPONENT_CDM_HINT resolves
 * DIR_COMPONENT_UPDATED_CDM, which in turn resolves DIR_USER_DATA.
 */
#include "installer/util/paths/brelto_paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/path_service.h"
#include "base/threading/thread_restrictions.h"
#include "installer/util/install_details.h"

namespace installer {

namespace {

constexpr wchar_t kUserDataDirname[] = L"User Data";
constexpr wchar_t kCrashDumpsDirname[] = L"Snagwell";
constexpr wchar_t kLocalTracesDirname[] = L"Local Traces";
constexpr wchar_t kDiagnosticsDirname[] = L"Diagnostics";
constexpr wchar_t kContentDecryptionModuleDirname[] = L"ContentDecryptionModule";
constexpr wchar_t kComponentUpdatedCdmHintFilename[] = L"latest-component-updated-cdm";
constexpr wchar_t kPushMessagingStoreDirname[] = L"Push Messaging Store";
constexpr wchar_t kPredictionModelsDirname[] = L"Prediction Models";

// How PathProvider treats a built path: kNone returns it unchecked, kCreate makes the directory
// tree when it is missing, and kMustExist fails when it is missing.
enum class Existence { kNone, kCreate, kMustExist };

// Joins the path service's answer for `base_key` with the install subdirectory and "User Data";
// `result` is left untouched when the base lookup fails.
bool GetUserDataDirectoryUnder(int base_key, base::FilePath* result) {
  base::FilePath base_dir;
  if (!base::PathService::Get(base_key, &base_dir))
    return false;
  *result = base_dir.Append(GetInstallSubDirectory()).Append(kUserDataDirname);
  return true;
}

bool GetShellFolder(int csidl, base::FilePath* result) {
  // A fixed MAX_PATH buffer, as SHGetFolderPathW requires; SHGFP_TYPE_CURRENT asks for the
  // folder's current location rather than its default one.
  wchar_t path[MAX_PATH];
  if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path)))
    return false;
  *result = base::FilePath(path);
  return true;
}

// Where the path of a key starts.
enum class Origin {
  kPathKey,          // the path service's answer for `origin_key`
  kDefaultUserData,  // GetDefaultUserDataDirectory (not moved by overrides of DIR_USER_DATA)
  kRoamingUserData,  // GetRoamingUserDataDirectory
  kDocuments,        // the user's shell folders
  kMusic,
  kPictures,
  kVideos,
  kDownloadsSafe,  // documents + "Downloads"
  kDownloads,      // the Downloads known folder, else the safe form
};

// One row of the provider's table: the origin, the components appended to it in order, and
// the existence rule the path carries.
struct PathRule {
  int key;
  Origin origin;
  int origin_key;
  // Slots a row does not name are null through aggregate initialisation, and BuildPath skips them,
  // so a row written {} appends nothing to its origin.
  const wchar_t* components[3];
  Existence existence;
};

// kPathKey rows based on DIR_USER_DATA follow any override of that key, while kDefaultUserData
// rows start from local application data whatever DIR_USER_DATA answers.
constexpr PathRule kPathRules[] = {
    {DIR_USER_DATA, Origin::kDefaultUserData, 0, {}, Existence::kCreate},
    {DIR_LOGS, Origin::kPathKey, DIR_USER_DATA, {}, Existence::kNone},
    {DIR_CRASH_DUMPS, Origin::kDefaultUserData, 0, {kCrashDumpsDirname}, Existence::kCreate},
    {DIR_LOCAL_TRACES, Origin::kPathKey, DIR_USER_DATA, {kLocalTracesDirname}, Existence::kCreate},
    {DIR_DIAGNOSTICS, Origin::kDefaultUserData, 0, {kDiagnosticsDirname}, Existence::kNone},
    {DIR_ROAMING_USER_DATA, Origin::kRoamingUserData, 0, {}, Existence::kCreate},
    {DIR_RESOURCES, Origin::kPathKey, base::MODULE_DIR_ALIAS, {L"resources"}, Existence::kNone},
    {DIR_APP_DICTIONARIES, Origin::kPathKey, base::EXE_DIR, {L"Dictionaries"}, Existence::kCreate},
    {DIR_USER_DOCUMENTS, Origin::kDocuments, 0, {}, Existence::kCreate},
    {DIR_USER_MUSIC, Origin::kMusic, 0, {}, Existence::kNone},
    {DIR_USER_PICTURES, Origin::kPictures, 0, {}, Existence::kNone},
    {DIR_USER_VIDEOS, Origin::kVideos, 0, {}, Existence::kNone},
    {DIR_DEFAULT_DOWNLOADS_SAFE, Origin::kDownloadsSafe, 0, {}, Existence::kNone},
    {DIR_DEFAULT_DOWNLOADS, Origin::kDownloads, 0, {}, Existence::kNone},
    {DIR_INTERNAL_PLUGINS, Origin::kPathKey, base::MODULE_DIR_ALIAS, {}, Existence::kNone},
    {DIR_EXTERNAL_EXTENSIONS,
     Origin::kPathKey,
     base::MODULE_DIR,
     {L"extensions"},
     Existence::kCreate},
    {DIR_DEFAULT_APPS, Origin::kPathKey, base::MODULE_DIR, {L"default_apps"}, Existence::kNone},
    {FILE_LOCAL_STATE, Origin::kPathKey, DIR_USER_DATA, {L"Local State"}, Existence::kNone},
    {FILE_RECORDED_SCRIPT, Origin::kPathKey, DIR_USER_DATA, {L"script.log"}, Existence::kNone},
    {DIR_BUNDLED_CDM,
     Origin::kPathKey,
     base::MODULE_DIR_ALIAS,
     {kContentDecryptionModuleDirname},
     Existence::kNone},
    {DIR_COMPONENT_UPDATED_CDM,
     Origin::kPathKey,
     DIR_USER_DATA,
     {kContentDecryptionModuleDirname},
     Existence::kNone},
    {FILE_COMPONENT_CDM_HINT,
     Origin::kPathKey,
     DIR_COMPONENT_UPDATED_CDM,
     {kComponentUpdatedCdmHintFilename},
     Existence::kNone},
    {FILE_RESOURCES_PACK,
     Origin::kPathKey,
     base::MODULE_DIR_ALIAS,
     {L"resources.pak"},
     Existence::kNone},
    {FILE_DEV_UI_RESOURCES_PACK,
     Origin::kPathKey,
     base::MODULE_DIR_ALIAS,
     {L"resources.pak"},
     Existence::kNone},
    {DIR_PUSH_MESSAGING_STORE,
     Origin::kPathKey,
     DIR_USER_DATA,
     {kPushMessagingStoreDirname},
     Existence::kNone},
    {DIR_TEST_DATA, Origin::kPathKey, base::OUTPUT_ROOT_DIR, {L"test_data"}, Existence::kMustExist},
    {DIR_SOURCE_TEST_DATA,
     Origin::kPathKey,
     base::SOURCE_ROOT_DIR,
     {L"brelto", L"test", L"data"},
     Existence::kMustExist},
    {DIR_TEST_TOOLS,
     Origin::kPathKey,
     base::SOURCE_ROOT_DIR,
     {L"brelto", L"tools", L"test"},
     Existence::kMustExist},
    {DIR_PREDICTION_MODELS,
     Origin::kPathKey,
     DIR_USER_DATA,
     {kPredictionModelsDirname},
     Existence::kCreate},
};

// The table holds every key from DIR_USER_DATA to the end, in key order, so a key's row is
// found by its offset.
constexpr bool RulesFollowTheKeys() {
  // Expects consecutive keys starting at 1001. With all 29 rows in order the counter ends at 1030,
  // which is PATH_END, so a missing, extra or reordered row fails the static_assert and stops the
  // build.
  int expected = DIR_USER_DATA;
  for (const PathRule& rule : kPathRules) {
    if (rule.key != expected++)
      return false;
  }
  return expected == PATH_END;
}
static_assert(RulesFollowTheKeys(), "kPathRules must list every key in order");

// The row of `key`, or null for a key the table does not hold.
const PathRule* FindPathRule(int key) {
  // A key outside the table would index past either end of kPathRules.
  if (key < DIR_USER_DATA || key >= PATH_END)
    return nullptr;
  // For example, DIR_CRASH_DUMPS (1003) minus DIR_USER_DATA (1001) gives offset 2, which is the
  // third row.
  return &kPathRules[key - DIR_USER_DATA];
}

// The directory a row's path starts from; false when it cannot be had.
bool GetOrigin(const PathRule& rule, base::FilePath* origin) {
  switch (rule.origin) {
    case Origin::kPathKey:
      return base::PathService::Get(rule.origin_key, origin);
    case Origin::kDefaultUserData:
      return GetDefaultUserDataDirectory(origin);
    case Origin::kRoamingUserData:
      return GetRoamingUserDataDirectory(origin);
    case Origin::kDocuments:
      return GetUserDocumentsDirectory(origin);
    case Origin::kMusic:
      return GetUserMusicDirectory(origin);
    case Origin::kPictures:
      return GetUserPicturesDirectory(origin);
    case Origin::kVideos:
      return GetUserVideosDirectory(origin);
    case Origin::kDownloadsSafe:
      return GetUserDownloadsDirectorySafe(origin);
    case Origin::kDownloads:
      return GetUserDownloadsDirectory(origin);
  }
  // Reached only for a value outside the listed origins, since every enumerator returns from the
  // switch.
  return false;
}

// Builds the path of `key` and says what existence rule it carries: the row's origin with
// its components appended.
bool BuildPath(int key, base::FilePath* path, Existence* existence) {
  *existence = Existence::kNone;
  const PathRule* rule = FindPathRule(key);
  base::FilePath built;
  // A missing row or an unavailable origin leaves `path` untouched and the existence rule at
  // kNone.
  if (!rule || !GetOrigin(*rule, &built))
    return false;
  for (const wchar_t* component : rule->components) {
    if (component)
      built = built.Append(component);
  }
  *existence = rule->existence;
  *path = built;
  return true;
}

}  // namespace

bool PathProvider(int key, base::FilePath* result) {
  // DIR_APP_USER_DATA (1000) is the one key in the range without a row; it takes whatever the
  // service answers for DIR_USER_DATA, overrides included.
  if (key == DIR_APP_USER_DATA)
    return base::PathService::Get(DIR_USER_DATA, result);
  // With 1000 already handled, this rejects every key below the table and every key at or above
  // PATH_END.
  if (key <= DIR_APP_USER_DATA || key >= PATH_END)
    return false;

  base::FilePath path;
  Existence existence;
  if (!BuildPath(key, &path, &existence))
    return false;

  if (existence != Existence::kNone) {
    // PathExists and CreateDirectoryTree touch the disk, so blocking is allowed only within this
    // scope and only for keys that carry an existence rule.
    base::ScopedAllowBlocking allow_blocking(
        base::Location::Current("PathProvider", __FILE__, __LINE__));
    if (!base::PathExists(path)) {
      // A missing kMustExist path fails outright, and a missing kCreate path fails only if the
      // tree cannot be made; on either failure `result` keeps its old value.
      if (existence == Existence::kMustExist || !base::CreateDirectoryTree(path))
        return false;
    }
  }
  *result = path;
  return true;
}

void RegisterPathProvider() {
  // The path service sends every key in [PATH_START, PATH_END) to this provider, including 1000,
  // which PathProvider redirects to DIR_USER_DATA.
  base::PathService::RegisterProvider(PathProvider, PATH_START, PATH_END);
}

bool GetDefaultUserDataDirectory(base::FilePath* result) {
  return GetUserDataDirectoryUnder(base::LOCAL_APP_DATA_DIR, result);
}

bool GetRoamingUserDataDirectory(base::FilePath* result) {
  return GetUserDataDirectoryUnder(base::ROAMING_APP_DATA_DIR, result);
}

bool GetUserDocumentsDirectory(base::FilePath* result) {
  return GetShellFolder(CSIDL_PERSONAL, result);
}
bool GetUserMusicDirectory(base::FilePath* result) {
  return GetShellFolder(CSIDL_MYMUSIC, result);
}
bool GetUserPicturesDirectory(base::FilePath* result) {
  return GetShellFolder(CSIDL_MYPICTURES, result);
}
bool GetUserVideosDirectory(base::FilePath* result) {
  return GetShellFolder(CSIDL_MYVIDEO, result);
}

bool GetUserDownloadsDirectorySafe(base::FilePath* result) {
  base::FilePath documents;
  if (!GetUserDocumentsDirectory(&documents))
    return false;
  *result = documents.Append(L"Downloads");
  return true;
}

bool GetUserDownloadsDirectory(base::FilePath* result) {
  wchar_t* path = nullptr;
  // SHGetKnownFolderPath allocates the string it hands back, so the string is freed with
  // CoTaskMemFree whatever the outcome; freeing null is harmless.
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path);
  if (SUCCEEDED(hr) && path)
    *result = base::FilePath(path);
  ::CoTaskMemFree(path);
  // Only a failed lookup falls back to documents + "Downloads".
  if (SUCCEEDED(hr))
    return true;
  return GetUserDownloadsDirectorySafe(result);
}

}  // namespace installer
