// DirectoryReader: lists the names in one directory ("." and ".." skipped), for the report
// database's sweeps and the directory-size walk. One thread at a time.
//
//   snagwell::DirectoryReader reader;
//   base::FilePath name;
//   if (reader.Open(dir))
//     while (reader.NextFile(&name) == snagwell::DirectoryReader::Result::kSuccess) ...

#ifndef CRASH_UTIL_FILE_DIRECTORY_READER_H_
#define CRASH_UTIL_FILE_DIRECTORY_READER_H_

#include <windows.h>

#include "base/files/file_path.h"
#include "crash/util/win/scoped_handle.h"

namespace snagwell {

class DirectoryReader {
 public:
  enum class Result : int32_t { kError = -1, kSuccess = 0, kNoMoreFiles = 1 };

  DirectoryReader() = default;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;
  ~DirectoryReader() = default;

  // Starts the listing; false after logging ("Empty directory path", "FindFirstFile").
  bool Open(const base::FilePath& path);
  // The next entry's name alone (not joined to the directory); kNoMoreFiles at the end
  // without a message; kError after logging "FindNextFile".
  Result NextFile(base::FilePath* filename);
  // The attributes of the entry NextFile gave last (FILE_ATTRIBUTE_*), as the listing read
  // them, links not followed.
  DWORD Attributes() const { return find_data_.dwFileAttributes; }

 private:
  WIN32_FIND_DATAW find_data_ = {};
  ScopedSearchHANDLE handle_;
  bool first_entry_pending_ = false;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_FILE_DIRECTORY_READER_H_
