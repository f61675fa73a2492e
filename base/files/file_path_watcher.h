// FilePathWatcher: reports changes to one path (a file or a directory, which need not exist
// yet) to a callback on the sequence that started the watch. The nearest existing directory
// at or above the path is watched; when the path appears, the watch moves down to it, and
// when the watched directory goes away, it moves up again. All watches of the process share
// one completion port served by one watcher thread, created with the first watch.
//
//   FilePathWatcher watcher;
//   watcher.Watch(path, FilePathWatcher::Type::kNonRecursive,
//                 BindRepeating(&OnChange));  // Runs OnChange(path, error) on this sequence.
//
// A FilePathWatcher is used and destroyed on the sequence that called Watch; destroying it
// stops the watch, and no callback runs after that.

#ifndef BASE_FILES_FILE_PATH_WATCHER_H_
#define BASE_FILES_FILE_PATH_WATCHER_H_

#include <stdint.h>

#include <vector>

#include "base/callback.h"
#include "base/files/file_path.h"
#include "base/scoped_refptr.h"
#include "base/task/task_runner.h"
#include "base/weak_ptr.h"

namespace base {

class FilePathWatcher {
 public:
  // What counts as a change of the target.
  enum class Type : int32_t {
    kNonRecursive = 0,  // The target itself and, for a directory, its direct children.
    kRecursive = 1,     // Anything in the subtree below the target.
  };

  // Runs with the target path; `error` true when the watch could not be re-established and
  // has ended.
  using Callback = RepeatingCallback<void(const FilePath& path, bool error)>;

  FilePathWatcher();
  FilePathWatcher(const FilePathWatcher&) = delete;
  FilePathWatcher& operator=(const FilePathWatcher&) = delete;
  ~FilePathWatcher();

  // Starts watching `path` from the calling sequence, which must have a default task runner.
  // Returns false when no directory at or above the path can be watched. A watcher watches
  // one path; call once.
  bool Watch(const FilePath& path, Type type, const Callback& callback);

  // The number of watch entries the watcher thread holds: one per active watch, plus ended
  // watches whose cancelled read has not completed yet.
  static size_t GetWatchEntryCount();

  const FilePath& target() const { return target_; }
  bool is_watching() const { return watching_; }

 private:
  friend class FilePathWatcherThread;
  friend struct FilePathWatcherTestPeer;

  // (Re)creates this watch's entry on the watcher thread's port; returns success.
  bool SetupWatchHandleForTarget();
  // Ends this watch's entry, if it is watching.
  void RemoveWatcher();
  // Filters one batch of change records of `watched_dir` and runs the callback.
  void UpdateTargetInfo(const FilePath& watched_dir, std::vector<uint8_t> notifications);
  // Re-creates the watch after `watched_dir` went away, then handles `notifications`.
  void ReestablishWatch(const FilePath& watched_dir, std::vector<uint8_t> notifications);
  // Reports a change whose details the system dropped.
  void ReportUnspecifiedChange();
  // Runs the callback; false when it destroyed this watcher.
  bool RunCallback(bool error);

  ScopedRefPtr<SequencedTaskRunner> task_runner_;
  Callback callback_;
  FilePath target_;
  uint64_t watch_id_ = 0;
  bool watching_ = false;
  int32_t type_ = 0;
  bool target_existed_ = false;
  WeakPtrFactory<FilePathWatcher> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_FILES_FILE_PATH_WATCHER_H_
