#include "installer/util/delete_old_versions.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file_version_info.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/version.h"
#include "installer/util/file_conductor.h"
#include "installer/util/file_removal.h"
#include "installer/util/installed_files.h"
#include "installer/util/installer_constants.h"

namespace installer {

namespace {

// Names compare by their UTF-16 code units, exactly (std::wstring's own order).
using DirectorySet = std::set<std::wstring>;
using ExecutableMap = std::map<std::wstring, std::vector<base::FilePath>>;

// The file version of `path`'s version resource, as a directory name; empty without one.
std::wstring GetVersionDirName(const base::FilePath& path) {
  std::unique_ptr<base::FileVersionInfo> info =
      base::FileVersionInfo::CreateFileVersionInfoForFile(path);
  return info ? info->FileVersion() : std::wstring();
}

// The version directory name of the browser executable `name` in `install_dir`, or none when
// the executable is there but its version cannot be read: the version it runs is unknown.
// An absent executable names no version (an empty name).
std::optional<std::wstring> GetBrowserVersionDirName(const base::FilePath& install_dir,
                                                     const wchar_t* name) {
  const base::FilePath path = install_dir.Append(name);
  std::wstring dir_name = GetVersionDirName(path);
  if (dir_name.empty() && base::PathExists(path))
    return std::nullopt;
  return dir_name;
}

// The failures of one attempt: whether there were any, and whether any of them was a refusal
// that a later attempt may not meet (a file in use) rather than one it meets for certain.
class Failures {
 public:
  // Notes a failure whose Windows error is `error`.
  void Add(DWORD error) {
    failed_ = true;
    if (!IsLastingError(error))
      passing_ = true;
  }
  OldVersionsDeletion Result() const {
    if (!failed_)
      return OldVersionsDeletion::kDone;
    return passing_ ? OldVersionsDeletion::kLeftForNow : OldVersionsDeletion::kLeftForGood;
  }

