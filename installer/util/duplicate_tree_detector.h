// IsIdenticalFileHierarchy: whether a destination already holds the hierarchy of a source,
// as the move-tree work item's "skip if identical" option needs. Files count as identical
// when their sizes match (contents are not read); the test is one-way, so entries found only
// under the destination do not make a difference. Thread-safety: keeps no state.

#ifndef INSTALLER_UTIL_DUPLICATE_TREE_DETECTOR_H_
#define INSTALLER_UTIL_DUPLICATE_TREE_DETECTOR_H_

#include "base/files/file_path.h"

namespace installer {

// True when every file and directory under `source_path` exists under `dest_path` with the
// same kind and, for files, the same size. False when either side cannot be examined.
bool IsIdenticalFileHierarchy(const base::FilePath& source_path, const base::FilePath& dest_path);

}  // namespace installer

#endif  // INSTALLER_UTIL_DUPLICATE_TREE_DETECTOR_H_
