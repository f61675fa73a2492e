#include "installer/util/delete_after_reboot_helper.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/win/registry.h"

namespace installer {

namespace {

constexpr HRESULT kNoPendingMoves = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// A name is safe to delete recursively only when something other than separators, colons
// and dots follows its last colon, and it never steps up with "..".
bool IsSafeDirectoryNameForDeletion(const std::wstring& name) {
  if (name.empty() || name.find(L"..") != std::wstring::npos)
    return false;
  bool ok = false;
  for (wchar_t c : name) {
    switch (c) {
      case L'\\':
      case L'/':
      case L'.':
        break;
      case L':':
        ok = false;
        break;
      default:
        ok = true;
        break;
    }
  }
  return ok;
}

bool IsPathSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// The NUL-terminated string starting at `*position`; steps past its NUL (or to `end`).
std::wstring ReadString(const wchar_t* data, size_t end, size_t* position) {
  size_t start = *position;
  size_t stop = start;
  while (stop < end && data[stop] != L'\0')
    ++stop;
  *position = stop + 1;
  return std::wstring(data + start, stop - start);
}

// The path of a list entry: without the "*<digit>" and "\??\" prefixes the system may add.
std::wstring_view StripPendingMovePrefixes(std::wstring_view source) {
  if (source.size() > 1 && source[0] == L'*' && source[1] >= L'0' && source[1] <= L'9')
    source.remove_prefix(2);
  if (source.substr(0, 4) == L"\\??\\")
    source.remove_prefix(4);
  return source;
}

// `path` upper-cased, as the file system compares names.
std::wstring FoldCase(std::wstring path) {
  if (!path.empty())
    ::CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
  return path;
}

// The paths the list deletes at restart, each as written and in its short form, case-folded:
// read once for a whole scheduling call, as a tree schedules an entry per file.
std::set<std::wstring> ReadPendingDeletions() {
  std::set<std::wstring> deletions;
  std::vector<PendingMove> pending_moves;
  if (FAILED(ReadPendingMoves(&pending_moves)))
    return deletions;
  for (const PendingMove& move : pending_moves) {
    if (!move.second.empty())
      continue;
    const std::wstring source(StripPendingMovePrefixes(move.first));
    deletions.insert(FoldCase(source));
    deletions.insert(FoldCase(GetShortPathOrSame(source)));
  }
  return deletions;
}

bool IsIn(const std::set<std::wstring>& deletions, const base::FilePath& path) {
  return deletions.count(FoldCase(path.value())) ||
         deletions.count(FoldCase(GetShortPathOrSame(path.value())));
}

// ScheduleFileSystemEntityForDeletion with the list as read once by the caller. The list is
// only emptied by a restart: a run that schedules the same leftover as an earlier run (the
// parents of every first install's working folder) would add it once more each time.
bool ScheduleEntityUnlessPending(const base::FilePath& path,
                                 const std::set<std::wstring>& deletions) {
  WIN32_FILE_ATTRIBUTE_DATA attributes = {};
  if (!::GetFileAttributesExW(path.value().c_str(), GetFileExInfoStandard, &attributes)) {
    PLOG(WARNING) << path.AsUTF8Unsafe() << " does not exist.";
    return false;
  }
  if (IsIn(deletions, path)) {
    VLOG(1) << "Already scheduled for deletion: " << path.AsUTF8Unsafe();
    return true;
  }
  // A deletion names no new path, so there is nothing to replace: no replace flag (it
  // would only mark a new name).
  if (!::MoveFileExW(path.value().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    PLOG(ERROR) << "Could not schedule " << path.AsUTF8Unsafe() << " for deletion.";
    return false;
  }
  VLOG(1) << "Scheduled for deletion: " << path.AsUTF8Unsafe();
  return true;
}

bool ScheduleTreeUnlessPending(const base::FilePath& dir, const std::set<std::wstring>& deletions) {
  if (!IsSafeDirectoryNameForDeletion(dir.value())) {
    LOG(ERROR) << "Unsafe directory name for deletion: " << dir.AsUTF8Unsafe();
    return false;
  }

  const DWORD attributes = ::GetFileAttributesW(dir.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND)
      return true;
    ::SetLastError(error);
    PLOG(ERROR) << "Could not GetFileAttributes for " << dir.AsUTF8Unsafe();
    return false;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    LOG(ERROR) << "Scheduled directory is not a directory: " << dir.AsUTF8Unsafe();
    return false;
  }
  // A linked directory is never entered: only the link goes.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return ScheduleEntityUnlessPending(dir, deletions);

  {
    base::FileEnumerator files(dir, false, base::FileEnumerator::FILES);
    for (base::FilePath file = files.Next(); !file.empty(); file = files.Next()) {
      if (!ScheduleEntityUnlessPending(file, deletions)) {
        LOG(ERROR) << "Failed to schedule file for deletion: " << file.AsUTF8Unsafe();
        return false;
      }
    }
  }
  {
    base::FileEnumerator subdirs(dir, false, base::FileEnumerator::DIRECTORIES);
    for (base::FilePath subdir = subdirs.Next(); !subdir.empty(); subdir = subdirs.Next()) {
      // A linked directory is scheduled as a link (see above).
      if (!ScheduleTreeUnlessPending(subdir, deletions)) {
        LOG(ERROR) << "Failed to schedule subdirectory for deletion: " << subdir.AsUTF8Unsafe();
        return false;
      }
    }
  }

  if (!ScheduleEntityUnlessPending(dir, deletions))
    LOG(ERROR) << "Failed to schedule directory for deletion: " << dir.AsUTF8Unsafe();
  return true;
}

}  // namespace

bool ScheduleFileSystemEntityForDeletion(const base::FilePath& path) {
  return ScheduleEntityUnlessPending(path, ReadPendingDeletions());
}

bool ScheduleDirectoryForDeletion(const base::FilePath& dir) {
  return ScheduleTreeUnlessPending(dir, ReadPendingDeletions());
}

HRESULT ParsePendingMoves(const void* buffer, size_t byte_count,
                          std::vector<PendingMove>* pending_moves) {
  pending_moves->clear();
  if (byte_count < 4)
    return S_OK;
  const auto* data = static_cast<const wchar_t*>(buffer);
  const size_t count = byte_count / sizeof(wchar_t);
  if (data[count - 1] != L'\0' || data[count - 2] != L'\0')
    return E_INVALIDARG;

  size_t position = 0;
  while (position < count) {
    std::wstring source = ReadString(data, count, &position);
    if (position >= count)
      break;  // The closing string has no partner.
    std::wstring destination = ReadString(data, count, &position);
    pending_moves->emplace_back(std::move(source), std::move(destination));
  }
  return S_OK;
}

HRESULT ReadPendingMoves(std::vector<PendingMove>* pending_moves) {
  pending_moves->clear();
  base::RegistryKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kSessionManagerKey, KEY_QUERY_VALUE) != ERROR_SUCCESS)
    return kNoPendingMoves;

  char probe = 0;
  DWORD size = 0;
  DWORD type = REG_NONE;
  LONG result = key.ReadValueRaw(kPendingFileRenameOps, &probe, &size, &type);
  if (result == ERROR_FILE_NOT_FOUND)
    return kNoPendingMoves;
  if (result != ERROR_MORE_DATA)
    return HRESULT_FROM_WIN32(result);
  if (type != REG_MULTI_SZ || size % 2 != 0)
    return E_UNEXPECTED;

  std::vector<char> buffer(size);
  result = key.ReadValueRaw(kPendingFileRenameOps, buffer.data(), &size, &type);
  if (result != ERROR_SUCCESS)
    return HRESULT_FROM_WIN32(result);
  return ParsePendingMoves(buffer.data(), size, pending_moves);
}

