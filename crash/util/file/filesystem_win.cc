/*
 * Implements the file-system helpers on Windows with Win32 calls: attribute tests, removal and
 * sizes, plus the keep-aside scheme for unusable entries. EntryKindOf classifies an entry without
 * logging. EnsureDirectory builds on EntryKindOf and on KeepAside, which moves an entry to a
 * numbered ".damaged." name. RemoveOlderKeptAsideFiles later prunes those names, recognising them
 * through KeptAsideNumber. Most other helpers log a failure with the path and return false or 0.
 */
#include "crash/util/file/filesystem.h"

#include <windows.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/free_numbered_name.h"
#include "base/logging.h"
#include "crash/util/file/directory_reader.h"
#include "crash/util/win/scoped_handle.h"

namespace snagwell {
namespace {

// KeepAside's names: "<path>.damaged.<n>", n from 1 to kMaxKeptCopies.
constexpr wchar_t kKeptAsideInfix[] = L".damaged.";
// This value also bounds the parse, since KeptAsideNumber accepts at most five digits and 10000 is
// the largest five-digit value allowed.
constexpr int kMaxKeptCopies = 10000;

// The n of `name` when it is "<base>.damaged.<n>" as KeepAside names a copy of `base`.
bool KeptAsideNumber(std::wstring_view name, std::wstring_view base, int* n) {
  const std::wstring_view infix(kKeptAsideInfix);
  if (name.size() <= base.size() + infix.size() || !name.starts_with(base) ||
      name.substr(base.size(), infix.size()) != infix) {
    return false;
  }
  // The length test above leaves at least one character here, so digits[0] can be read.
  const std::wstring_view digits = name.substr(base.size() + infix.size());
  // More than five digits, or a leading zero, cannot be a number KeepAside gave, so "x.damaged.01"
  // is not read as copy 1.
  if (digits.size() > 5 || digits[0] == L'0')
    return false;
  int value = 0;
  for (const wchar_t c : digits) {
    if (c < L'0' || c > L'9')
      return false;
    value = value * 10 + (c - L'0');
  }
  // Example: with base "report", the name "report.damaged.12" gives 12, "report.damaged.0" fails
  // at the leading zero, and "report.damaged.10001" fails here.
  if (value < 1 || value > kMaxKeptCopies)
    return false;
  *n = value;
  return true;
}

bool GetAttributes(const base::FilePath& path, DWORD* attributes) {
  *attributes = ::GetFileAttributesW(path.value().c_str());
  if (*attributes == INVALID_FILE_ATTRIBUTES) {
    PLOG(ERROR) << "GetFileAttributes " << path.AsUTF8Unsafe();
    return false;
  }
  return true;
}

}  // namespace

bool FileModificationTime(const base::FilePath& path, Timespec* mtime) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, and CreateFileW needs
  // FILE_FLAG_BACKUP_SEMANTICS to open a directory or a link to one.
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT;
  if (IsDirectory(path, true))
    flags |= FILE_FLAG_BACKUP_SEMANTICS;
  ScopedFileHANDLE file(::CreateFileW(path.value().c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file.is_valid()) {
    PLOG(ERROR) << "CreateFile " << path.AsUTF8Unsafe();
    return false;
  }
  FILETIME write_time;
  if (!::GetFileTime(file.get(), nullptr, nullptr, &write_time)) {
    PLOG(ERROR) << "GetFileTime " << path.AsUTF8Unsafe();
    return false;
  }
  *mtime = FiletimeToTimespecEpoch(write_time);
  return true;
}

bool LoggingCreateDirectory(const base::FilePath& path, bool may_reuse) {
  if (::CreateDirectoryW(path.value().c_str(), nullptr))
    return true;
  // ERROR_ALREADY_EXISTS covers any entry of that name, so IsDirectory, with links allowed,
  // decides whether the entry can be reused.
  if (may_reuse && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    if (IsDirectory(path, true))
      return true;
    LOG(ERROR) << path.AsUTF8Unsafe() << " not a directory";
    return false;
  }
  PLOG(ERROR) << "CreateDirectory " << path.AsUTF8Unsafe();
  return false;
}

bool IsDirectory(const base::FilePath& path, bool allow_symlinks) {
  DWORD attributes;
  if (!GetAttributes(path, &attributes))
    return false;
  if (!allow_symlinks && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsRegularFile(const base::FilePath& path) {
  DWORD attributes;
  if (!GetAttributes(path, &attributes))
    return false;
  // Unlike EntryKindOf, this test counts a device whose attributes can be read as regular.
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool LoggingRemoveFile(const base::FilePath& path) {
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  constexpr DWORD kDirectoryLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  // A link to a directory carries both bits and needs RemoveDirectoryW, which removes the link and
  // not its target. Unreadable attributes fall through to DeleteFileW, whose error is then logged.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kDirectoryLink) == kDirectoryLink) {
    if (!::RemoveDirectoryW(path.value().c_str())) {
      PLOG(ERROR) << "RemoveDirectory " << path.AsUTF8Unsafe();
      return false;
    }
    return true;
  }
  if (!::DeleteFileW(path.value().c_str())) {
    PLOG(ERROR) << "DeleteFile " << path.AsUTF8Unsafe();
    return false;
  }
  return true;
}

bool LoggingRemoveDirectory(const base::FilePath& path) {
  WIN32_FIND_DATAW find_data;
  HANDLE search = ::FindFirstFileExW(path.value().c_str(), FindExInfoBasic, &find_data,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    // The removal is still tried: it gives the better message.
    PLOG(ERROR) << "FindFirstFileEx " << path.AsUTF8Unsafe();
  } else {
    CloseFindHandle(search);
    // For a reparse point, dwReserved0 holds its tag. Only symbolic links are refused here, so a
    // junction or other reparse point goes on to RemoveDirectoryW.
    if ((find_data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        find_data.dwReserved0 == IO_REPARSE_TAG_SYMLINK) {
      LOG(ERROR) << "Not a directory " << path.AsUTF8Unsafe();
      return false;
    }
  }
  if (!::RemoveDirectoryW(path.value().c_str())) {
    PLOG(ERROR) << "RemoveDirectory " << path.AsUTF8Unsafe();
    return false;
  }
  return true;
}

uint64_t GetFileSize(const base::FilePath& path) {
  if (!IsRegularFile(path))
    return 0;
  struct _stat64 status;
  if (_wstat64(path.value().c_str(), &status) != 0) {
    PLOG(ERROR) << "stat " << path.AsUTF8Unsafe();
    return 0;
  }
  return static_cast<uint64_t>(status.st_size);
}

uint64_t GetDirectorySize(const base::FilePath& path) {
  if (!IsDirectory(path, false))
    return 0;
  DirectoryReader reader;
  if (!reader.Open(path))
    return 0;
  uint64_t total = 0;
  base::FilePath name;
  // Any result other than success ends the loop, so a listing error returns the total counted so
  // far.
  while (reader.NextFile(&name) == DirectoryReader::Result::kSuccess) {
    const base::FilePath child = path.Append(name.value());
    DWORD attributes = ::GetFileAttributesW(child.value().c_str());
    // A link to a directory has the directory bit and recurses, but IsDirectory(child, false)
    // refuses it, so it adds 0. A child with unreadable attributes goes to GetFileSize, which logs
    // and adds 0.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      total += GetDirectorySize(child);
    else
      total += GetFileSize(child);
  }
  return total;
}

EntryKind EntryKindOf(const base::FilePath& path) {
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // Only the directory bit is tested, so a link that carries it counts as a directory.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      return EntryKind::kDirectory;
    return (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
               ? EntryKind::kOther
               : EntryKind::kRegularFile;
  }
  const DWORD error = ::GetLastError();
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
    return EntryKind::kOther;  // There, but its attributes cannot be read (a device, a pipe).
  // A link that leads nowhere has no attributes either, but its name is in the directory.
  WIN32_FIND_DATAW find_data;
  const HANDLE search = ::FindFirstFileExW(path.value().c_str(), FindExInfoBasic, &find_data,
                                           FindExSearchNameMatch, nullptr, 0);
  if (search != INVALID_HANDLE_VALUE) {
    ::FindClose(search);
    return EntryKind::kOther;
  }
  // Any other search failure counts as something standing there, so EnsureDirectory keeps the
  // entry aside rather than treating the name as free.
  const DWORD find_error = ::GetLastError();
  return find_error == ERROR_FILE_NOT_FOUND || find_error == ERROR_PATH_NOT_FOUND
             ? EntryKind::kMissing
             : EntryKind::kOther;
}

bool KeepAside(const base::FilePath& path, base::FilePath* kept) {
  const bool moved = base::TakeFreeNumberedName(
      path, kKeptAsideInfix, 1, kMaxKeptCopies,
      [&path](const base::FilePath& candidate) {
        // Without MOVEFILE_REPLACE_EXISTING the move fails when the candidate name is taken, so an
        // earlier copy is never overwritten. MOVEFILE_WRITE_THROUGH returns only once the move has
        // been flushed.
        return ::MoveFileExW(path.value().c_str(), candidate.value().c_str(),
                             MOVEFILE_WRITE_THROUGH) != 0;
      },
      kept);
  if (!moved)
    PLOG(ERROR) << "MoveFileEx " << path.AsUTF8Unsafe();
  return moved;
}

bool EnsureDirectory(const base::FilePath& path) {
  // Another opener may put an entry back between two steps; a few rounds settle it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::CreateDirectoryW(path.value().c_str(), nullptr))
      return true;
    // The error is saved before EntryKindOf, whose own calls change the last error. It is restored
    // below so that PLOG reports the creation's error.
    const DWORD error = ::GetLastError();
    const EntryKind kind = EntryKindOf(path);
    if (kind == EntryKind::kDirectory)
      return true;
    // The entry is missing after a failed creation. With ERROR_ALREADY_EXISTS it vanished, so
    // creation is tried again; any other error, such as a missing parent, ends the call.
    if (kind == EntryKind::kMissing) {
      if (error == ERROR_ALREADY_EXISTS)
        continue;  // Gone in the meantime.
      ::SetLastError(error);
      PLOG(ERROR) << "CreateDirectory " << path.AsUTF8Unsafe();
      return false;
    }
    base::FilePath kept;
    // Example: a file at path makes the first round fail with ERROR_ALREADY_EXISTS and kind
    // kRegularFile. The file moves to "<path>.damaged.1", and the next round creates the
    // directory.
    if (!KeepAside(path, &kept)) {
      LOG(ERROR) << path.AsUTF8Unsafe() << " is no directory and cannot be kept aside";
      return false;
    }
    LOG(ERROR) << path.BaseName().AsUTF8Unsafe() << " is no directory, kept as "
               << kept.AsUTF8Unsafe();
  }
  // This line is reached only when all three rounds ended in a keep-aside or a vanished entry.
  LOG(ERROR) << "CreateDirectory " << path.AsUTF8Unsafe() << ": replaced again and again";
  return false;
}

void RemoveOlderKeptAsideFiles(const base::FilePath& path, const base::FilePath& newest,
                               size_t keep) {
  const base::FilePath directory = path.DirName();
  const std::wstring base = path.BaseName().value();
  const std::wstring newest_name = newest.BaseName().value();
  DirectoryReader listing;
  if (!listing.Open(directory))
    return;
  // (last write time, n, path) of each older copy.
  struct Copy {
    // The FILETIME is held as one 64-bit count of 100-nanosecond ticks, so a larger value means a
    // later write.
    uint64_t written;
    int n;
    base::FilePath path;
  };
  std::vector<Copy> copies;
  base::FilePath name;
  while (listing.NextFile(&name) == DirectoryReader::Result::kSuccess) {
    int n = 0;
    // The copy just made is skipped by name, so it is never collected or removed.
    if (name.value() == newest_name || !KeptAsideNumber(name.value(), base, &n))
      continue;
    const base::FilePath copy = directory.Append(name);
    WIN32_FILE_ATTRIBUTE_DATA data;
    // Only regular files are collected, so directories, links and devices under a matching name
    // stay. A copy whose times cannot be read is skipped and also stays.
    if (EntryKindOf(copy) != EntryKind::kRegularFile ||
        !::GetFileAttributesExW(copy.value().c_str(), GetFileExInfoStandard, &data)) {
      continue;
    }
    copies.push_back(
        {(uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime,
         n, copy});
  }
  // The newest copy counts toward keep, which leaves keep - 1 places for the others.
  const size_t others = keep > 0 ? keep - 1 : 0;
  if (copies.size() <= others)
    return;
  // The sort puts the newest copies first, and equal times put the larger n first.
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    return a.written != b.written ? a.written > b.written : a.n > b.n;
  });
  // Example: with keep 3 and five older copies, others is 2, so the two most recently written stay
  // and the last three in sorted order are removed. A failed removal is logged by
  // LoggingRemoveFile and the loop goes on.
  for (size_t i = others; i < copies.size(); ++i) {
    if (LoggingRemoveFile(copies[i].path))
      LOG(WARNING) << "removed the older copy " << copies[i].path.AsUTF8Unsafe();
  }
}

}  // namespace snagwell
