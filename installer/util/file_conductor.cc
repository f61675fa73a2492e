/*
 * Carries out FileConductor's deletions, moves and copies so that each can be reversed. Each
 * public call checks that its paths are absolute, then MoveImpl, CopyAndDeleteImpl or CopyImpl
 * tries one system call and, when that is refused, falls back to ForEachChild, which creates the
 * destination directory and recurses per child. Every change is announced to WorkItemJournal first
 * and then appended to journal_, which Undo replays from the back. cleanup_paths_ collects what
 * sits in backup directories so the destructor can delete it, and Undo clears it. Moves and copies
 * reach the system only through GetFileConductorMoveApi, so an installed fake sees every try.
 */
#include "installer/util/file_conductor.h"

#include <windows.h>

#include <utility>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/time/time.h"
#include "installer/util/file_removal.h"
#include "installer/util/work_item_journal.h"

namespace installer {

namespace {

// A refused primitive therefore costs at most two pauses (200 ms) before it fails.
constexpr int kAttempts = 3;
constexpr base::TimeDelta kRetryPause = base::TimeDelta::FromMilliseconds(100);

bool IsNotFound(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool IsExisting(DWORD error) {
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

// Null except while a ScopedFileConductorMoveApiForTesting is alive; GetFileConductorMoveApi
// returns the fake then.
FileConductorMoveApi* g_test_file_conductor_move_api = nullptr;

bool MoveFileOrDirectory(const base::FilePath& source, const base::FilePath& destination,
                         DWORD flags) {
  return GetFileConductorMoveApi().MoveFileEx(source, destination, flags);
}

// Runs `operation` up to three times, pausing between tries, while it fails with a refusal
// that a pause may clear. The last error stays that of the last try.
template <typename Operation>
bool TryWithPauses(const Operation& operation) {
  // attempt counts from 0, so with kAttempts 3 the operation runs at attempts 0, 1 and 2, and a
  // lasting error such as ERROR_FILE_NOT_FOUND ends the loop after the first.
  for (int attempt = 0;; ++attempt) {
    if (operation())
      return true;
    // Read at once, because the caller inspects this same error after false is returned.
    const DWORD error = ::GetLastError();
    if (IsLastingError(error) || attempt + 1 == kAttempts)
      return false;
    base::PlatformThread::Sleep(kRetryPause);
    ::SetLastError(error);
  }
}

// Never replaces an existing destination; across volumes a file may be copied and its source
// left in place when it cannot be deleted.
bool MoveWithRetry(const base::FilePath& source, const base::FilePath& destination) {
  // A directory cannot be moved this way across volumes; that refusal, ERROR_NOT_SAME_DEVICE, is
  // lasting and ends the retries after one try.
  return TryWithPauses(
      [&] { return MoveFileOrDirectory(source, destination, MOVEFILE_COPY_ALLOWED); });
}

bool RemoveDirectoryWithRetry(const base::FilePath& path) {
  // Succeeds only on an empty directory, which is why Undo must reverse a directory's children
  // before it.
  return TryWithPauses([&] { return ::RemoveDirectoryW(path.value().c_str()) != FALSE; });
}

// Never overwrites an existing destination.
bool CopyWithRetry(const base::FilePath& source, const base::FilePath& destination) {
  return TryWithPauses(
      [&] { return GetFileConductorMoveApi().CopyToNewFile(source, destination); });
}

// kFileNotFound comes back with the not-found error still the last error; MoveImpl reads it to
// tell a real rename from a copy.
enum DeleteResult { kFileDeleted = 0, kFileNotFound = 1, kFileDeleteFailed = 2 };

// A read-only file is refused with ERROR_ACCESS_DENIED; only then, and only if the read-only
// attribute is set, is the attribute cleared and the deletion tried once more. Any other refusal
// is returned as kFileDeleteFailed with its error as the last error.
DeleteResult DeleteFileAndClearReadOnly(const base::FilePath& path) {
  const wchar_t* name = path.value().c_str();
  if (::DeleteFileW(name))
    return kFileDeleted;
  const DWORD error = ::GetLastError();
  if (IsNotFound(error))
    return kFileNotFound;
  if (error != ERROR_ACCESS_DENIED)
    return kFileDeleteFailed;
  const DWORD attributes = ::GetFileAttributesW(name);
  // GetFileAttributesW may change the last error, so the not-read-only case below sets
  // ERROR_ACCESS_DENIED again for the retry loop and the caller's log.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    if (!::SetFileAttributesW(name, attributes & ~FILE_ATTRIBUTE_READONLY))
      return kFileDeleteFailed;
    return ::DeleteFileW(name) ? kFileDeleted : kFileDeleteFailed;
  }
  ::SetLastError(ERROR_ACCESS_DENIED);
  return kFileDeleteFailed;
}

// Like TryWithPauses but keyed on the result: kFileDeleted or kFileNotFound ends it at once, and
// after the last try both result and last error are those of that try.
DeleteResult DeleteFileWithRetry(const base::FilePath& path) {
  for (int attempt = 0;; ++attempt) {
    const DeleteResult result = DeleteFileAndClearReadOnly(path);
    if (result != kFileDeleteFailed || IsLastingError(::GetLastError()) ||
        attempt + 1 == kAttempts) {
      return result;
    }
    base::PlatformThread::Sleep(kRetryPause);
  }
}

}  // namespace

// Example: a sharing violation from a held file is not listed, so it is retried;
// ERROR_NOT_SAME_DEVICE is, so a cross-volume directory move fails after one try and MoveImpl
// walks the tree instead.
bool IsLastingError(DWORD error) {
  if (IsNotFound(error) || IsExisting(error))
    return true;
  switch (error) {
    case ERROR_NOT_SAME_DEVICE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_PARAMETER:
      return true;
    default:
      return false;
  }
}

FileConductorMoveApi::~FileConductorMoveApi() = default;

bool FileConductorMoveApi::MoveFileEx(const base::FilePath& source,
                                      const base::FilePath& destination, DWORD flags) {
  return ::MoveFileExW(source.value().c_str(), destination.value().c_str(), flags) != FALSE;
}

bool FileConductorMoveApi::CopyToNewFile(const base::FilePath& source,
                                         const base::FilePath& destination) {
  return installer::CopyToNewFile(source, destination);
}

FileConductorMoveApi& GetFileConductorMoveApi() {
  // Constructed on first use; a test fake overrides it only while installed.
  static FileConductorMoveApi system_api;
  return g_test_file_conductor_move_api ? *g_test_file_conductor_move_api : system_api;
}

ScopedFileConductorMoveApiForTesting::ScopedFileConductorMoveApiForTesting(
    FileConductorMoveApi* api)
    : previous_(g_test_file_conductor_move_api) {
  // The outer fake is kept in previous_ and put back by the destructor, which lets scopes nest.
  g_test_file_conductor_move_api = api;
}

ScopedFileConductorMoveApiForTesting::~ScopedFileConductorMoveApiForTesting() {
  g_test_file_conductor_move_api = previous_;
}

FileConductor::FileConductor(const base::FilePath& temp_dir) : temp_dir_(temp_dir) {}

FileConductor::~FileConductor() {
  // Newest first, so paths parked inside a backup directory go before that directory; a failure is
  // only logged, since a destructor cannot report it.
  for (auto it = cleanup_paths_.rbegin(); it != cleanup_paths_.rend(); ++it) {
    if (!base::DeletePathRecursively(*it))
      PLOG(WARNING) << "Failed to fully delete " << *it << " on cleanup.";
  }
}

bool FileConductor::DeleteEntry(const base::FilePath& path) {
  base::ScopedBlockingCall scoped_blocking_call(FROM_HERE, base::BlockingType::kMayBlock);
  // Checked before the backup directory is made, so a rejected path leaves no journal entry and
  // nothing under temp_dir_.
  if (!path.IsAbsolute())
    return false;
  const base::FilePath backup = CreateBackupDirectory();
  if (backup.empty())
    return false;
  // The entry keeps its base name inside the backup, e.g. C:\x\Application goes to
  // <backup>\Application. kSourceMissing counts as deleted, and the empty backup stays journalled
  // and listed for cleanup.
  return MoveImpl(path, backup.Append(path.BaseName().value()), /*lenient=*/false,
                  /*record_cleanup=*/true) != kMoveFailed;
}

bool FileConductor::MoveEntry(const base::FilePath& source, const base::FilePath& destination,
                              bool lenient) {
  base::ScopedBlockingCall scoped_blocking_call(FROM_HERE, base::BlockingType::kMayBlock);
  if (!source.IsAbsolute() || !destination.IsAbsolute())
    return false;
  // Only kMoveSucceeded counts, so a missing source fails here unlike in DeleteEntry; nothing is
  // listed for cleanup because the result is meant to stay.
  return MoveImpl(source, destination, lenient, /*record_cleanup=*/false) == kMoveSucceeded;
}

bool FileConductor::CopyEntry(const base::FilePath& source, const base::FilePath& destination) {
  base::ScopedBlockingCall scoped_blocking_call(FROM_HERE, base::BlockingType::kMayBlock);
  if (!source.IsAbsolute() || !destination.IsAbsolute())
    return false;
  return CopyImpl(source, destination);
}

void FileConductor::Undo() {
  // Newest first: a removed directory is recreated before its children move back into it, and a
  // created directory is removed only after its children have left.
  while (!journal_.empty()) {
    const JournalEntry& entry = journal_.back();
    if (const auto* moved = std::get_if<MovedEntry>(&entry)) {
      if (!MoveWithRetry(moved->destination, moved->source)) {
        PLOG(ERROR) << "MoveFileEx failed while reversing movement of " << moved->source << " to "
                    << moved->destination;
      }
    } else if (const auto* created = std::get_if<DirectoryCreatedEntry>(&entry)) {
      if (!RemoveDirectoryWithRetry(created->path))
        PLOG(ERROR) << "RemoveDirectory failed while reversing creation of " << created->path;
    } else if (const auto* removed = std::get_if<DirectoryRemovedEntry>(&entry)) {
      if (!::CreateDirectoryW(removed->path.value().c_str(), nullptr))
        PLOG(ERROR) << "CreateDirectory failed while reversing removal of " << removed->path;
    } else if (const auto* copied = std::get_if<CopiedEntry>(&entry)) {
      if (DeleteFileWithRetry(copied->destination) != kFileDeleted)
        PLOG(ERROR) << "DeleteFile failed while reversing copy to " << copied->destination;
    } else if (const auto* copied_moved = std::get_if<CopiedAndMovedEntry>(&entry)) {
      // The copy back comes first and the destination is deleted only after it succeeded, so a
      // failed reversal leaves the file at its destination rather than losing it.
      if (!CopyWithRetry(copied_moved->destination, copied_moved->source)) {
        PLOG(ERROR) << "CopyFile failed while reversing copy-and-move of " << copied_moved->source
                    << " to " << copied_moved->destination;
      } else if (DeleteFileWithRetry(copied_moved->destination) != kFileDeleted) {
        PLOG(ERROR) << "DeleteFile failed while reversing copy-and-move of " << copied_moved->source
                    << " to " << copied_moved->destination;
      }
    }
    // Popped even when the reversal failed, so later entries are still tried and a second Undo
    // finds nothing.
    journal_.pop_back();
  }
  // Whatever a failed reversal left in a backup directory stays on disk.
  cleanup_paths_.clear();
}

base::FilePath FileConductor::CreateBackupDirectory() {
  base::FilePath backup;
  // The directory is created before WorkItemJournal hears of it and removed again if
  // DidCreateDirectory returns false; the empty path returned then makes DeleteEntry fail.
  if (!base::CreateTemporaryDirInDir(temp_dir_, L"", &backup)) {
    PLOG(ERROR) << "Failed to create backup directory in " << temp_dir_;
    return base::FilePath();
  }
  if (!WorkItemJournal::DidCreateDirectory(backup)) {
    ::RemoveDirectoryW(backup.value().c_str());
    return base::FilePath();
  }
  // Journalled so Undo removes the emptied backup, and listed so the destructor deletes it along
  // with its contents.
  journal_.push_back(DirectoryCreatedEntry{backup});
  cleanup_paths_.push_back(backup);
  return backup;
}

bool FileConductor::CreateDirectoryWithRetry(const base::FilePath& path, bool record_cleanup) {
  // CreateDirectoryW is not recursive: the parent must exist, which ForEachChild ensures by
  // creating directories top down.
  if (!WorkItemJournal::WillCreateDirectory(path))
    return false;
  for (int attempt = 0;; ++attempt) {
    if (::CreateDirectoryW(path.value().c_str(), nullptr))
      break;
    // An existing directory (a failure here) or a missing parent stays as it is.
    if (IsLastingError(::GetLastError()) || attempt + 1 == kAttempts) {
      PLOG(ERROR) << "Failed to create directory " << path;
      return false;
    }
    base::PlatformThread::Sleep(kRetryPause);
  }
  // Journalled only after success, so Undo never removes a directory the conductor did not make.
  journal_.push_back(DirectoryCreatedEntry{path});
  if (record_cleanup)
    cleanup_paths_.push_back(path);
  return true;
}

FileConductor::MoveResult FileConductor::MoveImpl(const base::FilePath& source,
                                                  const base::FilePath& destination, bool lenient,
                                                  bool record_cleanup) {
  // WorkItemJournal is asked before any change; its refusal fails the move with nothing done.
  if (!WorkItemJournal::WillMovePath(source, destination))
    return kMoveFailed;
  if (MoveWithRetry(source, destination)) {
    // With MOVEFILE_COPY_ALLOWED a file can reach another volume as a copy while its source stays,
    // so success does not prove the source went.
    if (lenient) {
      // A source still present means a copy: only the copy is journalled, so Undo deletes it and
      // leaves the source.
      if (base::PathExists(source)) {
        VLOG(1) << "Copied " << source << " to " << destination
                << " instead of moving; proceeding due to lenient deletion";
        journal_.push_back(CopiedEntry{destination});
      } else {
        VLOG(1) << "Moved " << source << " to " << destination;
        journal_.push_back(MovedEntry{source, destination});
      }
    } else {
      // Strict: the source is deleted now. kFileDeleted means a copy had left it behind; a
      // not-found error means the rename moved it.
      const DeleteResult deleted = DeleteFileWithRetry(source);
      if (deleted == kFileDeleted) {
        VLOG(1) << "Copied " << source << " to " << destination << " and deleted the source";
        journal_.push_back(CopiedAndMovedEntry{source, destination});
      } else if (IsNotFound(::GetLastError())) {
        VLOG(1) << "Moved " << source << " to " << destination;
        journal_.push_back(MovedEntry{source, destination});
      } else {
        PLOG(ERROR) << "Failed to delete " << source << " after copying it to " << destination;
        // The copy is journalled although the move failed, so Undo removes it.
        journal_.push_back(CopiedEntry{destination});
        if (record_cleanup)
          cleanup_paths_.push_back(destination);
        return kMoveFailed;
      }
    }
    if (record_cleanup)
      cleanup_paths_.push_back(destination);
    return kMoveSucceeded;
  }

  // Not found gives kSourceMissing, which DeleteEntry accepts and MoveEntry rejects; an existing
  // destination fails without a walk, so nothing is merged into an existing tree.
  const DWORD error = ::GetLastError();
  if (IsNotFound(error)) {
    VLOG(1) << "Could not move " << source << ", as it does not exist";
    return kSourceMissing;
  }
  if (IsExisting(error)) {
    PLOG(ERROR) << "Failed to move " << source << " to " << destination;
    return kMoveFailed;
  }

  // Other refusals, such as a held file inside a directory or a directory across volumes, lead to
  // a walk; children are not listed for cleanup, since ForEachChild lists their parent destination
  // when record_cleanup is set.
  VLOG(1) << "Attempting manual move of directory " << source << " to " << destination;
  const MoveResult walk = ForEachChild(
      source, destination, record_cleanup,
      [this, lenient](const base::FilePath& child_source, const base::FilePath& child_destination) {
        // A child that vanished meanwhile is accepted.
        return MoveImpl(child_source, child_destination, lenient,
                        /*record_cleanup=*/false) != kMoveFailed;
      });
  // kSourceMissing from the walk means the source could not be listed as a directory, e.g. a held
  // file; it is then copied and its source deleted.
  switch (walk) {
    case kMoveFailed:
      return kMoveFailed;
    case kSourceMissing:
      return CopyAndDeleteImpl(source, destination, lenient, record_cleanup) ? kMoveSucceeded
                                                                             : kMoveFailed;
    case kMoveSucceeded:
      break;
  }
  // After every child moved the source should be empty; under lenient a child whose source stayed
  // keeps it non-empty, and that failed removal is accepted.
  return RemoveEmptiedDirectory(source, lenient) ? kMoveSucceeded : kMoveFailed;
}

bool FileConductor::RemoveEmptiedDirectory(const base::FilePath& source, bool lenient) {
  if (!WorkItemJournal::WillRemoveDirectory(source))
    return false;
  if (RemoveDirectoryWithRetry(source)) {
    // Journalled so Undo recreates the directory before its children move back.
    journal_.push_back(DirectoryRemovedEntry{source});
    return true;
  }
  if (lenient) {
    VLOG(1) << "Failed to delete empty directory " << source
            << "; proceeding due to lenient deletion: "
            << base::SystemErrorCodeToString(::GetLastError());
    return true;
  }
  PLOG(ERROR) << "Failed to delete empty directory " << source;
  return false;
}

FileConductor::MoveResult FileConductor::ForEachChild(const base::FilePath& source,
                                                      const base::FilePath& destination,
                                                      bool record_cleanup,
                                                      const ChildOperation& operation) {
  // Non-recursive, since the caller's operation recurses per child; STOP_ENUMERATION ends at the
  // first error, so error() can be checked after the loop.
  base::FileEnumerator enumerator(source, /*recursive=*/false,
                                  base::FileEnumerator::FILES | base::FileEnumerator::DIRECTORIES,
                                  L"", base::FileEnumerator::FolderSearchPolicy::MATCH_ONLY,
                                  base::FileEnumerator::ErrorPolicy::STOP_ENUMERATION);
  base::FilePath child = enumerator.Next();
  // No first child: either the listing failed, reported as kSourceMissing before anything is
  // created, or the directory is empty and only the destination is made.
  if (child.empty()) {
    if (enumerator.error() != base::File::FILE_OK) {
      // ERROR_DIRECTORY, a listing of something that is not a directory, is not logged, as callers
      // then treat the source as a file.
      if (::GetLastError() != ERROR_DIRECTORY)
        PLOG(ERROR) << "Failed to enumerate contents of directory " << source;
      return kSourceMissing;
    }
    return CreateDirectoryWithRetry(destination, record_cleanup) ? kMoveSucceeded : kMoveFailed;
  }
  // Created before the first child so each child has a parent; being journalled first, it is
  // removed last by Undo.
  if (!CreateDirectoryWithRetry(destination, record_cleanup))
    return kMoveFailed;
  for (; !child.empty(); child = enumerator.Next()) {
    // Stops at the first failing child; children handled so far stay journalled for Undo.
    if (!operation(child, destination.Append(child.BaseName().value())))
      return kMoveFailed;
  }
  // A listing cut short after some children fails the walk rather than leave the rest behind
  // unnoticed.
  if (enumerator.error() != base::File::FILE_OK) {
    PLOG(ERROR) << "Failed while enumerating contents of directory " << source;
    return kMoveFailed;
  }
  return kMoveSucceeded;
}

bool FileConductor::CopyAndDeleteImpl(const base::FilePath& source,
                                      const base::FilePath& destination, bool lenient,
                                      bool record_cleanup) {
  if (!WorkItemJournal::WillMovePath(source, destination))
    return false;
  if (CopyWithRetry(source, destination)) {
    // Source gone: the reversal of CopiedAndMovedEntry copies the file back before deleting the
    // destination.
    if (DeleteFileWithRetry(source) == kFileDeleted) {
      VLOG(1) << "Copied " << source << " to " << destination << " and deleted the source";
      journal_.push_back(CopiedAndMovedEntry{source, destination});
      if (record_cleanup)
        cleanup_paths_.push_back(destination);
      return true;
    }
    // The copy is journalled whether or not lenient accepts it, so Undo removes it.
    journal_.push_back(CopiedEntry{destination});
    if (record_cleanup)
      cleanup_paths_.push_back(destination);
    if (lenient) {
      VLOG(1) << "Copied " << source << " to " << destination
              << " but failed to delete it; proceeding due to lenient deletion: "
              << base::SystemErrorCodeToString(::GetLastError());
      return true;
    }
    PLOG(ERROR) << "Failed to delete " << source << " after copying it to " << destination;
    return false;
  }

  // Saved for the log below, since the walk overwrites the last error.
  const DWORD copy_error = ::GetLastError();
  // Any copy failure, a missing source included, is retried as a directory walk; a source that
  // cannot be listed then fails with the copy's error logged.
  VLOG(1) << "Attempting manual copy of presumed directory " << source << " to " << destination;
  const MoveResult walk = ForEachChild(
      source, destination, record_cleanup,
      [this, lenient, record_cleanup](const base::FilePath& child_source,
                                      const base::FilePath& child_destination) {
        return CopyAndDeleteImpl(child_source, child_destination, lenient, record_cleanup);
      });
  switch (walk) {
    case kMoveFailed:
      return false;
    case kSourceMissing:
      ::SetLastError(copy_error);
      PLOG(ERROR) << "Failed to copy " << source << " to " << destination
                  << " with the following error, then failed to enumerate its contents to "
                     "copy it recursively";
      return false;
    case kMoveSucceeded:
      break;
  }
  return RemoveEmptiedDirectory(source, lenient);
}

bool FileConductor::CopyImpl(const base::FilePath& source, const base::FilePath& destination) {
  // The copy's error is saved across DidWriteFile so the checks and logs below see it.
  if (!WorkItemJournal::WillWriteFile(destination))
    return false;
  const bool copied = CopyWithRetry(source, destination);
  const DWORD copy_error = ::GetLastError();
  const bool recorded = WorkItemJournal::DidWriteFile(destination, copied);
  ::SetLastError(copy_error);
  if (copied) {
    journal_.push_back(CopiedEntry{destination});
    VLOG(1) << "Copied " << source << " to " << destination;
    // A successful copy still fails the call when DidWriteFile returns false; it stays journalled
    // so Undo deletes it.
    return recorded;
  }
  if (IsNotFound(::GetLastError())) {
    VLOG(1) << "Could not copy " << source << ", as it does not exist";
    return false;
  }
  PLOG(ERROR) << "Failed to copy " << source << " to " << destination;
  VLOG(1) << "Attempting manual copy of directory " << source << " to " << destination;
  // Other refusals go to a walk; a file source cannot be listed, so e.g. a file copied onto an
  // existing file fails with nothing created. Only a complete walk counts.
  return ForEachChild(
             source, destination, /*record_cleanup=*/false,
             [this](const base::FilePath& child_source, const base::FilePath& child_destination) {
               return CopyImpl(child_source, child_destination);
             }) == kMoveSucceeded;
}

}  // namespace installer
