/*
 * Deletes leftover *.tmp files in the directories the writer reports, on background passes run one
 * at a time. AddDirectory reads the task runner under the lock and runs AddDirectoryImpl on the
 * cleaner's sequence, which ignores repeats through the sorted directories_ and queues new ones in
 * pending_directories_. Once started, ScheduleTask hands the whole pending batch to a best-effort
 * thread-pool task. The reply, OnBackgroundTaskFinished, runs back on the sequence and either
 * schedules the next batch or completes a stop. Stop during a pass only sets the atomic flag that
 * the pass polls.
 */
#include "base/files/important_file_writer_cleaner.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/process/process.h"
#include "base/task/thread_pool.h"

namespace base {
namespace {

// Example: a process created at 12:00:10 gets a bound of 12:00:08, so files written from 12:00:08
// on are kept.
constexpr TimeDelta kProcessStartSlack = TimeDelta::FromSeconds(2);

Time ComputeUpperBoundTime() {
  // Saturating: a creation time near the minimum stays at the minimum.
  return Process::Current().CreationTime() - kProcessStartSlack;
}

bool DirectoryLess(const FilePath& a, const FilePath& b) {
  // This is the ordering lower_bound needs. Paths differing only in letter case count as different
  // directories.
  return a.value() < b.value();
}

}  // namespace

// static
ImportantFileWriterCleaner& ImportantFileWriterCleaner::GetInstance() {
  // The object is never freed, so tasks posted with a raw pointer to it can never outlive it.
  static ImportantFileWriterCleaner* const instance = new ImportantFileWriterCleaner;
  return *instance;
}

ImportantFileWriterCleaner::ImportantFileWriterCleaner()
    : upper_bound_time_(ComputeUpperBoundTime()) {}

// static
void ImportantFileWriterCleaner::AddDirectory(const FilePath& directory) {
  ImportantFileWriterCleaner& cleaner = GetInstance();
  ScopedRefPtr<SequencedTaskRunner> task_runner;
  {
    AutoLock hold(cleaner.lock_);
    task_runner = cleaner.task_runner_;
  }
  // With no runner yet, the directory is dropped, not queued. After Stop the runner stays set, so
  // directories queue up and wait for the next Start.
  if (!task_runner)
    return;
  if (task_runner->RunsTasksInCurrentSequence()) {
    cleaner.AddDirectoryImpl(directory);
  } else {
    task_runner->PostTask(
        Location("AddDirectory", __FILE__, __LINE__),
        BindOnce(&ImportantFileWriterCleaner::AddDirectoryImpl, &cleaner, directory));
  }
}

void ImportantFileWriterCleaner::Start() {
  {
    AutoLock hold(lock_);
    // The first Start fixes the sequence, and later Starts keep it.
    if (!task_runner_)
      task_runner_ = SequencedTaskRunner::GetCurrentDefault();
  }
  started_ = true;
  if (!running_ && !pending_directories_.empty())
    ScheduleTask();
}

void ImportantFileWriterCleaner::Stop() {
  // A running pass is only flagged; the reset happens in OnBackgroundTaskFinished once the pass
  // returns.
  if (running_)
    stop_requested_.store(true);
  else {
    directories_.clear();
    pending_directories_.clear();
    started_ = false;
  }
}

void ImportantFileWriterCleaner::AddDirectoryImpl(const FilePath& directory) {
  auto it = std::lower_bound(directories_.begin(), directories_.end(), directory, &DirectoryLess);
  // A directory already added returns here, so each directory is cleaned at most once until Stop
  // clears the list.
  if (it != directories_.end() && it->value() == directory.value())
    return;
  directories_.insert(it, directory);
  pending_directories_.push_back(directory);
  // While a pass runs, new directories wait in pending_directories_ and the reply schedules them.
  if (started_ && !running_)
    ScheduleTask();
}

void ImportantFileWriterCleaner::ScheduleTask() {
  auto result = std::make_unique<bool>(false);
  // The reply owns the cell, and the background task writes through the raw pointer before the
  // reply runs.
  bool* result_cell = result.get();
  running_ = ThreadPool::PostTaskAndReply(
      Location("ScheduleTask", __FILE__, __LINE__),
      {TaskPriority::kBestEffort, TaskShutdownBehavior::kContinueOnShutdown, /*may_block=*/true},
      BindOnce([](Time bound, std::vector<FilePath> directories, std::atomic<bool>* stop,
                  bool* out) { *out = CleanInBackground(bound, std::move(directories), stop); },
               upper_bound_time_, std::exchange(pending_directories_, {}), &stop_requested_,
               result_cell),
      BindOnce([](ImportantFileWriterCleaner* cleaner,
                  std::unique_ptr<bool> result) { cleaner->OnBackgroundTaskFinished(*result); },
               this, std::move(result)));
}

void ImportantFileWriterCleaner::OnBackgroundTaskFinished(bool /*result*/) {
  running_ = false;
  // exchange also clears the flag, so a later Start begins unflagged.
  if (stop_requested_.exchange(false)) {
    directories_.clear();
    pending_directories_.clear();
    started_ = false;
    return;
  }
  if (!pending_directories_.empty())
    ScheduleTask();
}

// static
bool ImportantFileWriterCleaner::CleanInBackground(Time upper_bound_time,
                                                   std::vector<FilePath> directories,
                                                   std::atomic<bool>* stop_flag) {
  for (const FilePath& directory : directories) {
    // Only regular files matching the temporary-file pattern, directly in the directory, are
    // listed. A missing directory yields no entries.
    FileEnumerator files(directory, /*recursive=*/false, FileEnumerator::FILES,
                         TemporaryFileName(L"*").value());
    for (FilePath path = files.Next(); !path.empty(); path = files.Next()) {
      if (files.GetInfo().GetLastModifiedTime() >= upper_bound_time)
        continue;
      DeletePath(path);
      // The flag is read only after a deletion, so a flag set before the pass still lets one stale
      // file go.
      if (stop_flag->load())
        return false;
    }
  }
  return true;
}

}  // namespace base
