#include "installer/util/installed_files.h"

#include <windows.h>

#include "installer/util/installer_constants.h"

namespace installer {

namespace {

// A file (not a folder) at `path`; devices and missing paths are neither.
bool IsFile(const base::FilePath& path) {
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

}  // namespace

bool IsInstalledVersionDirectory(const base::FilePath& version_dir) {
  return !version_dir.empty() && IsFile(version_dir.Append(kInstallerDir).Append(kSetupExe));
}

bool HoldsBrowserInstall(const base::FilePath& dir, const std::wstring& version_dir_name) {
  if (dir.empty())
    return false;
  if (IsFile(dir.Append(kBrowserExe)))
    return true;
  // Only a single plain name is a version folder of `dir`.
  return !version_dir_name.empty() &&
         version_dir_name.find_first_of(L"\\/:*?") == std::wstring::npos &&
         version_dir_name != L"." && version_dir_name != L".." &&
         IsInstalledVersionDirectory(dir.Append(version_dir_name));
}

}  // namespace installer
