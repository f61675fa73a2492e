/*
 * Lists a directory with FindFirstFileExW and FindNextFileW. Open stores the first entry in
 * find_data_ and marks it pending, so NextFile hands it out before asking the system for more,
 * skipping "." and "..".
 */
#include "crash/util/file/directory_reader.h"

#include "base/logging.h"

namespace snagwell {

bool DirectoryReader::Open(const base::FilePath& path) {
  if (path.empty()) {
    LOG(ERROR) << "Empty directory path";
    return false;
  }
  handle_.reset(::FindFirstFileExW(path.Append(L"*").value().c_str(), FindExInfoBasic, &find_data_,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (!handle_.is_valid()) {
    PLOG(ERROR) << "FindFirstFile";
    return false;
  }
  first_entry_pending_ = true;
  return true;
}

DirectoryReader::Result DirectoryReader::NextFile(base::FilePath* filename) {
  // NextFile reports an error without logging when Open was never called or failed.
  if (!handle_.is_valid())
    return Result::kError;
  for (;;) {
    if (first_entry_pending_) {
      first_entry_pending_ = false;
    } else if (!::FindNextFileW(handle_.get(), &find_data_)) {
      // The normal end of the listing is kept apart from failure and is not logged.
      if (::GetLastError() == ERROR_NO_MORE_FILES)
        return Result::kNoMoreFiles;
      PLOG(ERROR) << "FindNextFile";
      return Result::kError;
    }
    const std::wstring_view name(find_data_.cFileName);
    if (name == L"." || name == L"..")
      continue;
    *filename = base::FilePath(name);
    return Result::kSuccess;
  }
}

}  // namespace snagwell
