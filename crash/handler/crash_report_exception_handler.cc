#include "crash/handler/crash_report_exception_handler.h"

#include "base/files/file_kind.h"
#include "base/logging.h"
#include "crash/client/handler_metrics.h"
#include "crash/minidump/minidump_file_writer.h"
#include "crash/minidump/user_stream_data_source.h"
#include "crash/snapshot/crash_client_options.h"
#include "crash/snapshot/win/process_snapshot_win.h"
#include "crash/util/file/file_reader.h"
#include "crash/util/win/process_info.h"

namespace snagwell {

CrashReportExceptionHandler::CrashReportExceptionHandler(
    CrashReportDatabase* database, CrashReportUploadThread* upload_thread,
    const std::map<std::string, std::string>* process_annotations,
    const std::vector<base::FilePath>* attachments,
    const std::vector<std::unique_ptr<UserStreamProducer>>* user_stream_producers)
    : database_(database),
      upload_thread_(upload_thread),
      process_annotations_(process_annotations),
      attachments_(attachments),
      user_stream_producers_(user_stream_producers) {}

CrashReportExceptionHandler::~CrashReportExceptionHandler() = default;

uint32_t CrashReportExceptionHandler::HandleException(HANDLE process,
                                                      uint64_t exception_information_address,
                                                      uint64_t /*debug_critical_section_address*/) {
  RecordExceptionCaptureStarted();
  // The client stays suspended until its capture is over, so its memory does not change
  // while it is read.
  ScopedProcessSuspend suspend(process);

  ProcessSnapshotWin snapshot;
  if (!snapshot.Initialize(process, ProcessSuspensionState::kSuspended,
                           exception_information_address)) {
    RecordExceptionCaptureResult(CaptureResult::kSnapshotFailed);
    return kTerminationCodeSnapshotFailed;
  }

  // A dump requested without a crash has no exception; its exit code is not used.
  const uint32_t exception_code = snapshot.Exception() ? snapshot.Exception()->ExceptionCode() : 0;
  RecordExceptionCode(exception_code);

  CrashClientOptions options;
  snapshot.GetCrashClientOptions(&options);
  if (options.capture_on_crash == TriState::kDisabled) {
    RecordExceptionCaptureResult(CaptureResult::kSuccess);
    return exception_code;
  }

  Settings* settings = database_->ClientSettings();
  UUID client_id;
  if (settings && settings->ReadClientId(&client_id))
    snapshot.SetClientID(client_id);
  snapshot.SetAnnotationsSimpleMap(*process_annotations_);

  std::unique_ptr<NewCrashReport> new_report;
  if (database_->PrepareNewCrashReport(&new_report) != DatabaseStatus::kOk) {
    LOG(ERROR) << "PrepareNewCrashReport failed";
    RecordExceptionCaptureResult(CaptureResult::kPrepareNewCrashReportFailed);
    return exception_code;
  }
  snapshot.SetReportID(new_report->ReportID());

  MinidumpFileWriter minidump;
  minidump.InitializeFromSnapshot(&snapshot);
  AddUserExtensionStreams(user_stream_producers_, &snapshot, &minidump);
  if (!minidump.WriteEverything(new_report->Writer())) {
    LOG(ERROR) << "WriteEverything failed";
    RecordExceptionCaptureResult(CaptureResult::kMinidumpWriteFailed);
    return exception_code;  // Dropping the new report removes its files.
  }

  for (const base::FilePath& attachment : *attachments_) {
    // An attachment is copied whole while the client waits: only a regular file is read. A
    // device ("COM1") or a FIFO could keep the copy waiting for ever, a host device such as
    // Wine's Z:\dev\zero never ends, and a directory has nothing to copy.
    base::FileKind kind = base::FileKind::kMissing;
    base::File file = base::OpenRegularFile(
        attachment, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_SHARE_DELETE, &kind);
    if (kind != base::FileKind::kMissing && kind != base::FileKind::kRegular) {
      LOG(ERROR) << "attachment " << attachment.AsUTF8Unsafe() << " is "
                 << base::DescribeFileKind(kind) << ", not a file, skipping";
      continue;
    }
    if (!file.IsValid()) {
      PLOG(ERROR) << "attachment " << attachment.AsUTF8Unsafe() << " couldn't be opened, skipping";
      continue;
    }
    BorrowedFileReader reader(file.GetPlatformFile());
    const std::string name = attachment.BaseName().AsUTF8Unsafe();
    FileWriter* writer = new_report->CreateAttachment(name);
    if (!writer) {
      LOG(ERROR) << "attachment " << name << " couldn't be created, skipping";
      continue;
    }
    CopyFileContent(&reader, writer);
  }

  UUID uuid;
  if (database_->FinishedWritingCrashReport(std::move(new_report), &uuid) != DatabaseStatus::kOk) {
    LOG(ERROR) << "FinishedWritingCrashReport failed";
    RecordExceptionCaptureResult(CaptureResult::kFinishedWritingCrashReportFailed);
    return exception_code;
  }
  // No upload thread exists in this program; `upload_thread_` is always null.
  RecordExceptionCaptureResult(CaptureResult::kSuccess);
  return exception_code;
}

}  // namespace snagwell
