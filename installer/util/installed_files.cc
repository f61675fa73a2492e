#include "installer/util/installed_files.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/file_version_info.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/strings/string_util.h"
#include "installer/util/install_directories.h"
#include "installer/util/installer_constants.h"

namespace installer {

namespace {

// The maker named by the version resource of every executable this product ships.
constexpr wchar_t kProductCompanyName[] = L"Vorelund";
// The record a run writes into the working folder it made.
constexpr wchar_t kWorkingFolderRecord[] = L"setup_working_folder";
constexpr char kWorkingFolderRecordHeader[] = "Brelto setup working folder\n";
// The record a run writes into a folder it kept aside.
constexpr wchar_t kKeptAsideRecord[] = L"setup_kept_aside";
constexpr char kKeptAsideRecordHeader[] = "Brelto setup kept-aside folder\n";
// A record is a header and two paths; anything longer is not one.
constexpr size_t kMaxWorkingFolderRecordBytes = 4096;

DWORD Attributes(const base::FilePath& path) {
  return ::GetFileAttributesW(path.value().c_str());
}

// A file (no folder, device or reparse point) at `path`.
bool IsPlainFile(const base::FilePath& path) {
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes &
           (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT));
}

// A directory that is no reparse point at `path`.
bool IsPlainDirectory(const base::FilePath& path) {
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A record headed `header` naming `folder` and `target_path`; paths compare ignoring case, as
// the file system does, so the record holds them upper-cased.
std::string FolderRecord(const char* header, const base::FilePath& folder,
                         const base::FilePath& target_path) {
  auto line = [](const base::FilePath& path) {
    std::wstring text = path.StripTrailingSeparators().value();
    if (!text.empty())
      ::CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return base::FilePath(text).AsUTF8Unsafe() + "\n";
  };
  return header + line(folder) + line(target_path);
}

std::string WorkingFolderRecord(const base::FilePath& folder, const base::FilePath& target_path) {
  return FolderRecord(kWorkingFolderRecordHeader, folder, target_path);
}

std::string KeptAsideRecord(const base::FilePath& folder, const base::FilePath& target_path) {
  return FolderRecord(kKeptAsideRecordHeader, folder, target_path);
}

// Whether `folder` is a plain directory holding the file `record_name` with exactly
// `expected` in it.
bool HoldsRecord(const base::FilePath& folder, const wchar_t* record_name,
                 const std::string& expected) {
  if (folder.empty() || !IsPlainDirectory(folder))
    return false;
  const base::FilePath record = folder.Append(record_name);
  std::string contents;
  return IsPlainFile(record) &&
         base::ReadFileToStringWithMaxSize(record, &contents, kMaxWorkingFolderRecordBytes) &&
         contents == expected;
}

base::FilePath TempFolderBeside(const base::FilePath& target_path) {
  return target_path.DirName().Append(kTempDir);
}

}  // namespace

bool IsProductExecutable(const base::FilePath& path) {
  if (path.empty() || !IsPlainFile(path))
    return false;
  std::unique_ptr<base::FileVersionInfo> info =
      base::FileVersionInfo::CreateFileVersionInfoForFile(path);
  return info && info->CompanyName() == kProductCompanyName;
}

bool IsInstalledVersionDirectory(const base::FilePath& version_dir) {
  if (version_dir.empty() || !IsPlainDirectory(version_dir))
    return false;
  const base::FilePath installer_dir = version_dir.Append(kInstallerDir);
  return IsPlainDirectory(installer_dir) && IsProductExecutable(installer_dir.Append(kSetupExe));
}

bool HoldsBrowserInstall(const base::FilePath& dir, const std::wstring& version_dir_name) {
  if (dir.empty() || !IsPlainDirectory(dir))
    return false;
  if (IsProductExecutable(dir.Append(kBrowserExe)))
    return true;
  // Only a single plain name is a version folder of `dir`.
  return !version_dir_name.empty() &&
         version_dir_name.find_first_of(L"\\/:*?") == std::wstring::npos &&
         version_dir_name != L"." && version_dir_name != L".." &&
         IsInstalledVersionDirectory(dir.Append(version_dir_name));
}

bool MarkWorkingFolder(const base::FilePath& folder, const base::FilePath& target_path) {
  return IsPlainDirectory(folder) &&
         base::WriteFileFromView(folder.Append(kWorkingFolderRecord),
                                 WorkingFolderRecord(folder, target_path));
}

bool IsWorkingFolderOf(const base::FilePath& folder, const base::FilePath& target_path) {
  return !target_path.empty() &&
         HoldsRecord(folder, kWorkingFolderRecord, WorkingFolderRecord(folder, target_path));
}

bool IsOwnTempFolder(const base::FilePath& target_path) {
  if (target_path.empty())
    return false;
  return IsOwnInstallDirectory(/*system_level=*/false, target_path) ||
         IsOwnInstallDirectory(/*system_level=*/true, target_path) ||
         IsWorkingFolderOf(TempFolderBeside(target_path), target_path);
}

std::vector<base::FilePath> FindOwnWorkingFolders(const base::FilePath& target_path) {
  std::vector<base::FilePath> folders;
  const base::FilePath temp = TempFolderBeside(target_path);
  if (target_path.empty() || !IsPlainDirectory(temp))
    return folders;
  if (IsOwnTempFolder(target_path)) {
    folders.push_back(temp);
    return folders;
  }
  base::FileEnumerator entries(temp, /*recursive=*/false, base::FileEnumerator::DIRECTORIES);
  for (base::FilePath entry = entries.Next(); !entry.empty(); entry = entries.Next()) {
    if (IsWorkingFolderOf(entry, target_path))
      folders.push_back(entry);
  }
  return folders;
}

bool MarkKeptAsideFolder(const base::FilePath& folder, const base::FilePath& target_path) {
  return !target_path.empty() && IsPlainDirectory(folder) &&
         base::WriteFileFromView(folder.Append(kKeptAsideRecord),
                                 KeptAsideRecord(folder, target_path));
}

std::vector<base::FilePath> FindOwnKeptAsideFolders(const base::FilePath& target_path) {
  std::vector<std::pair<base::Time, base::FilePath>> found;
  if (target_path.empty())
    return {};
  const std::wstring pattern = std::wstring(kTempDir) + kKeptAsideInfix + L"*";
  base::FileEnumerator entries(target_path.DirName(), /*recursive=*/false,
                               base::FileEnumerator::DIRECTORIES, pattern);
  for (base::FilePath entry = entries.Next(); !entry.empty(); entry = entries.Next()) {
    if (!HoldsRecord(entry, kKeptAsideRecord, KeptAsideRecord(entry, target_path)))
      continue;
    base::FileInfo info;
    base::GetFileInfo(entry.Append(kKeptAsideRecord), &info);
    found.emplace_back(info.last_modified, entry);
  }
  std::sort(found.begin(), found.end());
  std::vector<base::FilePath> folders;
  for (auto& [time, folder] : found)
    folders.push_back(std::move(folder));
  return folders;
}

}  // namespace installer