std::vector<char> BuildPendingMovesValue(const std::vector<PendingMove>& pending_moves) {
  size_t units = 1;
  for (const PendingMove& move : pending_moves)
    units += move.first.size() + move.second.size() + 2;
  std::vector<char> bytes(units * sizeof(wchar_t), 0);
  auto* out = reinterpret_cast<wchar_t*>(bytes.data());
  for (const PendingMove& move : pending_moves) {
    out = std::copy(move.first.begin(), move.first.end(), out);
    *out++ = L'\0';
    out = std::copy(move.second.begin(), move.second.end(), out);
    *out++ = L'\0';
  }
  *out = L'\0';
  return bytes;
}

namespace {

// The short form of an existing `path`; false when it has none (it does not exist).
bool ShortFormOfExisting(const std::wstring& path, std::wstring* short_path) {
  // A path is at most 32,767 units long, and so is its short form.
  constexpr DWORD kMaxUnits = 32768;
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    const DWORD length =
        ::GetShortPathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0)
      return false;
    if (length < buffer.size()) {
      short_path->assign(buffer.data(), length);
      return true;
    }
    if (length > kMaxUnits || buffer.size() >= kMaxUnits)
      return false;
    buffer.resize(length);
  }
}

}  // namespace

std::wstring GetShortPathOrSame(const std::wstring& path) {
  std::wstring short_path;
  if (ShortFormOfExisting(path, &short_path))
    return short_path;
  // A path that no longer exists (a file deleted since it was scheduled) keeps the short
  // form of its nearest existing folder, so that it still compares equal to that folder's
  // short form: its last components stay as given.
  size_t end = path.size();
  while (end > 0) {
    const size_t separator = path.find_last_of(L"\\/", end - 1);
    if (separator == std::wstring::npos || separator == 0)
      break;
    std::wstring head = path.substr(0, separator);
    if (head.back() == L':')
      head.push_back(L'\\');  // "C:" alone would name the drive's current folder.
    if (ShortFormOfExisting(head, &short_path)) {
      if (!IsPathSeparator(short_path.back()))
        short_path.push_back(L'\\');
      return short_path + path.substr(separator + 1);
    }
    end = separator;
  }
  return path;
}

