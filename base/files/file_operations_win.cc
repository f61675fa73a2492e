// Deletion, copying, moving and replacing of files and directory trees on Windows.

#include <windows.h>

#include <atomic>
#include <optional>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/internal/reparse_tag_reader.h"
#include "base/histogram_recorder.h"
#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/scoped_may_load_library_at_background_priority.h"

namespace base {

namespace {

constexpr size_t kMaxPathUnits = MAX_PATH;  // 260

bool IsTooLong(const FilePath& path) {
  return path.value().size() >= kMaxPathUnits;
}

bool HasWildcard(const std::wstring& name) {
  return name.find_first_of(L"*?") != std::wstring::npos;
}

// The error of a failed DeleteFileW or RemoveDirectoryW, with an entry that is already gone
// counting as success.
DWORD DeletionError() {
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : error;
}

// `path` with its letters upper-cased as the file system compares names.
FilePath FoldCase(const FilePath& path) {
  std::wstring folded = path.value();
  if (!folded.empty())
    ::CharUpperBuffW(folded.data(), static_cast<DWORD>(folded.size()));
  return FilePath(folded);
}

// A directory entry that a recursive deletion removes without entering: any reparse point
// (symbolic link, junction, mount point, or a tag of another kind) may lead outside the tree
// being deleted. Decided from the attributes alone, so a link whose tag cannot be read (Wine
// reports a host symbolic link with the attribute but no tag) is never entered either.
// RemoveDirectoryW removes such a link itself; Wine 8 cannot remove a host symbolic link at
// all (RemoveDirectoryW fails with ERROR_DIR_NOT_EMPTY), so there the deletion fails and
// the link and what it leads to stay.
bool IsNotToBeEntered(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Brings the fallback of MoveUnsafe into its own blocking scope.
bool CopyAndDeleteDirectory(const FilePath& from_path, const FilePath& to_path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  return DoCopyDirectory(from_path, to_path, /*recursive=*/true, /*fail_if_exists=*/false) &&
         DeletePathRecursively(from_path);
}

// Once a library that CopyFileW may load is in, copies no longer need the priority raise.
std::atomic<bool> g_copy_library_loaded{false};

}  // namespace

bool DeletePath(const FilePath& path) {
  return DoDeleteFile(path, /*recursive=*/false);
}

bool DeletePathRecursively(const FilePath& path) {
  return DoDeleteFile(path, /*recursive=*/true);
}

bool DoDeleteFile(const FilePath& path, bool recursive) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (path.empty())
    return true;
  if (IsTooLong(path)) {
    ::SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }

  const FilePath base_name = path.BaseName();
  if (HasWildcard(base_name.value())) {
    const DWORD error = DeleteDirectoryContents(path.DirName(), base_name.value(), recursive);
    if (error == 0)
      return true;
    ::SetLastError(error);
    return false;
  }

  const wchar_t* name = path.value().c_str();
  DWORD attributes = ::GetFileAttributesW(name);
  bool deleted = false;
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    bool writable = true;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      writable = ::SetFileAttributesW(name, attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
      attributes &= ~FILE_ATTRIBUTE_READONLY;
    }
    if (writable) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (recursive && !IsNotToBeEntered(attributes)) {
          const DWORD error = DeleteDirectoryContents(path, L"*", /*recursive=*/true);
          if (error != 0) {
            ::SetLastError(error);
            return false;
          }
        }
        deleted = ::RemoveDirectoryW(name) != 0;
      } else {
        deleted = ::DeleteFileW(name) != 0;
      }
    }
  }
  if (deleted)
    return true;
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_SUCCESS;
}

