/*
 * Finds the directories an install lives in by combining a level's base directories with the
 * install sub-directory and "Application". Each base directory comes from the path service when
 * that names an existing directory. Otherwise, for four path keys, it comes from an environment
 * variable checked to be absolute, free of ".." and existing.
 * internal::GetVersionBaseDirectoryKeys sets which base directories a level searches and in what
 * order; FindVersionDirectory and IsOwnInstallDirectory walk that list, while
 * GetDefaultInstallDirectory uses a single base.
 */
#include "installer/util/install_directories.h"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/base_paths.h"
#include "base/check.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "installer/util/install_details.h"
#include "installer/util/installed_files.h"
#include "installer/util/internal/install_directories_internal.h"

namespace installer {

namespace {

// Environment variables consulted when the path service gives no existing directory,
// sorted by key.
constexpr struct {
  int key;
  const wchar_t* variable;
} kPathKeyEnvironmentFallbacks[] = {
    {base::PROGRAM_FILES_DIR, L"PROGRAMFILES"},
    {base::PROGRAM_FILES_X86_DIR, L"PROGRAMFILES(X86)"},
    {base::PROGRAM_FILES_NATIVE_DIR, L"ProgramW6432"},
    {base::LOCAL_APP_DATA_DIR, L"LOCALAPPDATA"},
};

base::FilePath GetDirectoryFromEnvironment(int key) {
  const auto* end = std::end(kPathKeyEnvironmentFallbacks);
  // lower_bound is a binary search, so it finds an entry only while the table stays sorted by key;
  // an absent key yields an empty path.
  const auto* entry = std::lower_bound(std::begin(kPathKeyEnvironmentFallbacks), end, key,
                                       [](const auto& e, int k) { return e.key < k; });
  if (entry == end || entry->key != key)
    return base::FilePath();

  wchar_t buffer[MAX_PATH];
  // GetEnvironmentVariableW returns 0 when the variable is unset or empty, and a size of MAX_PATH
  // or more when the value plus terminator does not fit, so both cases give an empty path instead
  // of truncated text.
  DWORD length = ::GetEnvironmentVariableW(entry->variable, buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return base::FilePath();

  base::FilePath path(std::wstring_view(buffer, length));
  if (!path.IsAbsolute() || path.ReferencesParent() || !base::DirectoryExists(path))
    return base::FilePath();
  return path;
}

base::FilePath InstallDirectoryUnder(const base::FilePath& base_dir) {
  return base_dir.Append(GetInstallSubDirectory()).Append(kInstallBinaryDir);
}

}  // namespace

namespace internal {

std::vector<int> GetVersionBaseDirectoryKeys(bool system_level,
                                             base::ProcessorArchitecture architecture) {
  // Per-user installs search local application data only. System level searches program files, and
  // on non-x86 machines the 32-bit program files after it.
  if (!system_level)
    return {base::LOCAL_APP_DATA_DIR};
  if (architecture == base::ProcessorArchitecture::kX86)
    return {base::PROGRAM_FILES_DIR};
  return {base::PROGRAM_FILES_DIR, base::PROGRAM_FILES_X86_DIR};
}

}  // namespace internal

base::FilePath GetExistingDirectoryForKey(int key) {
  base::FilePath path;
  if (base::PathService::Get(key, &path) && !path.empty() && base::DirectoryExists(path))
    return path;
  return GetDirectoryFromEnvironment(key);
}

base::FilePath GetDefaultInstallDirectory(bool system_level) {
  // Only the first base key is used, so a system-level default never lands under the 32-bit
  // program files.
  base::FilePath base_dir =
      GetExistingDirectoryForKey(system_level ? base::PROGRAM_FILES_DIR : base::LOCAL_APP_DATA_DIR);
  // Without a program-files or local application-data directory there is nowhere to install.
  CHECK(!base_dir.empty());
  return InstallDirectoryUnder(base_dir);
}

base::FilePath FindVersionDirectory(bool system_level, const base::Version& version) {
  CHECK(version.IsValid());
  const std::wstring version_text = base::FilePath::FromUTF8Unsafe(version.GetString()).value();
  for (int key :
       internal::GetVersionBaseDirectoryKeys(system_level, base::GetProcessorArchitecture())) {
    base::FilePath base_dir = GetExistingDirectoryForKey(key);
    if (base_dir.empty())
      continue;
    base::FilePath candidate = InstallDirectoryUnder(base_dir).Append(version_text);
    // A folder merely named like the version is not one setup installed.
    if (IsInstalledVersionDirectory(candidate))
      return candidate;
  }
  return base::FilePath();
}

bool IsOwnInstallDirectory(bool system_level, const base::FilePath& dir) {
  // Trailing separators are stripped on both sides so "...\Application\" matches
  // "...\Application"; an empty input matches nothing.
  const std::wstring wanted = dir.StripTrailingSeparators().value();
  if (wanted.empty())
    return false;
  for (int key :
       internal::GetVersionBaseDirectoryKeys(system_level, base::GetProcessorArchitecture())) {
    const base::FilePath base_dir = GetExistingDirectoryForKey(key);
    if (!base_dir.empty() &&
        base::FilePath::CompareEqualIgnoreCase(
            InstallDirectoryUnder(base_dir).StripTrailingSeparators().value(), wanted)) {
      return true;
    }
  }
  return false;
}

}  // namespace installer
