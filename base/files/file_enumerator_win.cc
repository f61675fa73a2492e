/*
 * Walks folders with the Windows FindFirstFileExW/FindNextFileW search, and wraps one search
 * result as FileEnumeratorInfo. Next keeps a stack of folders still to search and holds one open
 * search in find_handle_. It returns each entry that passes the dot filter, the type mask and,
 * under ALL, the pattern. Folders met while recursing are pushed and popped from the back, so the
 * walk is depth-first. has_find_data_ marks that a search is open and GetInfo may be called, and
 * the destructor closes a search left open.
 */
#include "base/files/file_enumerator.h"

#include <shlwapi.h>
#include <string.h>

#include "base/immediate_crash.h"
#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {

// ---- FileEnumeratorInfo ---------------------------------------------------------------

FileEnumeratorInfo::FileEnumeratorInfo() {
  // Zeroed, a default info reads as a zero-size entry with no attribute bits, so IsDirectory is
  // false.
  memset(&find_data_, 0, sizeof(find_data_));
}

FileEnumeratorInfo::FileEnumeratorInfo(const WIN32_FIND_DATAW& find_data) : find_data_(find_data) {}

bool FileEnumeratorInfo::IsDirectory() const {
  return (find_data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FilePath FileEnumeratorInfo::GetName() const {
  return FilePath(find_data_.cFileName);
}

// Joins the two 32-bit halves: a high part of 1 and a low part of 0 give 4294967296.
int64_t FileEnumeratorInfo::GetSize() const {
  ULARGE_INTEGER size;
  size.HighPart = find_data_.nFileSizeHigh;
  size.LowPart = find_data_.nFileSizeLow;
  return static_cast<int64_t>(size.QuadPart);
}

// The last write FILETIME is split the same way, and FileTimeToTime converts the joined 64-bit
// count.
Time FileEnumeratorInfo::GetLastModifiedTime() const {
  ULARGE_INTEGER value;
  value.LowPart = find_data_.ftLastWriteTime.dwLowDateTime;
  value.HighPart = find_data_.ftLastWriteTime.dwHighDateTime;
  return FileTimeToTime(static_cast<int64_t>(value.QuadPart));
}

// ---- FileEnumerator -------------------------------------------------------------------

FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive, int32_t file_type)
    : FileEnumerator(root_path, recursive, file_type, std::wstring_view(),
                     FolderSearchPolicy::MATCH_ONLY, ErrorPolicy::IGNORE_ERRORS) {}

FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive, int32_t file_type,
                               std::wstring_view pattern)
    : FileEnumerator(root_path, recursive, file_type, pattern, FolderSearchPolicy::MATCH_ONLY,
                     ErrorPolicy::IGNORE_ERRORS) {}

// Widening NAMES_ONLY to FILES | DIRECTORIES lets the type test ignore it. An empty pattern
// becomes * so the first search lists everything. Only the root is queued here; the disk is not
// touched until Next.
FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive, int32_t file_type,
                               std::wstring_view pattern, FolderSearchPolicy folder_search_policy,
                               ErrorPolicy error_policy)
    : recursive_(recursive),
      file_type_(file_type & NAMES_ONLY ? file_type | FILES | DIRECTORIES : file_type),
      pattern_(pattern.empty() ? std::wstring(L"*") : std::wstring(pattern)),
      folder_search_policy_(folder_search_policy),
      error_policy_(error_policy) {
  memset(&find_data_, 0, sizeof(find_data_));
  pending_paths_.push_back(root_path);
}

FileEnumerator::~FileEnumerator() {
  if (find_handle_ != INVALID_HANDLE_VALUE)
    ::FindClose(find_handle_);
}

// has_find_data_ is false before the first Next and after the last one, so a call without a
// current entry crashes.
FileEnumeratorInfo FileEnumerator::GetInfo() const {
  if (!has_find_data_)
    ImmediateCrash();
  return FileEnumeratorInfo(find_data_);
}

FilePath FileEnumerator::Next() {
  // Marks the call as blocking, since each step may hit the disk.
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  while (true) {
    // With no search open, the most recently queued folder is popped, which gives the depth-first
    // order, and its search is started.
    if (!has_find_data_) {
      if (pending_paths_.empty())
        return FilePath();
      current_directory_ = std::move(pending_paths_.back());
      pending_paths_.pop_back();
      // Under MATCH_ONLY the caller's pattern goes to the system search. Under ALL every entry is
      // fetched and filtered further down.
      const FilePath search = current_directory_.Append(
          folder_search_policy_ == FolderSearchPolicy::MATCH_ONLY ? pattern_ : L"*");
      find_handle_ = ::FindFirstFileExW(search.value().c_str(), FindExInfoBasic, &find_data_,
                                        FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
      has_find_data_ = true;
    } else if (!::FindNextFileW(find_handle_, &find_data_)) {
      const DWORD error = ::GetLastError();
      ::FindClose(find_handle_);
      find_handle_ = INVALID_HANDLE_VALUE;
      ::SetLastError(error);
    }

    const DWORD last_error = ::GetLastError();
    // A failed first call and an exhausted search both arrive here without a handle.
    // ERROR_NO_MORE_FILES, the normal end of a folder, always moves on to the next queued folder.
    // Other errors move on only under IGNORE_ERRORS, else they are stored in error_ and the run
    // ends.
    if (find_handle_ == INVALID_HANDLE_VALUE) {
      has_find_data_ = false;
      // The system search filters only the root; below it every entry is listed.
      if (folder_search_policy_ == FolderSearchPolicy::MATCH_ONLY)
        pattern_ = L"*";
      if (last_error == ERROR_NO_MORE_FILES || error_policy_ == ErrorPolicy::IGNORE_ERRORS) {
        continue;
      }
      error_ = FileErrorFromOsError(last_error);
      return FilePath();
    }

    const FilePath name(find_data_.cFileName);
    if (ShouldSkip(name))
      continue;
    const bool is_directory = (find_data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    FilePath candidate = current_directory_.Append(name);
    // ".." (kept on request) names the parent: descending into it would never end.
    if (is_directory && recursive_ && name.value() != L"..") {
      // Never descend through a reparse point; an unreadable entry is treated as one.
      const DWORD attributes = ::GetFileAttributesW(candidate.value().c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        pending_paths_.push_back(candidate);
      }
    }
    // Folders were queued before this check, so a run without DIRECTORIES still descends into
    // them.
    if (!IsTypeMatched(is_directory))
      continue;
    // Under MATCH_ONLY the system search has already filtered. Under ALL, PathMatchSpecW tests the
    // bare name, so w.tmp matches *.tmp at any depth.
    if (folder_search_policy_ == FolderSearchPolicy::MATCH_ONLY ||
        ::PathMatchSpecW(name.value().c_str(), pattern_.c_str())) {
      return candidate;
    }
  }
}

// Whole names are compared, so "..." or ".x" are ordinary entries.
bool FileEnumerator::ShouldSkip(const FilePath& name) const {
  const std::wstring& base = name.value();
  if (base == L".")
    return true;
  return base == L".." && !(file_type_ & INCLUDE_DOT_DOT);
}

bool FileEnumerator::IsTypeMatched(bool is_directory) const {
  return (file_type_ & (is_directory ? DIRECTORIES : FILES)) != 0;
}

// The run is non-recursive and skips . and .., so the first Next is empty when no real entry is
// found.
bool IsDirectoryEmpty(const FilePath& dir) {
  FileEnumerator enumerator(dir, /*recursive=*/false,
                            FileEnumerator::FILES | FileEnumerator::DIRECTORIES);
  return enumerator.Next().empty();
}

}  // namespace base