uint32_t DeleteDirectoryContents(const FilePath& directory, std::wstring_view pattern,
                                 bool recursive) {
  DWORD first_error = 0;
  FileEnumerator enumerator(
      directory, /*recursive=*/false, FileEnumerator::FILES | FileEnumerator::DIRECTORIES, pattern,
      FileEnumerator::FolderSearchPolicy::MATCH_ONLY, FileEnumerator::ErrorPolicy::IGNORE_ERRORS);
  for (FilePath entry = enumerator.Next(); !entry.empty(); entry = enumerator.Next()) {
    const FileEnumeratorInfo info = enumerator.GetInfo();
    const WIN32_FIND_DATAW& find_data = info.find_data();
    const bool is_directory = (find_data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const wchar_t* name = entry.value().c_str();
    if (find_data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
      if (!recursive && is_directory)
        continue;
      ::SetFileAttributesW(name, find_data.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
    }
    DWORD error = 0;
    if (!is_directory) {
      if (!::DeleteFileW(name))
        error = DeletionError();
    } else if (recursive) {
      if (!IsNotToBeEntered(find_data.dwFileAttributes))
        error = DeleteDirectoryContents(entry, pattern, /*recursive=*/true);
      if (error == 0 && !::RemoveDirectoryW(name))
        error = DeletionError();
    }
    if (first_error == 0)
      first_error = error;
  }
  return first_error;
}

bool DeleteFileAfterReboot(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (IsTooLong(path))
    return false;
  return ::MoveFileExW(path.value().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

void RecordReplaceFileResult(bool backup_used, std::optional<uint32_t> replace_error,
                             std::optional<bool> fallback_move_succeeded) {
  int32_t sample = 0;
  if (replace_error) {
    switch (*replace_error) {
      case ERROR_UNABLE_TO_REMOVE_REPLACED:
        sample = 2;
        break;
      case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
        sample = backup_used ? 4 : 10;
        break;
      case ERROR_FILE_NOT_FOUND:
        sample = 6;
        break;
      default:
        sample = 8;
        break;
    }
    if (fallback_move_succeeded.value_or(false))
      ++sample;
  }
  RecordHistogramExactLinear("Windows.ReplaceFileResult", sample, 12);
}

bool ReplaceFileW(const FilePath& from_path, const FilePath& to_path, File::Error* error) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);

  // A fresh unique name beside the target, freed again at once, for the system to park the
  // old target under while it swaps.
  FilePath backup;
  {
    File temp = CreateAndOpenTemporaryFileInDir(to_path.DirName(), &backup);
    if (temp.IsValid()) {
      temp.DeleteOnClose(true);
      temp.Close();
    } else {
      backup = FilePath();
    }
  }
  const bool backup_used = !backup.empty();

  if (::ReplaceFileW(to_path.value().c_str(), from_path.value().c_str(),
                     backup_used ? backup.value().c_str() : nullptr,
                     REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    if (backup_used)
      DeletePath(backup);
    RecordReplaceFileResult(backup_used, std::nullopt, std::nullopt);
    return true;
  }

  const DWORD replace_error = ::GetLastError();
  if (replace_error == ERROR_UNABLE_TO_MOVE_REPLACEMENT && backup_used) {
    // The system has already moved the old target to the backup name: put it back.
    const bool restored = ::MoveFileW(backup.value().c_str(), to_path.value().c_str()) != 0;
    RecordReplaceFileResult(backup_used, replace_error, restored);
  } else {
    const bool moved = ::MoveFileW(from_path.value().c_str(), to_path.value().c_str()) != 0;
    RecordReplaceFileResult(backup_used, replace_error, moved);
    if (moved) {
      if (backup_used)
        DeletePath(backup);
      return true;
    }
  }

  if (error) {
    *error = FileErrorFromOsError(replace_error);
    if (*error == File::FILE_ERROR_NOT_FOUND)
      *error = GetLastFileError();
  }
  return false;
}

bool DoCopyFile(const FilePath& from_path, const FilePath& to_path, bool fail_if_exists) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (from_path.ReferencesParent() || to_path.ReferencesParent() || IsTooLong(from_path) ||
      IsTooLong(to_path)) {
    return false;
  }
  {
    ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE, &g_copy_library_loaded);
    if (!::CopyFileW(from_path.value().c_str(), to_path.value().c_str(), fail_if_exists))
      return false;
  }
  // A copy of a read-only file must not stay read-only.
  const DWORD attributes = ::GetFileAttributesW(to_path.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return false;
  if (attributes & FILE_ATTRIBUTE_READONLY)
    ::SetFileAttributesW(to_path.value().c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  return true;
}

bool CopyFileToPath(const FilePath& from_path, const FilePath& to_path) {
  return DoCopyFile(from_path, to_path, /*fail_if_exists=*/false);
}

bool DoCopyDirectory(const FilePath& from_path, const FilePath& to_path, bool recursive,
                     bool fail_if_exists) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (IsTooLong(from_path) || IsTooLong(to_path))
    return false;

  // Refuse to copy a tree into itself: the walk would find its own copies.
  const bool to_exists = PathExists(to_path);
  const FilePath real_to = MakeAbsoluteFilePath(to_exists ? to_path : to_path.DirName());
  if (real_to.empty())
    return false;
  const FilePath real_from = MakeAbsoluteFilePath(from_path);
  if (real_from.empty())
    return false;
  // Names differ only in case on the same entry, so compare folded.
  const FilePath folded_from = FoldCase(real_from);
  const FilePath folded_to = FoldCase(real_to);
  if (folded_from == folded_to || folded_from.IsParent(folded_to))
    return false;

  int32_t types = FileEnumerator::FILES;
  if (recursive)
    types |= FileEnumerator::DIRECTORIES;
  FileEnumerator enumerator(from_path, recursive, types);
  if (!PathExists(from_path))
    return false;

  FilePath base = from_path;
  if (recursive && DirectoryExists(to_path))
    base = from_path.DirName();

  FilePath current = from_path;
  bool is_directory = DirectoryExists(from_path);
  while (!current.empty()) {
    FilePath target = to_path;
    if (!(current == base) && !base.AppendRelativePath(current, &target))
      return false;
    if (is_directory) {
      if (!DirectoryExists(target) && !::CreateDirectoryW(target.value().c_str(), nullptr))
        return false;
    } else if (!DoCopyFile(current, target, fail_if_exists)) {
      return false;
    }
    current = enumerator.Next();
    if (!current.empty())
      is_directory = enumerator.GetInfo().IsDirectory();
  }
  return true;
}

bool MoveUnsafe(const FilePath& from_path, const FilePath& to_path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (IsTooLong(from_path) || IsTooLong(to_path))
    return false;
  if (::MoveFileExW(from_path.value().c_str(), to_path.value().c_str(),
                    MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING)) {
    return true;
  }
  const DWORD error = ::GetLastError();
  if (DirectoryExists(from_path) && CopyAndDeleteDirectory(from_path, to_path))
    return true;
  ::SetLastError(error);
  return false;
}

bool Move(const FilePath& from_path, const FilePath& to_path) {
  if (from_path.ReferencesParent() || to_path.ReferencesParent())
    return false;
  return MoveUnsafe(from_path, to_path);
}

bool IsReparsePoint(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && IsNotToBeEntered(attributes);
}

bool IsLink(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;

  // Symbolic links and junctions carry the name-surrogate bit in their reparse tag.
  constexpr DWORD kNameSurrogateBit = 0x20000000;
  File file(OwnedHandle(::CreateFileW(
                path.value().c_str(), FILE_READ_ATTRIBUTES,
                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)),
            /*async=*/false);
  if (file.IsValid()) {
    const std::optional<uint32_t> tag =
        internal::GetReparseTagApi().ReadTag(file.GetPlatformFile());
    return tag && (*tag & kNameSurrogateBit);
  }
  WIN32_FIND_DATAW find_data;
  HANDLE find = ::FindFirstFileW(path.value().c_str(), &find_data);
  if (find == INVALID_HANDLE_VALUE)
    return false;
  ::FindClose(find);
  return (find_data.dwReserved0 & kNameSurrogateBit) != 0;
}

}  // namespace base