 private:
  bool failed_ = false;
  bool passing_ = false;
};

// Refuses a directory that could reach beyond itself: relative, with "..", or with
// wildcards that the enumeration would expand.
bool IsAcceptableInstallDir(const base::FilePath& install_dir) {
  const std::wstring& text = install_dir.value();
  return !text.empty() && install_dir.IsAbsolute() && !install_dir.ReferencesParent() &&
         text.find_first_of(L"*?") == std::wstring::npos;
}

// Deletes one version directory and its old executables, but only when every file of the
// version can be locked: a running browser holds its libraries and data files open, and a
// version must never be left half deleted under it. A locked file can still be marked for
// deletion and goes when its lock is released.
// True when the whole version went; each failure is added to `failures`.
bool DeleteVersion(const base::FilePath& version_dir,
                   const std::vector<base::FilePath>& old_executables,
                   const std::optional<OwnedPath>& install_dir, Failures* failures) {
  const std::optional<OwnedPath> version = ProveInstalledVersionFolder(version_dir);
  if (!version) {
    // Not setup's: no later attempt changes that.
    LOG(WARNING) << "Leaving " << version_dir << ": it holds no installed version of Brelto.";
    failures->Add(ERROR_INVALID_PARAMETER);
    return false;
  }
  constexpr uint32_t kLockFlags = base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ |
                                  base::File::FLAG_EXCLUSIVE_READ |
                                  base::File::FLAG_EXCLUSIVE_WRITE | base::File::FLAG_SHARE_DELETE;
  std::vector<std::pair<base::FilePath, base::File>> locks;
  auto lock = [&](const base::FilePath& path) {
    base::File file(path, kLockFlags);
    if (!file.IsValid()) {
      failures->Add(::GetLastError());
      LOG(WARNING) << "Failed to delete old version " << version_dir << " because " << path
                   << " is in use.";
      return false;
    }
    locks.emplace_back(path, std::move(file));
    return true;
  };

  base::FileEnumerator files(version_dir, true, base::FileEnumerator::FILES);
  for (base::FilePath path = files.Next(); !path.empty(); path = files.Next()) {
    if (!lock(path))
      return false;
  }
  for (const base::FilePath& path : old_executables) {
    if (!lock(path))
      return false;
  }

  bool success = true;
  for (const auto& [path, file] : locks) {
    std::optional<OwnedPath> owned = ProveEntryOf(*version, path);
    if (!owned && install_dir)
      owned = ProveEntryOf(*install_dir, path);
    if (!owned || !RemoveEntry(*owned)) {
      failures->Add(owned ? ::GetLastError() : ERROR_INVALID_PARAMETER);
      PLOG(ERROR) << "Failed to delete locked file " << path;
      success = false;
    }
  }
  locks.clear();

  if (!RemoveTree(*version)) {
    failures->Add(::GetLastError());
    PLOG(ERROR) << "Failed to delete version directory " << version_dir;
    success = false;
  }
  return success;
}

}  // namespace

OldVersionsDeletion TryDeleteOldVersions(const base::FilePath& install_dir) {
  if (!IsAcceptableInstallDir(install_dir)) {
    LOG(ERROR) << "Refusing to delete old versions under " << install_dir;
    return OldVersionsDeletion::kLeftForGood;
  }

  const std::optional<std::wstring> new_version =
      GetBrowserVersionDirName(install_dir, kNewBrowserExe);
  const std::optional<std::wstring> current_version =
      GetBrowserVersionDirName(install_dir, kBrowserExe);
  const std::wstring new_dir_name = new_version.value_or(std::wstring());
  const std::wstring current_dir_name = current_version.value_or(std::wstring());

  DirectorySet old_dirs;
  DirectorySet all_dirs;
  base::FileEnumerator dirs(install_dir, false, base::FileEnumerator::DIRECTORIES);
  for (base::FilePath path = dirs.Next(); !path.empty(); path = dirs.Next()) {
    const base::FilePath name = path.BaseName();
    all_dirs.insert(name.value());
    base::Version version(name.AsUTF8Unsafe());
    if (!version.IsValid() || version.components().size() != 4 || name.value() == new_dir_name ||
        name.value() == current_dir_name) {
      continue;
    }
    // A name that parses as a version says nothing of who made the folder: only a plain
    // folder holding setup's own executable is a version this program installed (a linked
    // folder leads outside the install and is never one).
    if (!IsInstalledVersionDirectory(path)) {
      LOG(WARNING) << "Leaving " << path << ": it holds no installed version of Brelto.";
      continue;
    }
    old_dirs.insert(name.value());
  }

  // A version text that names none of the directories here ("1, 0, 0, 0", or a version
  // whose directory is missing) says as little as no text: the executable runs from one of
  // the directories that would otherwise all look old.
  auto names_no_directory = [&all_dirs](const std::wstring& dir_name) {
    return !dir_name.empty() && all_dirs.count(dir_name) == 0;
  };
  if (!old_dirs.empty() &&
      (!new_version || !current_version || (new_dir_name.empty() && current_dir_name.empty()) ||
       names_no_directory(new_dir_name) || names_no_directory(current_dir_name))) {
    // A browser executable whose version cannot be read may run from any version directory,
    // and without a version from either executable every version directory would look old,
    // the one in use included.
    LOG(WARNING) << "No version known for the browser executables under " << install_dir
                 << "; keeping every version directory.";
    return OldVersionsDeletion::kLeftForNow;
  }

  // The old executables lie beside the versions: setup's only in a directory holding the
  // browser.
  std::optional<OwnedPath> owned_install_dir =
      ProveBrowserInstallDirectory(install_dir, current_dir_name);
  if (!owned_install_dir)
    owned_install_dir = ProveBrowserInstallDirectory(install_dir, new_dir_name);

  ExecutableMap old_executables;
  base::FileEnumerator exes(install_dir, false, base::FileEnumerator::FILES, kOldBrowserExePattern);
  for (base::FilePath path = exes.Next(); !path.empty(); path = exes.Next())
    old_executables[GetVersionDirName(path)].push_back(path);

  Failures failures;

  for (const std::wstring& name : old_dirs) {
    if (old_executables.count(name))
      continue;
    const base::FilePath dir = install_dir.Append(name);
    LOG(WARNING) << "Attempting to delete stray directory " << dir;
    // A stray directory may still be in use as much as any other version.
    if (!DeleteVersion(dir, {}, owned_install_dir, &failures))
      LOG(ERROR) << "Failed to delete stray directory " << dir;
  }

  for (const auto& [name, paths] : old_executables) {
    if (old_dirs.count(name))
      continue;
    for (const base::FilePath& path : paths) {
      LOG(WARNING) << "Attempting to delete stray executable " << path;
      const std::optional<OwnedPath> owned =
          owned_install_dir ? ProveEntryOf(*owned_install_dir, path) : std::nullopt;
      if (!owned || !RemoveEntry(*owned)) {
        failures.Add(owned ? ::GetLastError() : ERROR_INVALID_PARAMETER);
        PLOG(ERROR) << "Failed to delete stray executable " << path;
      }
    }
  }

  for (const std::wstring& name : old_dirs) {
    auto it = old_executables.find(name);
    if (it == old_executables.end())
      continue;
    DeleteVersion(install_dir.Append(name), it->second, owned_install_dir, &failures);
  }
  return failures.Result();
}

bool DeleteOldVersions(const base::FilePath& install_dir) {
  return TryDeleteOldVersions(install_dir) == OldVersionsDeletion::kDone;
}

}  // namespace installer
