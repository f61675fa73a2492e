/*
 * Proves that a path belongs to this product before the installer acts on it, and hands the proof
 * out as an `OwnedPath` of some `Kind`, marked whole or partial. Checks reject reparse points,
 * require product executables to carry the product's company name in their version resource, and
 * compare record files exactly. Root proofs come from paths (install, version, data and shortcut
 * folders) or from creating new files and folders; derived proofs (`ProveEntryOf`,
 * `ProveRunningInstallerFolder`, `ProveInstallerFolderEntry`, `ProveEmptiedParent`) take an
 * earlier proof, so callers chain from a root. Working and kept-aside folders are marked by
 * writing a record naming the folder and its target, and are recognised only when that record
 * reads back byte for byte. Every proof made here comes from `OwnershipProofs::Make`.
 */
#include "installer/util/installed_files.h"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "base/base_paths.h"
#include "base/file_version_info.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/free_numbered_name.h"
#include "base/path_service.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/install_directories.h"
#include "installer/util/installer_constants.h"
#include "installer/util/paths/brelto_paths.h"
#include "installer/util/paths/path_inside.h"

namespace installer {

namespace {

// The maker named by the version resource of every executable this product ships.
constexpr wchar_t kProductCompanyName[] = L"Vorelund";
// The record a run writes into the working folder it made.
constexpr wchar_t kWorkingFolderRecord[] = L"setup_working_folder";
// First line of a working-folder record; the kept-aside header differs, so one kind of record
// never matches as the other.
constexpr char kWorkingFolderRecordHeader[] = "Brelto setup working folder\n";
// The undo journal of an install, in the "Temp" beside its target.
constexpr wchar_t kInstallJournalName[] = L"setup_journal";
// The last line of the record of a run that made the "Temp" its folder lies in.
constexpr char kMadeTempLine[] = "made Temp\n";
// The record a run writes into a folder it kept aside.
constexpr wchar_t kKeptAsideRecord[] = L"setup_kept_aside";
// Differs from the working-folder header, so `HoldsRecord` never takes one record for the other.
constexpr char kKeptAsideRecordHeader[] = "Brelto setup kept-aside folder\n";
// A record is a header, two paths and at most that line; anything longer is not one.
constexpr size_t kMaxWorkingFolderRecordBytes = 4096;

// Returns `INVALID_FILE_ATTRIBUTES` for a missing or unreadable path; every caller tests for that
// first.
DWORD Attributes(const base::FilePath& path) {
  return ::GetFileAttributesW(path.value().c_str());
}

// A file (no folder, device or reparse point) at `path`.
bool IsPlainFile(const base::FilePath& path) {
  // Excluding reparse points means a link or junction is never treated as the file it points to.
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes &
           (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT));
}

// A directory that is no reparse point at `path`.
bool IsPlainDirectory(const base::FilePath& path) {
  // A junction to a directory fails this test, so nothing reached through a link is treated as
  // owned.
  const DWORD attributes = Attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A record headed `header` naming `folder` and `target_path`; paths compare ignoring case, as
// the file system does, so the record holds them upper-cased.
std::string FolderRecord(const char* header, const base::FilePath& folder,
                         const base::FilePath& target_path) {
  // Strips trailing separators and upper-cases the path in place, so `c:\x\temp\` and `C:\X\TEMP`
  // both give the line "C:\X\TEMP\n". An empty path is skipped because there is nothing to
  // convert.
  auto line = [](const base::FilePath& path) {
    std::wstring text = path.StripTrailingSeparators().value();
    if (!text.empty())
      ::CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return base::FilePath(text).AsUTF8Unsafe() + "\n";
  };
  // The record names its own folder, so a record copied or moved into another folder stops
  // matching.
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
  // A missing folder or a link to one holds no record.
  if (folder.empty() || !IsPlainDirectory(folder))
    return false;
  const base::FilePath record = folder.Append(record_name);
  std::string contents;
  // A file longer than the cap fails the read and so is never a record.
  return IsPlainFile(record) &&
         base::ReadFileToStringWithMaxSize(record, &contents, kMaxWorkingFolderRecordBytes) &&
         contents == expected;
}

// For example, a target `C:\P\App` gives the `kTempDir` folder inside `C:\P`.
base::FilePath TempFolderBeside(const base::FilePath& target_path) {
  return target_path.DirName().Append(kTempDir);
}

// What the record in `folder` says for `target_path`: nothing when it is none of a run for
// it; else whether that run made the "Temp" the folder lies in.
std::optional<bool> ReadWorkingFolderRecord(const base::FilePath& folder,
                                            const base::FilePath& target_path) {
  // An empty target would make every folder's record compare against a meaningless expected text,
  // so it is rejected up front.
  if (folder.empty() || target_path.empty() || !IsPlainDirectory(folder))
    return std::nullopt;
  const base::FilePath record = folder.Append(kWorkingFolderRecord);
  std::string contents;
  if (!IsPlainFile(record) ||
      !base::ReadFileToStringWithMaxSize(record, &contents, kMaxWorkingFolderRecordBytes)) {
    return std::nullopt;
  }
  // The expected text is rebuilt from the two paths. An exact match means the run did not make the
  // Temp folder; a match plus the made-Temp line means it did. Anything else, including other
  // targets or trailing bytes, is no record.
  const std::string expected = WorkingFolderRecord(folder, target_path);
  if (contents == expected)
    return false;
  if (contents == expected + kMadeTempLine)
    return true;
  return std::nullopt;
}

// Compares ignoring letter case and trailing separators, so `C:\a\` equals `c:\A`.
bool SamePath(const base::FilePath& a, const base::FilePath& b) {
  return base::FilePath::CompareEqualIgnoreCase(a.StripTrailingSeparators().value(),
                                                b.StripTrailingSeparators().value());
}

// Looks only at the last component of the path.
bool IsNamed(const base::FilePath& path, const wchar_t* name) {
  return base::FilePath::CompareEqualIgnoreCase(path.BaseName().value(), name);
}

// A single plain name of a folder (no separator, wildcard, drive or dots of its own).
bool IsSingleName(const std::wstring& name) {
  // Rejects separators, drive colons, wildcards, "." and "..", so appending the name reaches
  // exactly one child folder.
  return !name.empty() && name.find_first_of(L"\\/:*?") == std::wstring::npos && name != L"." &&
         name != L"..";
}

}  // namespace

// Roots fail the last test because the parent of `C:\` is `C:\` itself; `C:\a` passes. Wildcards,
// "..", and "." components are refused, so the path names exactly one place.
bool IsPlainAbsolutePath(const base::FilePath& path) {
  if (path.empty() || !path.IsAbsolute() || path.ReferencesParent() ||
      path.value().find_first_of(L"*?") != std::wstring::npos) {
    return false;
  }
  for (const std::wstring& component : path.GetComponents()) {
    if (component == L".")
      return false;
  }
  return path.DirName() != path;
}

// The one maker of proofs.
class OwnershipProofs {
 public:
  // `whole` defaults to false and `made_from` to empty.
  static OwnedPath Make(OwnedPath::Kind kind, const base::FilePath& path, bool whole = false,
                        const base::FilePath& made_from = base::FilePath()) {
    return OwnedPath(kind, path, whole, made_from);
  }
};

namespace {
using Kind = OwnedPath::Kind;
}  // namespace

// The company name must equal the product's exactly, in letter case too. A file without version
// information gives no info and fails.
bool IsProductExecutable(const base::FilePath& path) {
  if (path.empty() || !IsPlainFile(path))
    return false;
  std::unique_ptr<base::FileVersionInfo> info =
      base::FileVersionInfo::CreateFileVersionInfoForFile(path);
  return info && info->CompanyName() == kProductCompanyName;
}

// A version folder counts as installed only if its `kInstallerDir` is a plain directory holding a
// product-signed setup.
bool IsInstalledVersionDirectory(const base::FilePath& version_dir) {
  if (version_dir.empty() || !IsPlainDirectory(version_dir))
    return false;
  const base::FilePath installer_dir = version_dir.Append(kInstallerDir);
  return IsPlainDirectory(installer_dir) && IsProductExecutable(installer_dir.Append(kSetupExe));
}

// Either the browser executable sits directly in `dir`, or `dir`'s child named `version_dir_name`
// is an installed version.
bool HoldsBrowserInstall(const base::FilePath& dir, const std::wstring& version_dir_name) {
  if (dir.empty() || !IsPlainDirectory(dir))
    return false;
  if (IsProductExecutable(dir.Append(kBrowserExe)))
    return true;
  // Only a single plain name is a version folder of `dir`.
  return IsSingleName(version_dir_name) &&
         IsInstalledVersionDirectory(dir.Append(version_dir_name));
}

// Writes nothing when `folder` is not a plain directory; an existing record is overwritten with
// the new text.
bool MarkWorkingFolder(const base::FilePath& folder, const base::FilePath& target_path,
                       bool made_temp) {
  std::string record = WorkingFolderRecord(folder, target_path);
  if (made_temp)
    record += kMadeTempLine;
  return IsPlainDirectory(folder) &&
         base::WriteFileFromView(folder.Append(kWorkingFolderRecord), record);
}

bool IsWorkingFolderOf(const base::FilePath& folder, const base::FilePath& target_path) {
  return ReadWorkingFolderRecord(folder, target_path).has_value();
}

// Checks whether `target_path` is an install directory of the program's own at either level; only
// then is the Temp folder beside it treated as the product's whole.
bool IsOwnTempFolder(const base::FilePath& target_path) {
  if (target_path.empty())
    return false;
  return IsOwnInstallDirectory(/*system_level=*/false, target_path) ||
         IsOwnInstallDirectory(/*system_level=*/true, target_path);
}

std::vector<OwnedPath> FindOwnWorkingFolders(const base::FilePath& target_path) {
  std::vector<OwnedPath> folders;
  const base::FilePath temp = TempFolderBeside(target_path);
  if (target_path.empty() || !IsPlainDirectory(temp))
    return folders;
  // When the Temp folder is the product's, it becomes one whole working folder and its children
  // are not looked at.
  if (IsOwnTempFolder(target_path)) {
    folders.push_back(OwnershipProofs::Make(Kind::kWorkingFolder, temp, /*whole=*/true));
    return folders;
  }
  base::FileEnumerator entries(temp, /*recursive=*/false, base::FileEnumerator::DIRECTORIES);
  for (base::FilePath entry = entries.Next(); !entry.empty(); entry = entries.Next()) {
    // Only subfolders whose record names them and this target are returned. `made_from` is set to
    // the Temp folder when the record says the run made it.
    const std::optional<bool> made_temp = ReadWorkingFolderRecord(entry, target_path);
    if (made_temp.has_value()) {
      folders.push_back(OwnershipProofs::Make(Kind::kWorkingFolder, entry, /*whole=*/true,
                                              *made_temp ? temp : base::FilePath()));
    }
  }
  return folders;
}

std::optional<OwnedPath> ProveInstalledVersionFolder(const base::FilePath& version_dir) {
  // Needs an absolute, non-root path that holds an installed version; the proof is whole.
  if (!IsPlainAbsolutePath(version_dir) || !IsInstalledVersionDirectory(version_dir))
    return std::nullopt;
  return OwnershipProofs::Make(Kind::kInstalledVersionFolder, version_dir, /*whole=*/true);
}

std::optional<OwnedPath> ProveInstallDirectory(const base::FilePath& dir, bool system_level,
                                               const std::wstring& version_dir_name) {
  if (!IsPlainAbsolutePath(dir))
    return std::nullopt;
  // The level's own directory is proved whole. Any other directory is proved partial only if it
  // holds the installed version, and `ProveEntryOf` then limits it to setup's layout entries.
  if (IsOwnInstallDirectory(system_level, dir))
    return OwnershipProofs::Make(Kind::kInstallDirectory, dir, /*whole=*/true);
  if (IsSingleName(version_dir_name) && IsInstalledVersionDirectory(dir.Append(version_dir_name)))
    return OwnershipProofs::Make(Kind::kInstallDirectory, dir, /*whole=*/false);
  return std::nullopt;
}

std::optional<OwnedPath> ProveBrowserInstallDirectory(const base::FilePath& dir,
                                                      const std::wstring& version_dir_name) {
  // Partial in every case, since the directory may be one the user chose and may hold other files.
  if (!IsPlainAbsolutePath(dir) || !HoldsBrowserInstall(dir, version_dir_name))
    return std::nullopt;
  return OwnershipProofs::Make(Kind::kInstallDirectory, dir, /*whole=*/false);
}

bool IsSetupLayoutEntry(const base::FilePath& entry) {
  const base::FilePath name = entry.BaseName();
  const DWORD attributes = Attributes(entry);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (IsNamed(name, kSetupMetricsDir))
      return !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    // The ASCII check comes first because only ASCII text is converted and parsed as a version.
    return base::IsStringAsciiWide(name.value()) &&
           base::Version(base::WideToASCII(name.value())).IsValid() &&
           IsInstalledVersionDirectory(entry);
  }
  for (const wchar_t* file : {kBrowserExe, kNewBrowserExe, kOldBrowserExe, kProxyExe, kNewProxyExe,
                              kOldProxyExe, kVisualElementsManifest}) {
    if (IsNamed(name, file))
      return true;
  }
  // The preferences file's name is taken from `GetInitialPreferencesPath` for the entry's own
  // folder.
  if (IsNamed(name, GetInitialPreferencesPath(entry.DirName(), false).BaseName().value().c_str()))
    return true;
  // Renamed executables that could not be deleted at once ("old_brelto*.exe").
  return base::StartsWithWide(name.value(), L"old_brelto", base::CompareCase::kInsensitiveAscii) &&
         base::EndsWithWide(name.value(), L".exe", base::CompareCase::kInsensitiveAscii);
}

