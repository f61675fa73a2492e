/*
 * Keeps a temporary directory for the life of the object. Initialize builds the path and gets an
 * OwnedPath proof of what it created from CreateRunDirectory. Delete passes that proof to
 * RemoveRunDirectory and clears both fields, and the destructor calls Delete while a path is still
 * held. A directory that was there before gets no proof, so Delete clears the fields but leaves it
 * on disk.
 */
#include "installer/util/self_cleaning_temp_dir.h"

#include <windows.h>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "installer/util/file_removal.h"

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
  // For C:\x\a\b where only C:\x exists, top becomes b and then a; candidate C:\x exists, so
  // C:\x\a is returned. The candidate != top test ends the walk at a root, whose DirName is
  // itself.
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
  // Warns when a non-directory stands in the way.
  FindTopDirectoryToCreate(parent_dir);
  bool exists = false;
  std::optional<OwnedPath> proof = CreateRunDirectory(temp_dir, &exists);
  if (!exists)
    return false;
  if (!proof) {
    LOG(WARNING) << temp_dir.AsUTF8Unsafe()
                 << " was there before this run: it is not removed with the run.";
  }
  proof_ = std::move(proof);
  temp_dir_ = temp_dir;
  return true;
}

bool SelfCleaningTempDir::Delete() {
  if (temp_dir_.empty()) {
    LOG(ERROR) << "Attempting to Delete an uninitialized SelfCleaningTempDir.";
    return false;
  }
  if (proof_ && !RemoveRunDirectory(*proof_))
    return false;
  proof_.reset();
  temp_dir_ = base::FilePath();
  return true;
}

}  // namespace installer
