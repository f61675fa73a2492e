// FileConductor: performs the file-system changes of the file-tree work items so that they
// can be undone. It deletes a file or tree by moving it into a fresh backup directory under
// its temporary directory, moves and copies files and trees, and records each elementary
// change in a journal that `Undo` replays backwards. A conductor destroyed without `Undo`
// deletes what it parked in its backup directories.
//
// It is written for files held open by a running browser or a scanner: every primitive is
// retried (three attempts, 100 ms apart) unless its refusal is one that no pause changes (a
// missing path, an existing destination, a move to another volume), moves fall back to
// copies, directory moves fall back to walking the tree, and a lenient move accepts a copy
// whose source cannot be removed.
//
//   FileConductor conductor(temp_dir);
//   if (!conductor.DeleteEntry(old_dir) || !conductor.MoveEntry(new_dir, old_dir, false))
//     conductor.Undo();
//
// All paths must be absolute. Thread-safety: used on one thread.

#ifndef INSTALLER_UTIL_FILE_CONDUCTOR_H_
#define INSTALLER_UTIL_FILE_CONDUCTOR_H_

#include <windows.h>

#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

#include "base/files/file_path.h"

namespace installer {

// Whether `error` (a Windows error of a failed file operation) is a refusal that no pause
// changes: the path is missing or malformed, the destination exists, the entry is of the
// wrong kind (a device or a FIFO where a file was expected), or a directory would have to
// cross volumes. Every retry of a file operation in the installer asks this: only other
// refusals (a file held open, a deletion still pending, a scanner's handle) are tried again.
bool IsLastingError(DWORD error);

// The conductor's calls that rename files and directories (MoveFileExW) and copy files
// (CopyToNewFile of the removal module). Seam: Wine renames a directory even while a file inside it
// is held open without delete sharing, and all of a test machine's paths lie on one volume, so
// tests install a fake with `ScopedFileConductorMoveApiForTesting`
// (testing/file_conductor_move_rules.h) to play Windows' refusals and cross-volume moves, and
// to count the tries of each call. The defaults call the system.
class FileConductorMoveApi {
 public:
  virtual ~FileConductorMoveApi();
  // As MoveFileExW: true on success, else false with the last error set.
  virtual bool MoveFileEx(const base::FilePath& source, const base::FilePath& destination,
                          DWORD flags);
  // As CopyFileW with fail-if-exists: true on success, else false with the last error set.
  virtual bool CopyToNewFile(const base::FilePath& source, const base::FilePath& destination);
};

// The process-wide instance: the system's unless a test installed a fake.
FileConductorMoveApi& GetFileConductorMoveApi();

// Installs `api` for the scope's lifetime; the caller keeps ownership. Scopes nest.
class ScopedFileConductorMoveApiForTesting {
 public:
  explicit ScopedFileConductorMoveApiForTesting(FileConductorMoveApi* api);
  ScopedFileConductorMoveApiForTesting(const ScopedFileConductorMoveApiForTesting&) = delete;
  ScopedFileConductorMoveApiForTesting& operator=(const ScopedFileConductorMoveApiForTesting&) =
      delete;
  ~ScopedFileConductorMoveApiForTesting();

 private:
  FileConductorMoveApi* previous_;
};

class FileConductor {
 public:
  // A file or directory was moved from `source` to `destination`.
  struct MovedEntry {
    base::FilePath source;
    base::FilePath destination;
  };
  // The conductor created the directory `path`.
  struct DirectoryCreatedEntry {
    base::FilePath path;
  };
  // The conductor removed the emptied directory `path`.
  struct DirectoryRemovedEntry {
    base::FilePath path;
  };
  // A file was copied to `destination`; its source stays.
  struct CopiedEntry {
    base::FilePath destination;
  };
  // A file was copied to `destination` and its `source` deleted.
  struct CopiedAndMovedEntry {
    base::FilePath source;
    base::FilePath destination;
  };
  // The variant index is the entry's kind (0 to 4, in the order above).
  using JournalEntry = std::variant<MovedEntry, DirectoryCreatedEntry, DirectoryRemovedEntry,
                                    CopiedEntry, CopiedAndMovedEntry>;

  // Outcome of a move and of a tree walk.
  enum MoveResult : int32_t {
    kMoveSucceeded = 0,
    // The source does not exist (for a tree walk: it cannot be listed as a directory).
    kSourceMissing = 1,
    kMoveFailed = 2,
  };

  // Backup directories are created inside `temp_dir`.
  explicit FileConductor(const base::FilePath& temp_dir);
  FileConductor(const FileConductor&) = delete;
  FileConductor& operator=(const FileConductor&) = delete;
  // Deletes the parked backups (unless `Undo` ran); the journal is dropped unapplied.
  ~FileConductor();

  // Moves `path` (file or tree) into a new backup directory. A missing path counts as
  // deleted. False on failure, with the completed part journalled.
  bool DeleteEntry(const base::FilePath& path);
  // Moves `source` (file or tree) to `destination`, which must not exist. With `lenient`, a
  // file whose source cannot be deleted after being copied still counts as moved. A missing
  // source is a failure.
  bool MoveEntry(const base::FilePath& source, const base::FilePath& destination, bool lenient);
  // Copies `source` (file or tree) to `destination`, which must not exist.
  bool CopyEntry(const base::FilePath& source, const base::FilePath& destination);
  // Reverses every journalled change, newest first; failures are logged and skipped. Nothing
  // is deleted at destruction afterwards.
  void Undo();

  const std::vector<JournalEntry>& journal() const { return journal_; }
  const std::vector<base::FilePath>& cleanup_paths() const { return cleanup_paths_; }

 private:
  using ChildOperation =
      std::function<bool(const base::FilePath& source, const base::FilePath& destination)>;

  base::FilePath CreateBackupDirectory();
  bool CreateDirectoryWithRetry(const base::FilePath& path, bool record_cleanup);
  MoveResult MoveImpl(const base::FilePath& source, const base::FilePath& destination, bool lenient,
                      bool record_cleanup);
  MoveResult ForEachChild(const base::FilePath& source, const base::FilePath& destination,
                          bool record_cleanup, const ChildOperation& operation);
  bool CopyAndDeleteImpl(const base::FilePath& source, const base::FilePath& destination,
                         bool lenient, bool record_cleanup);
  bool CopyImpl(const base::FilePath& source, const base::FilePath& destination);
  // Removes the emptied `source` directory after its children went; lenient accepts failure.
  bool RemoveEmptiedDirectory(const base::FilePath& source, bool lenient);

  const base::FilePath temp_dir_;
  std::vector<JournalEntry> journal_;
  std::vector<base::FilePath> cleanup_paths_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_FILE_CONDUCTOR_H_
