// File: crash/handler/report_committer.h
//
// ReportCommitter: commits the reports of finished captures without ever keeping a client
// waiting for the database's lock. A report is committed at once when the "metadata" lock is
// free; while another holds it (another process sharing the database, or a commit of another
// capture), the commit is queued: one thread of the committer's own takes the queued commits
// in turn, each waiting for the lock up to the database's own deadline, after the client has
// been let go. Queued commits hold no thread, however many there are. A commit waits for the
// lock at most the database's deadline from when it was queued: once one wait ran to its end,
// the commits queued before it began are past theirs and get one try without waiting. A
// commit that fails or gives up keeps its complete dump for the next opening or sweep of the
// database to list (CrashReportDatabase).
//
//   ReportCommitter committer(database);
//   committer.Commit(std::move(new_report));  // Never waits for the lock.
//
// Thread-safety: Commit may be called from any thread. Destruction runs the commits still
// queued; the database must outlive the committer.

#ifndef CRASH_HANDLER_REPORT_COMMITTER_H_
#define CRASH_HANDLER_REPORT_COMMITTER_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "crash/client/crash_report_database.h"
#include "crash/util/thread/work_queue.h"

namespace snagwell {

// The threads that wait for the database's lock for queued commits (README).
inline constexpr int kCommitThreads = 1;

class ReportCommitter {
 public:
  explicit ReportCommitter(CrashReportDatabase* database);
  ReportCommitter(const ReportCommitter&) = delete;
  ReportCommitter& operator=(const ReportCommitter&) = delete;
  ~ReportCommitter();

  // Commits `report` as Pending, now or (when the lock is held) in the background; records
  // the capture's result either way.
  void Commit(std::unique_ptr<NewCrashReport> report);

  // Waits until no commit is queued or runs in the background.
  void WaitForCommits();

  // For tests: the commits queued and not yet taken by the committer's thread.
  int queued() const { return queue_.queued(); }

 private:
  // On the committer's thread: commits `report`, the `ticket`-th queued, waiting for the
  // lock up to the database's deadline, or not at all when it is past it already.
  void CommitWaiting(std::unique_ptr<NewCrashReport> report, uint64_t ticket);
  void RecordCommit(DatabaseStatus status);

  CrashReportDatabase* database_;
  // The tickets handed to queued commits, 1 and up.
  std::atomic<uint64_t> tickets_{0};
  // Committer's thread only: commits with a ticket up to this one were queued before a wait
  // for the lock that ran to its deadline began, so they are past their own.
  uint64_t waited_out_through_ = 0;
  // Declared last: destroyed first, it runs the commits still queued.
  WorkQueue queue_{kCommitThreads};
};

}  // namespace snagwell

#endif  // CRASH_HANDLER_REPORT_COMMITTER_H_