// The entry must lie strictly inside the owner; the owner itself is refused. What else is needed
// depends on the owner's kind, and kinds not listed yield no proof.
std::optional<OwnedPath> ProveEntryOf(const OwnedPath& owner, const base::FilePath& entry) {
  const base::FilePath& dir = owner.path();
  if (entry.empty() || entry.ReferencesParent() ||
      entry.value().find_first_of(L"*?") != std::wstring::npos || !IsPathInside(dir, entry) ||
      SamePath(dir, entry)) {
    return std::nullopt;
  }
  switch (owner.kind()) {
    case Kind::kInstalledVersionFolder:
    case Kind::kWorkingFolder:
    case Kind::kProductData:
      break;
    case Kind::kInstallDirectory:
      // For a partial install directory, the entry's top-level component under `dir` must be a
      // setup layout entry, so user files beside the install stay out.
      if (!owner.whole() && !IsSetupLayoutEntry(TopLevelEntry(dir, entry)))
        return std::nullopt;
      break;
    case Kind::kRunEntry:
      // Only a directory this run made holds entries of its own.
      if (!IsPlainDirectory(dir))
        return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  return OwnershipProofs::Make(Kind::kEntry, entry, /*whole=*/true);
}

// The running setup's `Installer` folder is proved only when its version folder sits directly in
// the proved install directory and holds an installed version. The result is a partial proof of
// the `Installer` folder, which `ProveInstallerFolderEntry` accepts.
std::optional<OwnedPath> ProveRunningInstallerFolder(const OwnedPath& install_dir,
                                                     const base::FilePath& setup_exe,
                                                     const std::wstring& version_dir_name) {
  if (install_dir.kind() != Kind::kInstallDirectory)
    return std::nullopt;
  const base::FilePath installer_dir = setup_exe.DirName();
  const base::FilePath version_dir = installer_dir.DirName();
  const std::wstring name = version_dir.BaseName().value();
  // Elsewhere than in the level's own directory, only the installed version's folder is
  // setup's: a user's folder named like another version may hold a copy of setup too.
  const bool named_as_installed =
      install_dir.whole()
          ? (base::IsStringAsciiWide(name) && base::Version(base::WideToASCII(name)).IsValid())
          : base::FilePath::CompareEqualIgnoreCase(name, version_dir_name);
  if (!IsNamed(installer_dir, kInstallerDir) ||
      !SamePath(version_dir.DirName(), install_dir.path()) || !IsSingleName(name) ||
      !named_as_installed || !IsInstalledVersionDirectory(version_dir)) {
    return std::nullopt;
  }
  return OwnershipProofs::Make(Kind::kInstalledVersionFolder, installer_dir, /*whole=*/false);
}

std::optional<OwnedPath> ProveInstallerFolderEntry(const OwnedPath& installer_folder,
                                                   const base::FilePath& entry) {
  // The entry must sit directly in the proved folder, and that folder must be named
  // `kInstallerDir`.
  if (installer_folder.kind() != Kind::kInstalledVersionFolder ||
      !SamePath(entry.DirName(), installer_folder.path()) ||
      !IsNamed(installer_folder.path(), kInstallerDir)) {
    return std::nullopt;
  }
  // Known setup files count by name only if they are plain files; any other entry must be a
  // product executable.
  for (const wchar_t* name : {kSetupExe, kActiveSetupExe, kArchiveFile, kCompressedArchiveFile}) {
    if (IsNamed(entry, name) && IsPlainFile(entry))
      return OwnershipProofs::Make(Kind::kEntry, entry, /*whole=*/true);
  }
  if (IsProductExecutable(entry))
    return OwnershipProofs::Make(Kind::kEntry, entry, /*whole=*/true);
  return std::nullopt;
}

// Walks up from a whole install directory, product data or an earlier parent, one level per call.
// For example, `C:\P\V\App` gives `C:\P\V`, then `C:\P`; the next parent, `C:\`, fails
// `IsPlainAbsolutePath`, so the chain ends there.
std::optional<OwnedPath> ProveEmptiedParent(const OwnedPath& dir) {
  const bool eligible = (dir.kind() == Kind::kInstallDirectory && dir.whole()) ||
                        dir.kind() == Kind::kProductData || dir.kind() == Kind::kEmptyParent;
  const base::FilePath parent = dir.path().DirName();
  if (!eligible || parent == dir.path() || !IsPlainAbsolutePath(parent))
    return std::nullopt;
  return OwnershipProofs::Make(Kind::kEmptyParent, parent);
}

// The file is newly created with a unique name, so it is this run's.
std::optional<OwnedPath> CreateRunTemporaryFile(const base::FilePath& dir) {
  base::FilePath file;
  if (dir.empty() || !base::CreateTemporaryFileInDir(dir, &file))
    return std::nullopt;
  return OwnershipProofs::Make(Kind::kRunEntry, file, /*whole=*/true);
}

std::optional<OwnedPath> CreateRunFile(const base::FilePath& path, uint32_t flags,
                                       base::File* file) {
  // Strips every disposition that opens an existing file and forces `FLAG_CREATE_NEW`, so the open
  // fails if `path` exists and a proof names only a file this call created. On failure, `*file` is
  // left invalid.
  flags &= ~static_cast<uint32_t>(base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_OPEN_ALWAYS |
                                  base::File::FLAG_OPEN_EXISTING | base::File::FLAG_OPEN_TRUNCATED);
  *file = base::File(path, flags | base::File::FLAG_CREATE_NEW);
  if (!file->IsValid())
    return std::nullopt;
  return OwnershipProofs::Make(Kind::kRunEntry, path, /*whole=*/true);
}

// When `dir` is missing, the loop finds the topmost ancestor that was missing, so `made_from`
// records what this run created. For example, with only `C:\a` existing, `dir` `C:\a\b\c` gives
// top `C:\a\b`. `*exists` turns true after creation even if no proof is returned.
std::optional<OwnedPath> CreateRunDirectory(const base::FilePath& dir, bool* exists) {
  *exists = false;
  if (dir.empty())
    return std::nullopt;
  const bool was_there = base::PathExists(dir);
  base::FilePath top;
  if (!was_there) {
    base::FilePath candidate = dir;
    do {
      top = candidate;
      candidate = top.DirName();
    } while (candidate != top && !base::PathExists(candidate));
  }
  if (!base::CreateDirectoryTree(dir))
    return std::nullopt;
  *exists = true;
  if (!was_there) {
    return OwnershipProofs::Make(Kind::kRunEntry, dir, /*whole=*/true,
                                 SamePath(top, dir) ? base::FilePath() : top);
  }
  // Only the "Temp" beside one of the program's own install directories is setup's whole.
  if (IsNamed(dir, kTempDir) && IsPlainDirectory(dir)) {
    // The install binary folder is the Temp folder's sibling, so its ownership decides the Temp
    // folder's.
    if (IsOwnTempFolder(dir.DirName().Append(kInstallBinaryDir)))
      return OwnershipProofs::Make(Kind::kWorkingFolder, dir, /*whole=*/true);
  }
  return std::nullopt;
}

// Requires an absolute path without "..", without wildcards, and naming a plain file.
std::optional<OwnedPath> ProveHandedOverFile(const base::FilePath& path) {
  if (path.empty() || !path.IsAbsolute() || path.ReferencesParent() ||
      path.value().find_first_of(L"*?") != std::wstring::npos || !IsPlainFile(path)) {
    return std::nullopt;
  }
  return OwnershipProofs::Make(Kind::kHandedOver, path, /*whole=*/true);
}

// The journal is proved by its name and its place in the Temp folder beside the target; it need
// not exist yet.
std::optional<OwnedPath> ProveInstallJournal(const base::FilePath& target_path,
                                             const base::FilePath& journal) {
  if (target_path.empty() || !SamePath(journal.DirName(), TempFolderBeside(target_path)) ||
      !IsNamed(journal, kInstallJournalName)) {
    return std::nullopt;
  }
  return OwnershipProofs::Make(Kind::kRunEntry, journal, /*whole=*/true);
}

std::optional<OwnedPath> ProveProductDataFolder(const base::FilePath& dir) {
  if (!IsPlainAbsolutePath(dir))
    return std::nullopt;
  // The profile, an install's metrics folder, or the tracing service's state folder in the
  // system's temporary directory: nothing else is the product's data. The profile's path
  // needs the install's identity; without it there is no profile.
  base::FilePath user_data;
  base::FilePath system_temp;
  const std::wstring name = dir.BaseName().value();
  // For example, a folder in the system temporary directory starting "Vorelund" and ending
  // "Tracing" qualifies; any folder named as the metrics folder qualifies wherever it lies.
  const bool known =
      IsNamed(dir, kSetupMetricsDir) ||
      (base::PathService::Get(base::SYSTEM_TEMP_DIR, &system_temp) &&
       SamePath(dir.DirName(), system_temp) &&
       base::StartsWithWide(name, L"Vorelund", base::CompareCase::kInsensitiveAscii) &&
       base::EndsWithWide(name, L"Tracing", base::CompareCase::kInsensitiveAscii)) ||
      (GetInstallDetailsIfSet() && base::PathService::Get(DIR_USER_DATA, &user_data) &&
       SamePath(dir, user_data));
  if (!known)
    return std::nullopt;
  // A missing folder is accepted; a reparse point is not.
  const DWORD attributes = Attributes(dir);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return std::nullopt;
  return OwnershipProofs::Make(Kind::kProductData, dir, /*whole=*/true);
}

std::optional<OwnedPath> ProveShortcut(const base::FilePath& shortcut) {
  // Needs a `.lnk` suffix in any letter case on a plain file; the proof is partial.
  if (!IsPlainAbsolutePath(shortcut) ||
      !base::EndsWithWide(shortcut.value(), L".lnk", base::CompareCase::kInsensitiveAscii) ||
      !IsPlainFile(shortcut)) {
    return std::nullopt;
  }
  return OwnershipProofs::Make(Kind::kShortcut, shortcut);
}

std::optional<OwnedPath> ProveEmptiableFolder(const base::FilePath& dir) {
  if (!IsPlainAbsolutePath(dir))
    return std::nullopt;
  // A missing folder counts as removed; a link is never one.
  const DWORD attributes = Attributes(dir);
  if (attributes != INVALID_FILE_ATTRIBUTES && !IsPlainDirectory(dir))
    return std::nullopt;
  return OwnershipProofs::Make(Kind::kEmptyParent, dir);
}

std::optional<OwnedPath> ProveRunningExecutable(const base::FilePath& path) {
  wchar_t image[MAX_PATH];
  // The returned length equals `MAX_PATH` when the name was cut short, and such a name is refused
  // rather than compared.
  const DWORD size = ::GetModuleFileNameW(nullptr, image, MAX_PATH);
  if (size == 0 || size >= MAX_PATH || !IsPlainFile(path) ||
      !SamePath(base::MakeAbsoluteFilePath(path), base::FilePath(std::wstring(image, size)))) {
    return std::nullopt;
  }
  return OwnershipProofs::Make(Kind::kHandedOver, path, /*whole=*/true);
}

std::optional<OwnedPath> ProveShortcutFolder(const base::FilePath& folder) {
  // Only a directory that exists and is no link qualifies; the proof is partial, like other
  // `kEmptyParent` proofs.
  if (!IsPlainAbsolutePath(folder) || !IsPlainDirectory(folder))
    return std::nullopt;
  return OwnershipProofs::Make(Kind::kEmptyParent, folder);
}

bool MarkKeptAsideFolder(const base::FilePath& folder, const base::FilePath& target_path) {
  // Writes nothing for an empty target or when `folder` is not a plain directory.
  return !target_path.empty() && IsPlainDirectory(folder) &&
         base::WriteFileFromView(folder.Append(kKeptAsideRecord),
                                 KeptAsideRecord(folder, target_path));
}

std::optional<OwnedPath> CreateKeptAsideJournalFolder(const base::FilePath& target_path) {
  // The Temp folder beside the target must already be a plain directory.
  if (target_path.empty() || !IsPlainAbsolutePath(target_path))
    return std::nullopt;
  const base::FilePath temp = TempFolderBeside(target_path);
  if (!IsPlainDirectory(temp))
    return std::nullopt;
  const base::FilePath journal = temp.Append(kInstallJournalName);
  base::FilePath folder;
  // Only a folder made new here is this run's: one that exists is passed over.
  if (!base::TakeFreeNumberedName(
          journal, kKeptAsideInfix, 0, base::NumberedNamesToTry(journal, kKeptAsideInfix) - 1,
          [](const base::FilePath& name) {
            // `CreateDirectoryW` fails when the name exists, so an existing folder never becomes
            // this run's.
            return ::CreateDirectoryW(name.value().c_str(), nullptr) != FALSE;
          },
          &folder)) {
    return std::nullopt;
  }
  return OwnershipProofs::Make(Kind::kRunEntry, folder, /*whole=*/true);
}

// Looks for kept-aside folders in two places: beside the target (Temp-named) and inside its Temp
// folder (journal-named). Only folders whose kept-aside record names them and the target are kept.
// The results are returned oldest record first.
std::vector<OwnedPath> ProveOwnKeptAsideFolders(const base::FilePath& target_path) {
  std::vector<std::pair<base::Time, base::FilePath>> found;
  if (target_path.empty() || !IsPlainAbsolutePath(target_path))
    return {};
  // Whole working folders beside the target, and damaged journals kept alone in its "Temp".
  const base::FilePath places[] = {target_path.DirName(), TempFolderBeside(target_path)};
  const std::wstring patterns[] = {std::wstring(kTempDir) + kKeptAsideInfix + L"*",
                                   std::wstring(kInstallJournalName) + kKeptAsideInfix + L"*"};
  for (size_t i = 0; i < std::size(places); ++i) {
    // The Temp folder is searched only if it is a plain directory; the target's parent is
    // enumerated as is.
    if (i > 0 && !IsPlainDirectory(places[i]))
      continue;
    base::FileEnumerator entries(places[i], /*recursive=*/false, base::FileEnumerator::DIRECTORIES,
                                 patterns[i]);
    for (base::FilePath entry = entries.Next(); !entry.empty(); entry = entries.Next()) {
      if (!HoldsRecord(entry, kKeptAsideRecord, KeptAsideRecord(entry, target_path)))
        continue;
      base::FileInfo info;
      // The sort key is the record file's last-modified time.
      base::GetFileInfo(entry.Append(kKeptAsideRecord), &info);
      found.emplace_back(info.last_modified, entry);
    }
  }
  // Pairs sort by time, then by path for equal times.
  std::sort(found.begin(), found.end());
  std::vector<OwnedPath> folders;
  for (auto& [time, folder] : found)
    folders.push_back(OwnershipProofs::Make(Kind::kWorkingFolder, folder, /*whole=*/true));
  return folders;
}

// Returns the same folders as `ProveOwnKeptAsideFolders`, in the same order, as bare paths.
std::vector<base::FilePath> FindOwnKeptAsideFolders(const base::FilePath& target_path) {
  std::vector<base::FilePath> paths;
  for (const OwnedPath& folder : ProveOwnKeptAsideFolders(target_path))
    paths.push_back(folder.path());
  return paths;
}

std::optional<OwnedPath> ProveFileInWorkingFolderPlace(const base::FilePath& target_path,
                                                       const base::FilePath& path) {
  // Proves a plain file lying exactly where the Temp folder beside the target belongs. The proof
  // allows only moving it, so the folder can be made there.
  if (target_path.empty() || !IsPlainAbsolutePath(path) ||
      !base::FilePath::CompareEqualIgnoreCase(path.value(),
                                              TempFolderBeside(target_path).value()) ||
      !IsPlainFile(path)) {
    return std::nullopt;
  }
  return OwnershipProofs::Make(Kind::kMovableOnly, path);
}

}  // namespace installer
