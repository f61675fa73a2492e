#include "crash/handler/report_committer.h"

#include <windows.h>

#include <utility>

#include "base/logging.h"
#include "crash/client/handler_metrics.h"

namespace snagwell {

struct ReportCommitter::Work {
  ReportCommitter* committer;
  std::unique_ptr<NewCrashReport> report;
};

ReportCommitter::ReportCommitter(CrashReportDatabase* database) : database_(database) {}

ReportCommitter::~ReportCommitter() {
  WaitForCommits();
}

void ReportCommitter::Commit(std::unique_ptr<NewCrashReport> report) {
  UUID uuid;
  DatabaseStatus status;
  if (database_->FinishedWritingCrashReportIfUnlocked(&report, &uuid, &status)) {
    RecordCommit(status);
    return;
  }
  auto work = std::make_unique<Work>(Work{this, std::move(report)});
  {
    base::AutoLock hold(lock_);
    ++in_background_;
  }
  if (::QueueUserWorkItem(&RunWork, work.get(), WT_EXECUTELONGFUNCTION)) {
    work.release();
    return;
  }
  // No pool thread to wait on: the commit waits here, which is no worse than no commit.
  PLOG(ERROR) << "QueueUserWorkItem";
  CommitWaiting(std::move(work->report));
  base::AutoLock hold(lock_);
  if (--in_background_ == 0)
    idle_.Broadcast();
}

void ReportCommitter::WaitForCommits() {
  base::AutoLock hold(lock_);
  while (in_background_ > 0)
    idle_.Wait();
}

unsigned long __stdcall ReportCommitter::RunWork(void* context) {
  std::unique_ptr<Work> work(static_cast<Work*>(context));
  ReportCommitter* committer = work->committer;
  committer->CommitWaiting(std::move(work->report));
  work.reset();
  base::AutoLock hold(committer->lock_);
  if (--committer->in_background_ == 0)
    committer->idle_.Broadcast();
  return 0;
}

void ReportCommitter::CommitWaiting(std::unique_ptr<NewCrashReport> report) {
  UUID uuid;
  RecordCommit(database_->FinishedWritingCrashReport(std::move(report), &uuid));
}

void ReportCommitter::RecordCommit(DatabaseStatus status) {
  if (status != DatabaseStatus::kOk) {
    LOG(ERROR) << "FinishedWritingCrashReport failed";
    RecordExceptionCaptureResult(CaptureResult::kFinishedWritingCrashReportFailed);
    return;
  }
  // No upload thread exists in this program to be told of the report.
  RecordExceptionCaptureResult(CaptureResult::kSuccess);
}

}  // namespace snagwell
