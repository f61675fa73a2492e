// File: crash/handler/report_committer.h
//
// ReportCommitter: commits the reports of finished captures without ever keeping a client
// waiting for the database's lock. A report is committed at once when the "metadata" lock is
// free; while another holds it (another process sharing the database, or a commit of another
// capture), the commit goes to the system thread pool and waits there, up to the database's
// own deadline, after the client has been let go. A commit that fails keeps its complete dump
// for the next opening or sweep of the database to list (CrashReportDatabase).
//
//   ReportCommitter committer(database);
//   committer.Commit(std::move(new_report));  // Never waits for the lock.
//
// Thread-safety: Commit may be called from any thread. Destruction waits for the commits
// still running; the database must outlive the committer.

#ifndef CRASH_HANDLER_REPORT_COMMITTER_H_
#define CRASH_HANDLER_REPORT_COMMITTER_H_

#include <memory>

#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "crash/client/crash_report_database.h"

namespace snagwell {

class ReportCommitter {
 public:
  explicit ReportCommitter(CrashReportDatabase* database);
  ReportCommitter(const ReportCommitter&) = delete;
  ReportCommitter& operator=(const ReportCommitter&) = delete;
  ~ReportCommitter();

  // Commits `report` as Pending, now or (when the lock is held) in the background; records
  // the capture's result either way.
  void Commit(std::unique_ptr<NewCrashReport> report);

  // Waits until no commit runs in the background.
  void WaitForCommits();

 private:
  struct Work;
  static unsigned long __stdcall RunWork(void* context);

  // Commits `report`, waiting for the lock up to the database's deadline.
  void CommitWaiting(std::unique_ptr<NewCrashReport> report);
  void RecordCommit(DatabaseStatus status);

  CrashReportDatabase* database_;
  base::Lock lock_;
  base::ConditionVariable idle_{&lock_};
  int in_background_ = 0;
};

}  // namespace snagwell

#endif  // CRASH_HANDLER_REPORT_COMMITTER_H_
