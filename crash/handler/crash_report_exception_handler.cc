#include "crash/handler/crash_report_exception_handler.h"

#include "base/logging.h"
#include "crash/client/handler_metrics.h"
#include "crash/handler/report_attachments.h"
#include "crash/minidump/minidump_file_writer.h"
#include "crash/minidump/user_stream_data_source.h"
#include "crash/snapshot/crash_client_options.h"
#include "crash/snapshot/win/process_snapshot_win.h"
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
      user_stream_producers_(user_stream_producers),
      dump_room_(database->AttachmentRoom()),
      turns_(kMaxCapturesAtOnce),
      committer_(database) {}

CrashReportExceptionHandler::~CrashReportExceptionHandler() = default;

uint32_t CrashReportExceptionHandler::HandleException(HANDLE process,
                                                      uint64_t exception_information_address,
                                                      uint64_t /*debug_critical_section_address*/) {
  RecordExceptionCaptureStarted();
  // Held from before the turn, so that the attachments of the captures that run meanwhile
  // leave this capture's dump its room.
  DumpRoom::Claim dump_claim = dump_room_.ClaimForDump();
  // The settings' lock may be held by another process for up to its deadline: read before
  // the client is suspended and before this capture takes a turn.
  UUID client_id;
  const bool has_client_id = ReadClientId(&client_id);

  std::unique_ptr<NewCrashReport> new_report;
  uint32_t exit_code;
  {
    const CaptureTurns::Turn turn = turns_.Take();
    exit_code = CaptureSuspended(turn, process, exception_information_address,
                                 has_client_id ? &client_id : nullptr, &dump_claim, &new_report);
  }
  // The client is resumed; the commit never waits for the database's lock while it does.
  if (new_report)
    committer_.Commit(std::move(new_report));
  return exit_code;
}

bool CrashReportExceptionHandler::ReadClientId(UUID* client_id) {
  {
    base::AutoLock hold(client_id_lock_);
    if (client_id_) {
      *client_id = *client_id_;
      return true;
    }
  }
  Settings* settings = database_->ClientSettings();
  UUID read;
  if (!settings || !settings->ReadClientId(&read))
    return false;
  base::AutoLock hold(client_id_lock_);
  client_id_ = read;
  *client_id = read;
  return true;
}

uint32_t CrashReportExceptionHandler::CaptureSuspended(
    const CaptureTurns::Turn& /*turn*/, HANDLE process, uint64_t exception_information_address,
    const UUID* client_id, DumpRoom::Claim* dump_claim, std::unique_ptr<NewCrashReport>* written) {
  // The client stays suspended while its dump and attachments are taken, so its memory does
  // not change while it is read.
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

  if (client_id)
    snapshot.SetClientID(*client_id);

  std::unique_ptr<NewCrashReport> new_report;
  if (database_->PrepareNewCrashReport(&new_report) != DatabaseStatus::kOk) {
    LOG(ERROR) << "PrepareNewCrashReport failed";
    RecordExceptionCaptureResult(CaptureResult::kPrepareNewCrashReportFailed);
    return exception_code;
  }
  snapshot.SetReportID(new_report->ReportID());

  // The attachments are copied first, each within the room the dumps under way leave
  // (DumpRoom, this one's now claimed at its snapshot's measure), so that the dump is
  // written once, whole, with the note of what was copied: a complete dump is never emptied
  // to be written again.
  dump_claim->Resize(DumpRoom::EstimateDumpBytes(snapshot));
  ReportAttachments attachments(*attachments_, new_report.get(), kMaxAttachmentBytesPerReport);
  attachments.Copy(database_->AttachmentRoom());
  std::map<std::string, std::string> annotations = *process_annotations_;
  const std::string cut = attachments.CutNote();
  if (!cut.empty())
    annotations[kAttachmentsCutAnnotation] = cut;
  snapshot.SetAnnotationsSimpleMap(annotations);
  MinidumpFileWriter minidump;
  minidump.InitializeFromSnapshot(&snapshot);
  AddUserExtensionStreams(user_stream_producers_, &snapshot, &minidump);
  if (!minidump.WriteEverything(new_report->Writer())) {
    LOG(ERROR) << "WriteEverything failed";
    RecordExceptionCaptureResult(CaptureResult::kMinidumpWriteFailed);
    return exception_code;  // Dropping the new report removes its files.
  }
  dump_room_.DumpWritten(static_cast<uint64_t>(new_report->Writer()->Seek(0, SEEK_CUR)));
  *written = std::move(new_report);
  return exception_code;
}

}  // namespace snagwell