bool IsPendingMoveUnderPath(const std::wstring& short_directory, const std::wstring& source) {
  const std::wstring short_source =
      GetShortPathOrSame(std::wstring(StripPendingMovePrefixes(source)));
  if (short_directory.empty() || short_source.size() < short_directory.size())
    return false;
  // Whole components only: "C:\Dir" holds "C:\Dir\x" but not "C:\Directory\x".
  const bool directory_ends_in_separator = IsPathSeparator(short_directory.back());
  if (short_source.size() > short_directory.size() && !directory_ends_in_separator &&
      !IsPathSeparator(short_source[short_directory.size()])) {
    return false;
  }
  return ::CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, short_source.c_str(),
                          static_cast<int>(short_directory.size()), short_directory.c_str(),
                          static_cast<int>(short_directory.size())) == CSTR_EQUAL;
}

bool IsDeletionPendingReboot(const base::FilePath& path) {
  return IsIn(ReadPendingDeletions(), path);
}

bool RemoveFromMovesPendingReboot(const base::FilePath& directory) {
  std::vector<PendingMove> pending_moves;
  const HRESULT hr = ReadPendingMoves(&pending_moves);
  if (hr == kNoPendingMoves)
    return true;
  if (FAILED(hr))
    return false;

  const std::wstring short_directory = GetShortPathOrSame(directory.value());
  std::vector<PendingMove> kept;
  for (PendingMove& move : pending_moves) {
    if (!IsPendingMoveUnderPath(short_directory, move.first))
      kept.push_back(std::move(move));
  }
  if (kept.size() == pending_moves.size())
    return true;

  base::RegistryKey key(HKEY_LOCAL_MACHINE, kSessionManagerKey, KEY_CREATE_SUB_KEY | KEY_SET_VALUE);
  if (!key.Valid()) {
    LOG(ERROR) << "Failed to open session manager key for writing.";
    return false;
  }
  if (kept.empty())
    return key.DeleteValue(kPendingFileRenameOps) == ERROR_SUCCESS;
  const std::vector<char> value = BuildPendingMovesValue(kept);
  return key.WriteValueRaw(kPendingFileRenameOps, value.data(), static_cast<DWORD>(value.size()),
                           REG_MULTI_SZ) == ERROR_SUCCESS;
}

}  // namespace installer
