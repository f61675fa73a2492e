#include "crash/handler/report_committer.h"

#include <utility>

#include "base/logging.h"
#include "crash/client/handler_metrics.h"
#include "crash/util/file/file_io.h"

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
  const uint64_t ticket = tickets_.fetch_add(1) + 1;
  queue_.Post([this, queued, ticket] { CommitWaiting(std::move(*queued), ticket); });
}

void ReportCommitter::WaitForCommits() {
  queue_.WaitUntilIdle();
}

void ReportCommitter::CommitWaiting(std::unique_ptr<NewCrashReport> report, uint64_t ticket) {
  UUID uuid;
  if (ticket <= waited_out_through_) {
    // Queued before a wait that ran to the deadline began: this commit has waited that long.
    DatabaseStatus status;
    if (database_->FinishedWritingCrashReportIfUnlocked(&report, &uuid, &status)) {
      RecordCommit(status);
      return;
    }
    database_->AbandonCrashReport(std::move(report));
    RecordCommit(DatabaseStatus::kDatabaseError);
    return;
  }
  const uint64_t queued_before = tickets_.load();
  FileLockWaitApi& clock = GetFileLockWaitApi();
  const base::TimeTicks began = clock.Now();
  const DatabaseStatus status = database_->FinishedWritingCrashReport(std::move(report), &uuid);
  if (status != DatabaseStatus::kOk && clock.Now() - began >= kMetadataLockTimeout)
    waited_out_through_ = queued_before;
  RecordCommit(status);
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
