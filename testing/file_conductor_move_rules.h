// Test helper: a `FileConductorMoveApi` that renames as Windows does where Wine does not.
// Windows refuses to rename a directory while a file inside it is open without delete
// sharing (Wine renames it), and a move to another volume copies a file (leaving the source
// when it cannot be deleted) and refuses a directory. Installed for its lifetime.

#ifndef TESTING_FILE_CONDUCTOR_MOVE_RULES_H_
#define TESTING_FILE_CONDUCTOR_MOVE_RULES_H_

#include <windows.h>

#include <vector>

#include "base/files/file_path.h"
#include "installer/util/file_conductor.h"

namespace testing_support {

class WindowsMoveRules : public installer::FileConductorMoveApi {
 public:
  // A file the test holds open without delete sharing.
  void AddHeldFile(const base::FilePath& path) { held_.push_back(path); }
  // Every move then crosses a volume boundary.
  void set_cross_volume(bool cross_volume) { cross_volume_ = cross_volume; }

  bool MoveFileEx(const base::FilePath& source, const base::FilePath& destination,
                  DWORD flags) override {
    const DWORD attributes = ::GetFileAttributesW(source.value().c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      if (cross_volume_)
        return Fail(ERROR_NOT_SAME_DEVICE);
      for (const base::FilePath& held : held_) {
        if (source.IsParent(held))
          return Fail(ERROR_ACCESS_DENIED);
      }
    } else if (attributes != INVALID_FILE_ATTRIBUTES && cross_volume_) {
      if (!(flags & MOVEFILE_COPY_ALLOWED))
        return Fail(ERROR_NOT_SAME_DEVICE);
      if (::GetFileAttributesW(destination.value().c_str()) != INVALID_FILE_ATTRIBUTES)
        return Fail(ERROR_ALREADY_EXISTS);
      if (!::CopyFileW(source.value().c_str(), destination.value().c_str(), TRUE))
        return false;
      ::DeleteFileW(source.value().c_str());  // The source may stay behind.
      return true;
    }
    return FileConductorMoveApi::MoveFileEx(source, destination, flags);
  }

 private:
  static bool Fail(DWORD error) {
    ::SetLastError(error);
    return false;
  }

  std::vector<base::FilePath> held_;
  bool cross_volume_ = false;
  installer::ScopedFileConductorMoveApiForTesting scope_{this};
};

}  // namespace testing_support

#endif  // TESTING_FILE_CONDUCTOR_MOVE_RULES_H_
