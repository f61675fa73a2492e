// FileEnumerator: walks a directory, or a directory tree, and hands out one full path per
// call to Next(). It never follows a reparse point (symbolic link, junction, mount point)
// into a directory: a link is returned as an entry, nothing below it.
//
// A plain object owned by its caller and used on one thread.
//
//   FileEnumerator e(dir, /*recursive=*/true, FileEnumerator::FILES, L"*.tmp");
//   for (FilePath path = e.Next(); !path.empty(); path = e.Next())
//     total += e.GetInfo().GetSize();

#ifndef BASE_FILES_FILE_ENUMERATOR_H_
#define BASE_FILES_FILE_ENUMERATOR_H_

#include <windows.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "base/circular_deque.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"

namespace base {

// The find data of one entry.
class FileEnumeratorInfo {
 public:
  FileEnumeratorInfo();
  explicit FileEnumeratorInfo(const WIN32_FIND_DATAW& find_data);

  bool IsDirectory() const;
  // The entry's own name (not the full path).
  FilePath GetName() const;
  int64_t GetSize() const;
  Time GetLastModifiedTime() const;
  const WIN32_FIND_DATAW& find_data() const { return find_data_; }

 private:
  WIN32_FIND_DATAW find_data_;
};

class FileEnumerator {
 public:
  // Bits of the type mask.
  enum FileType : int32_t {
    FILES = 1 << 0,
    DIRECTORIES = 1 << 1,
    INCLUDE_DOT_DOT = 1 << 2,  // Also return the ".." entry.
    NAMES_ONLY = 1 << 3,       // Files and directories.
  };

  enum class FolderSearchPolicy : int32_t {
    // The pattern goes to the system search, which filters the root only; subdirectories
    // are listed whole.
    MATCH_ONLY = 0,
    // Every directory is listed whole and names are matched against the pattern at every
    // depth.
    ALL = 1,
  };

  enum class ErrorPolicy : int32_t {
    IGNORE_ERRORS = 0,
    // A failed search ends the enumeration; error() says why.
    STOP_ENUMERATION = 1,
  };

  FileEnumerator(const FilePath& root_path, bool recursive, int32_t file_type);
  // An empty pattern means "*".
  FileEnumerator(const FilePath& root_path, bool recursive, int32_t file_type,
                 std::wstring_view pattern);
  FileEnumerator(const FilePath& root_path, bool recursive, int32_t file_type,
                 std::wstring_view pattern, FolderSearchPolicy folder_search_policy,
                 ErrorPolicy error_policy);
  FileEnumerator(const FileEnumerator&) = delete;
  FileEnumerator& operator=(const FileEnumerator&) = delete;
  ~FileEnumerator();

  // The full path of the next matching entry; empty when the enumeration is over (or was
  // stopped by an error under STOP_ENUMERATION).
  FilePath Next();

  // The current entry's find data. Calling it when Next() returned empty is an immediate
  // crash.
  FileEnumeratorInfo GetInfo() const;

  // The error that stopped the enumeration (FILE_OK when none).
  File::Error error() const { return error_; }

  // Exposed for tests.
  bool ShouldSkip(const FilePath& name) const;
  bool IsTypeMatched(bool is_directory) const;

 private:
  bool has_find_data_ = false;
  WIN32_FIND_DATAW find_data_;
  HANDLE find_handle_ = INVALID_HANDLE_VALUE;
  FilePath current_directory_;
  const bool recursive_;
  const int32_t file_type_;
  std::wstring pattern_;
  const FolderSearchPolicy folder_search_policy_;
  const ErrorPolicy error_policy_;
  File::Error error_ = File::FILE_OK;
  // Directories still to search, used as a stack.
  CircularDeque<FilePath> pending_paths_;
};

// Whether `dir` has no entries (other than "." and "..").
bool IsDirectoryEmpty(const FilePath& dir);

}  // namespace base

#endif  // BASE_FILES_FILE_ENUMERATOR_H_
