/*
 * Creates directory work items, either alone or appended to a list. Do asks the work item journal
 * first, then creates the directory with its missing ancestors by recursion, keeping in top_path_
 * the highest directory it made. Rollback walks from the requested path up to top_path_ and
 * removes each directory on the way, so directories that already existed are left alone.
 */
#include "installer/util/create_dir_work_item.h"

#include <memory>
#include <utility>

#include "base/logging.h"
#include "installer/util/work_item_journal.h"
#include "installer/util/work_item_list.h"

namespace installer {

std::unique_ptr<CreateDirWorkItem> WorkItem::CreateCreateDirWorkItem(const base::FilePath& path) {
  return std::unique_ptr<CreateDirWorkItem>(new CreateDirWorkItem(path));
}

WorkItem* WorkItemList::AddCreateDirWorkItem(const base::FilePath& path) {
  std::unique_ptr<WorkItem> item = CreateCreateDirWorkItem(path);
  WorkItem* added = item.get();
  AddWorkItem(std::move(item));
  return added;
}

CreateDirWorkItem::CreateDirWorkItem(const base::FilePath& path) : path_(path) {}

CreateDirWorkItem::~CreateDirWorkItem() = default;

// Tries `current` first; when that fails for any reason other than already existing, it creates
// the parent by recursion and then retries `current`. For example, when only C:\a exists, asking
// for C:\a\b\c fails on c, creates C:\a\b and sets top_path_ to it, then creates c without
// touching top_path_.
DWORD CreateDirWorkItem::CreateDirectoryAndAncestors(const base::FilePath& current) {
  const base::FilePath parent = current.DirName();
  // At a root, DirName returns the same path, which ends the recursion.
  if (parent == current) {
    LOG(ERROR) << "Failed to create any ancestor of directory " << path_;
    return ERROR_NO_MORE_FILES;
  }
  if (::CreateDirectoryW(current.value().c_str(), nullptr)) {
    VLOG(1) << "Created directory " << current;
    top_path_ = current;
    return ERROR_SUCCESS;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    VLOG(1) << "File or directory " << current << " already exists.";
    return ERROR_ALREADY_EXISTS;
  }
  const DWORD parent_result = CreateDirectoryAndAncestors(parent);
  // When no ancestor could be made, the error reported is the one from `current` itself.
  if (parent_result == ERROR_NO_MORE_FILES)
    return error;
  // The parent exists, so the failure on `current` is a real error and not a missing parent.
  if (parent_result == ERROR_ALREADY_EXISTS) {
    // The parent exists, so `current` cannot be made in it.
    ::SetLastError(error);
    PLOG(ERROR) << "Failed to create directory " << current.BaseName() << " in existing parent "
                << parent;
    return error;
  }
  if (parent_result != ERROR_SUCCESS)
    return parent_result;
  // This is the retry once the parent has been created.
  if (!::CreateDirectoryW(current.value().c_str(), nullptr)) {
    const DWORD retry_error = ::GetLastError();
    PLOG(ERROR) << "Failed to create directory " << current;
    return retry_error;
  }
  VLOG(1) << "Created directory " << current;
  return ERROR_SUCCESS;
}

bool CreateDirWorkItem::DoImpl() {
  if (!path_.IsAbsolute())
    return false;
  // The journal is asked before anything is created, and a refusal fails the item without touching
  // the disk.
  if (!WorkItemJournal::WillCreateDirectory(path_))
    return false;
  if (CreateDirectoryAndAncestors(path_) == ERROR_SUCCESS)
    return true;
  // Reached when creation failed or the path already existed; the attributes decide the result: a
  // directory succeeds, a missing path fails, and unreadable attributes are taken as a directory.
  const DWORD attributes = ::GetFileAttributesW(path_.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return false;
    PLOG(ERROR) << "Presuming that " << path_
                << " is a directory since its attributes cannot be read";
    return true;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    return true;
  LOG(ERROR) << path_ << " exists but is not a directory (attributes = " << attributes << ")";
  return false;
}

void CreateDirWorkItem::RollbackImpl() {
  // An empty top_path_ means this item created nothing, so there is nothing to remove.
  if (top_path_.empty())
    return;
  base::FilePath current = path_;
  while (true) {
    ::RemoveDirectoryW(current.value().c_str());  // A directory no longer empty stays.
    if (current == top_path_)
      break;
    const base::FilePath parent = current.DirName();
    if (parent == current)
      break;
    current = parent;
  }
}

}  // namespace installer
