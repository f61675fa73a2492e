// ImportantFileWriterCleaner: deletes the temporary files (*.tmp) that earlier processes left
// behind in the directories the important file writer wrote to. It is a process-wide object
// that collects directories from any thread and, once started on a sequence, cleans each new
// directory on a background pass, deleting only files last written before the current process
// started (less two seconds), so files of live writers are never touched. Until started it
// only exists.

#ifndef BASE_FILES_IMPORTANT_FILE_WRITER_CLEANER_H_
#define BASE_FILES_IMPORTANT_FILE_WRITER_CLEANER_H_

#include <atomic>
#include <vector>

#include "base/files/file_path.h"
#include "base/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"

namespace base {

class ImportantFileWriterCleaner {
 public:
  // The cleaner, created on first use (which fixes its time bound); never destroyed.
  static ImportantFileWriterCleaner& GetInstance();

  // Hands `directory` to the cleaner; any thread. Does nothing more than create the cleaner
  // until it has been started.
  static void AddDirectory(const FilePath& directory);

  // Deletes the files matching *.tmp directly in each of `directories` (no subdirectories)
  // whose last write is before `upper_bound_time`; deletion failures are ignored. Returns false
  // as soon as `stop_flag` is found set after a deletion, true after visiting every directory.
  static bool CleanInBackground(Time upper_bound_time, std::vector<FilePath> directories,
                                std::atomic<bool>* stop_flag);

  ImportantFileWriterCleaner(const ImportantFileWriterCleaner&) = delete;
  ImportantFileWriterCleaner& operator=(const ImportantFileWriterCleaner&) = delete;

  // Starts cleaning on the calling thread's sequence, which must have a default task runner:
  // the directories added so far are cleaned now, later ones as they come.
  void Start();
  // Asks a running pass to stop; once it has, the cleaner forgets its directories and is
  // stopped. Call on the cleaner's sequence.
  void Stop();

  // Files last written before this time belong to earlier processes.
  Time upper_bound_time() const { return upper_bound_time_; }
  // Whether a background pass has been posted and its reply has not yet run.
  bool is_running() const { return running_; }
  bool is_started() const { return started_; }

 private:
  ImportantFileWriterCleaner();
  ~ImportantFileWriterCleaner() = delete;

  void AddDirectoryImpl(const FilePath& directory);
  void ScheduleTask();
  void OnBackgroundTaskFinished(bool result);

  Lock lock_;  // Guards task_runner_ only.
  ScopedRefPtr<SequencedTaskRunner> task_runner_;
  const Time upper_bound_time_;
  // Every directory ever added, sorted by plain code-unit comparison.
  std::vector<FilePath> directories_;
  // Directories added since the last pass was scheduled.
  std::vector<FilePath> pending_directories_;
  std::atomic<bool> stop_requested_{false};
  bool started_ = false;
  bool running_ = false;
};

}  // namespace base

#endif  // BASE_FILES_IMPORTANT_FILE_WRITER_CLEANER_H_
