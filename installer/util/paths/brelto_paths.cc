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

enum class Existence { kNone, kCreate, kMustExist };

bool GetUserDataDirectoryUnder(int base_key, base::FilePath* result) {
  base::FilePath base_dir;
  if (!base::PathService::Get(base_key, &base_dir))
    return false;
  *result = base_dir.Append(GetInstallSubDirectory()).Append(kUserDataDirname);
  return true;
}

bool GetShellFolder(int csidl, base::FilePath* result) {
  wchar_t path[MAX_PATH];
  if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path)))
    return false;
  *result = base::FilePath(path);
  return true;
}

// Builds the path of `key` and says what existence rule it carries.
bool BuildPath(int key, base::FilePath* path, Existence* existence) {
  base::FilePath cur;
  *existence = Existence::kNone;
  switch (key) {
    case DIR_USER_DATA:
      if (!GetDefaultUserDataDirectory(&cur))
        return false;
      *existence = Existence::kCreate;
      break;
    case DIR_LOGS:
      if (!base::PathService::Get(DIR_USER_DATA, &cur))
        return false;
      break;
    case DIR_CRASH_DUMPS:
      if (!GetDefaultUserDataDirectory(&cur))
        return false;
      cur = cur.Append(kCrashDumpsDirname);
      *existence = Existence::kCreate;
      break;
    case DIR_LOCAL_TRACES:
      if (!base::PathService::Get(DIR_USER_DATA, &cur))
        return false;
      cur = cur.Append(kLocalTracesDirname);
      *existence = Existence::kCreate;
      break;
    case DIR_DIAGNOSTICS:
      if (!GetDefaultUserDataDirectory(&cur))
        return false;
      cur = cur.Append(kDiagnosticsDirname);
      break;
    case DIR_ROAMING_USER_DATA:
      if (!GetRoamingUserDataDirectory(&cur))
        return false;
      *existence = Existence::kCreate;
      break;
    case DIR_RESOURCES:
      if (!base::PathService::Get(base::MODULE_DIR_ALIAS, &cur))
        return false;
      cur = cur.Append(L"resources");
      break;
    case DIR_APP_DICTIONARIES:
      if (!base::PathService::Get(base::EXE_DIR, &cur))
        return false;
      cur = cur.Append(L"Dictionaries");
      *existence = Existence::kCreate;
      break;
    case DIR_USER_DOCUMENTS:
      if (!GetUserDocumentsDirectory(&cur))
        return false;
      *existence = Existence::kCreate;
      break;
    case DIR_USER_MUSIC:
      if (!GetUserMusicDirectory(&cur))
        return false;
      break;
    case DIR_USER_PICTURES:
      if (!GetUserPicturesDirectory(&cur))
        return false;
      break;
    case DIR_USER_VIDEOS:
      if (!GetUserVideosDirectory(&cur))
        return false;
      break;
    case DIR_DEFAULT_DOWNLOADS_SAFE:
      if (!GetUserDownloadsDirectorySafe(&cur))
        return false;
      break;
    case DIR_DEFAULT_DOWNLOADS:
      if (!GetUserDownloadsDirectory(&cur))
        return false;
      break;
    case DIR_INTERNAL_PLUGINS:
      if (!base::PathService::Get(base::MODULE_DIR_ALIAS, &cur))
        return false;
      break;
    case DIR_EXTERNAL_EXTENSIONS:
      if (!base::PathService::Get(base::MODULE_DIR, &cur))
        return false;
      cur = cur.Append(L"extensions");
      *existence = Existence::kCreate;
      break;
    case DIR_DEFAULT_APPS:
      if (!base::PathService::Get(base::MODULE_DIR, &cur))
        return false;
      cur = cur.Append(L"default_apps");
      break;
    case FILE_LOCAL_STATE:
      if (!base::PathService::Get(DIR_USER_DATA, &cur))
        return false;
      cur = cur.Append(L"Local State");
      break;
    case FILE_RECORDED_SCRIPT:
      if (!base::PathService::Get(DIR_USER_DATA, &cur))
        return false;
      cur = cur.Append(L"script.log");
      break;
    case DIR_BUNDLED_CDM:
      if (!base::PathService::Get(base::MODULE_DIR_ALIAS, &cur))
        return false;
      cur = cur.Append(kContentDecryptionModuleDirname);
      break;
    case DIR_COMPONENT_UPDATED_CDM:
      if (!base::PathService::Get(DIR_USER_DATA, &cur))
        return false;
      cur = cur.Append(kContentDecryptionModuleDirname);
      break;
    case FILE_COMPONENT_CDM_HINT:
      if (!base::PathService::Get(DIR_COMPONENT_UPDATED_CDM, &cur))
        return false;
      cur = cur.Append(kComponentUpdatedCdmHintFilename);
      break;
    case FILE_RESOURCES_PACK:
    case FILE_DEV_UI_RESOURCES_PACK:
      if (!base::PathService::Get(base::MODULE_DIR_ALIAS, &cur))
        return false;
      cur = cur.Append(L"resources.pak");
      break;
    case DIR_PUSH_MESSAGING_STORE:
      if (!base::PathService::Get(DIR_USER_DATA, &cur))
        return false;
      cur = cur.Append(kPushMessagingStoreDirname);
      break;
    case DIR_TEST_DATA:
      if (!base::PathService::Get(base::OUTPUT_ROOT_DIR, &cur))
        return false;
      cur = cur.Append(L"test_data");
      *existence = Existence::kMustExist;
      break;
    case DIR_SOURCE_TEST_DATA:
      if (!base::PathService::Get(base::SOURCE_ROOT_DIR, &cur))
        return false;
      cur = cur.Append(L"brelto").Append(L"test").Append(L"data");
      *existence = Existence::kMustExist;
      break;
    case DIR_TEST_TOOLS:
      if (!base::PathService::Get(base::SOURCE_ROOT_DIR, &cur))
        return false;
      cur = cur.Append(L"brelto").Append(L"tools").Append(L"test");
      *existence = Existence::kMustExist;
      break;
    case DIR_PREDICTION_MODELS:
      if (!base::PathService::Get(DIR_USER_DATA, &cur))
        return false;
      cur = cur.Append(kPredictionModelsDirname);
      *existence = Existence::kCreate;
      break;
    default:
      return false;
  }
  *path = cur;
  return true;
}

}  // namespace

bool PathProvider(int key, base::FilePath* result) {
  if (key == DIR_APP_USER_DATA)
    return base::PathService::Get(DIR_USER_DATA, result);
  if (key <= DIR_APP_USER_DATA || key >= PATH_END)
    return false;

  base::FilePath path;
  Existence existence;
  if (!BuildPath(key, &path, &existence))
    return false;

  if (existence != Existence::kNone) {
    base::ScopedAllowBlocking allow_blocking(
        base::Location::Current("PathProvider", __FILE__, __LINE__));
    if (!base::PathExists(path)) {
      if (existence == Existence::kMustExist || !base::CreateDirectoryTree(path))
        return false;
    }
  }
  *result = path;
  return true;
}

void RegisterPathProvider() {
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
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path);
  if (SUCCEEDED(hr) && path)
    *result = base::FilePath(path);
  ::CoTaskMemFree(path);
  if (SUCCEEDED(hr))
    return true;
  return GetUserDownloadsDirectorySafe(result);
}

}  // namespace installer
