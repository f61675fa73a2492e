#include "installer/util/self_cleaning_temp_dir.h"

#include <windows.h>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "installer/util/delete_after_reboot_helper.h"

namespace installer {

SelfCleaningTempDir::SelfCleaningTempDir() = default;

SelfCleaningTempDir::~SelfCleaningTempDir() {
  if (!temp_dir_.empty() && !Delete())
    LOG(WARNING) << "Failed to clean temp dir in dtor " << temp_dir_.AsUTF8Unsafe();
}

// static
base::FilePath SelfCleaningTempDir::FindTopDirectoryToCreate(const base::FilePath& parent_dir) {
  if (base::PathExists(parent_dir))
    return base::FilePath();

  base::FilePath top;
  base::FilePath candidate = parent_dir;
  do {
    top = candidate;
    candidate = top.DirName();
  } while (candidate != top && !base::PathExists(candidate));

  if (!base::DirectoryExists(candidate)) {
    LOG(WARNING) << "A non-directory is at the base of the path leading to a desired temp "
                    "directory location: "
                 << candidate.AsUTF8Unsafe();
  }
  return top;
}

bool SelfCleaningTempDir::Initialize(const base::FilePath& parent_dir,
                                     std::wstring_view temp_name) {
  if (!temp_dir_.empty()) {
    LOG(ERROR) << "Attempting to re-initialize a SelfSelfCleaningTempDir.";
    return false;
  }
  base::FilePath temp_dir = parent_dir.Append(temp_name);
  base::FilePath base_dir = FindTopDirectoryToCreate(parent_dir);
  if (!base::CreateDirectoryTree(temp_dir))
    return false;
  base_dir_ = base_dir;
  temp_dir_ = temp_dir;
  return true;
}

bool SelfCleaningTempDir::Delete() {
  if (temp_dir_.empty()) {
    LOG(ERROR) << "Attempting to Delete an uninitialized SelfCleaningTempDir.";
    return false;
  }

  base::FilePath next_dir = temp_dir_.DirName();
  bool schedule_deletes = false;

  if (!base::DeletePathRecursively(temp_dir_)) {
    LOG(WARNING) << "Failed to delete temporary directory " << temp_dir_.AsUTF8Unsafe()
                 << ". Scheduling for deletion at reboot.";
    schedule_deletes = true;
    if (!ScheduleDirectoryForDeletion(temp_dir_))
      return false;
  }

  if (!base_dir_.empty()) {
    while (true) {
      if (!schedule_deletes && !::RemoveDirectoryW(next_dir.value().c_str())) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_DIR_NOT_EMPTY) {
          ::SetLastError(error);
          PLOG(WARNING) << "Error removing directory " << next_dir.AsUTF8Unsafe();
        }
        schedule_deletes = true;
      }
      // Once one level stays, every level above it can only go at reboot (if empty then).
      if (schedule_deletes)
        ScheduleFileSystemEntityForDeletion(next_dir);
      const base::FilePath parent = next_dir.DirName();
      if (next_dir == base_dir_ || parent == next_dir)
        break;
      next_dir = parent;
    }
  }

  base_dir_ = base::FilePath();
  temp_dir_ = base::FilePath();
  return true;
}

}  // namespace installer
