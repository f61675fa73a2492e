/*
 * Compares two paths recursively and reports whether the destination matches the source as far as
 * this check goes. Both must be the same kind of entry, files must be the same size, and every
 * child of a source directory must match its namesake in the destination. File contents are never
 * read.
 */
#include "installer/util/duplicate_tree_detector.h"

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"

namespace installer {

bool IsIdenticalFileHierarchy(const base::FilePath& source_path, const base::FilePath& dest_path) {
  base::FileInfo source_info;
  base::FileInfo dest_info;
  if (!base::GetFileInfo(source_path, &source_info)) {
    PLOG(ERROR) << "Failed to get file info for source path: " << source_path;
    return false;
  }
  if (!base::GetFileInfo(dest_path, &dest_info)) {
    PLOG(ERROR) << "Failed to get file info for destination path: " << dest_path;
    return false;
  }
  if (source_info.is_directory != dest_info.is_directory) {
    VLOG(1) << "Path types differ: " << source_path << " vs " << dest_path;
    return false;
  }
  // Only sizes are compared: two 10-byte files with different bytes count as identical.
  if (!source_info.is_directory) {
    if (source_info.size == dest_info.size)
      return true;
    VLOG(1) << "Files differ in size: " << source_path << "(" << source_info.size << ") vs "
            << dest_path << "(" << dest_info.size << ")";
    return false;
  }
  // Only the source is listed, so extra entries in the destination never make the trees differ. A
  // source child missing from the destination fails at GetFileInfo in the recursive call.
  base::FileEnumerator enumerator(source_path, /*recursive=*/false,
                                  base::FileEnumerator::FILES | base::FileEnumerator::DIRECTORIES,
                                  L"", base::FileEnumerator::FolderSearchPolicy::MATCH_ONLY,
                                  base::FileEnumerator::ErrorPolicy::STOP_ENUMERATION);
  for (base::FilePath entry = enumerator.Next(); !entry.empty(); entry = enumerator.Next()) {
    const base::FilePath dest_entry = dest_path.Append(entry.BaseName().value());
    if (!IsIdenticalFileHierarchy(entry, dest_entry)) {
      VLOG(1) << "Sub-hierarchy differs: " << entry << " vs " << dest_entry;
      return false;
    }
  }
  // A listing error ends the loop just as the end of the list would. Checking error() here keeps a
  // partly listed directory from passing as identical.
  if (enumerator.error() != base::File::FILE_OK) {
    PLOG(ERROR) << "Failed to enumerate files in directory: " << source_path
                << " with error: " << base::File::ErrorToString(enumerator.error());
    return false;
  }
  return true;
}

}  // namespace installer
