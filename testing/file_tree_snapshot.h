// Test helper: a byte-exact picture of a directory tree (every file's content and every
// directory, by path relative to the top), to compare a tree before and after an operation.

#ifndef TESTING_FILE_TREE_SNAPSHOT_H_
#define TESTING_FILE_TREE_SNAPSHOT_H_

#include <windows.h>

#include <map>
#include <string>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"

namespace testing_support {

// Relative path -> file content, or "<dir>" for a directory. A missing top gives an empty
// map; a top that is a file gives one entry under the name "".
inline std::map<std::wstring, std::string> TreeSnapshot(const base::FilePath& top) {
  std::map<std::wstring, std::string> snapshot;
  const DWORD attributes = ::GetFileAttributesW(top.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return snapshot;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    base::ReadFileToString(top, &snapshot[L""]);
    return snapshot;
  }
  snapshot[L""] = "<dir>";
  base::FileEnumerator it(top, /*recursive=*/true,
                          base::FileEnumerator::FILES | base::FileEnumerator::DIRECTORIES);
  for (base::FilePath path = it.Next(); !path.empty(); path = it.Next()) {
    const std::wstring relative = path.value().substr(top.value().size() + 1);
    if (it.GetInfo().IsDirectory())
      snapshot[relative] = "<dir>";
    else
      base::ReadFileToString(path, &snapshot[relative]);
  }
  return snapshot;
}

// Writes `content` to `path`, creating its parent directories.
inline bool WriteTreeFile(const base::FilePath& path, const std::string& content) {
  return base::CreateDirectoryTree(path.DirName()) && base::WriteFileFromView(path, content);
}

}  // namespace testing_support

#endif  // TESTING_FILE_TREE_SNAPSHOT_H_
