#include "crash/handler/report_committer.h"

#include <utility>

#include "base/logging.h"
#include "crash/client/handler_metrics.h"

namespace snagwell {

ReportCommitter::ReportCommitter(CrashReportDatabase* database) : database_(database) {}

ReportCommitter::~ReportCommitter() = default;

void ReportCommitter::Commit(std::unique_ptr<NewCrashReport> report) {
  UUID uuid;
  DatabaseStatus status;
  if (database_->FinishedWritingCrashReportIfUnlocked(&report, &uuid, &status)) {
    RecordCommit(status);
    return;
  }
  // std::function needs a copyable callable: the queued item owns the report through a
  // shared pointer, and the one run takes it.
  auto queued = std::make_shared<std::unique_ptr<NewCrashReport>>(std::move(report));
  queue_.Post([this, queued] { CommitWaiting(std::move(*queued)); });
}

void ReportCommitter::WaitForCommits() {
  queue_.WaitUntilIdle();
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
