/*
 * Answers SOURCE_ROOT_DIR from an environment variable, and the general path keys by deriving them
 * from other keys through PathService, so a single lookup may recurse into several. Each provider
 * returns false so that the service can try another provider, and it writes *result only on
 * success.
 */
#include "base/base_paths.h"

#include "base/environment.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

bool GetSourceRootPathProvider(int key, FilePath* result) {
  if (key != SOURCE_ROOT_DIR)
    return false;
  std::optional<std::string> value = Environment::Create()->GetVar(kSourceRootEnvVar);
  if (!value)
    return false;
  FilePath root(UTF8ToWide(*value));
  // A relative value is joined to the executable's directory; if that lookup fails, the relative
  // path is checked as it stands.
  if (!root.IsAbsolute()) {
    FilePath exe_dir;
    if (PathService::Get(EXE_DIR, &exe_dir))
      root = exe_dir.Append(root);
  }
  if (!DirectoryExists(root))
    return false;
  *result = root;
  return true;
}

bool PathProviderBase(int key, FilePath* result) {
  FilePath path;
  switch (key) {
    case EXE_DIR:
      if (!PathService::Get(EXE_FILE, &path))
        return false;
      *result = path.DirName();
      return true;
    case MODULE_DIR:
    case MODULE_DIR_ALIAS:
    case OUTPUT_ROOT_DIR:
      if (!PathService::Get(MODULE_FILE, &path))
        return false;
      *result = path.DirName();
      return true;
    case TEMP_DIR:
      if (!GetTempDirectory(&path))
        return false;
      *result = path;
      return true;
    case HOME_DIR:
      *result = GetHomeDirectory();
      return true;
    case GENERATED_FILES_DIR:
      // Built from OUTPUT_ROOT_DIR, which in turn resolves through MODULE_FILE.
      if (!PathService::Get(OUTPUT_ROOT_DIR, &path))
        return false;
      *result = path.Append(L"gen");
      return true;
    case TEST_DATA_DIR:
      if (!PathService::Get(SOURCE_ROOT_DIR, &path))
        return false;
      path = path.Append(L"base").Append(L"test").Append(L"data");
      // Unlike the generated-files path, the test data path must exist, or the key fails.
      if (!PathExists(path))
        return false;
      *result = path;
      return true;
    default:
      return false;
  }
}

}  // namespace base
