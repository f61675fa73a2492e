#include "crash/handler/crash_report_exception_handler.h"

#include "base/logging.h"
#include "crash/client/handler_metrics.h"
#include "crash/handler/report_attachments.h"
#include "crash/minidump/minidump_annotation_rewrite.h"
#include "crash/minidump/minidump_file_writer.h"
#include "crash/minidump/user_stream_data_source.h"
#include "crash/snapshot/crash_client_options.h"
#include "crash/snapshot/win/process_snapshot_win.h"
#include "crash/util/win/process_info.h"

namespace snagwell {

namespace {

// What the note of the attachments cut adds to a dump besides its text: the annotation's
// entry, its key, the strings' lengths and padding, and the annotations' list when the
// handler gives none.
constexpr uint64_t kCutNoteRecordBytes = 4096;

}  // namespace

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
      dump_room_(database->AttachmentRoom(), kMaxCapturesAtOnce),
      turns_(kMaxCapturesAtOnce),
      committer_(database) {}

CrashReportExceptionHandler::~CrashReportExceptionHandler() = default;

void CrashReportExceptionHandler::DumpQueued(DumpKind kind) {
  if (kind == DumpKind::kCrash)
    dump_room_.CrashQueued();
}

uint32_t CrashReportExceptionHandler::HandleException(HANDLE process,
                                                      uint64_t exception_information_address,
                                                      uint64_t /*debug_critical_section_address*/) {
  return Capture(DumpKind::kCrash, process, exception_information_address);
}

void CrashReportExceptionHandler::HandleDumpWithoutCrash(
    HANDLE process, uint64_t exception_information_address,
    uint64_t /*debug_critical_section_address*/) {
  Capture(DumpKind::kWithoutCrash, process, exception_information_address);
}

uint32_t CrashReportExceptionHandler::Capture(DumpKind kind, HANDLE process,
                                              uint64_t exception_information_address) {
  RecordExceptionCaptureStarted();
  // A crash's share is held from before the turn, so that the attachments of the captures
  // that run meanwhile leave this capture's dump its room.
  std::optional<DumpRoom::Claim> dump_claim;
  if (kind == DumpKind::kCrash)
    dump_claim.emplace(dump_room_.ClaimForCrash());
  // The settings' lock may be held by another process for up to its deadline: read before
  // the client is suspended and before this capture takes a turn.
  UUID client_id;
  const bool has_client_id = ReadClientId(&client_id);

  std::unique_ptr<NewCrashReport> new_report;
  uint32_t exit_code;
  {
    const CaptureTurns::Turn turn = turns_.Take();
    exit_code = CaptureInTurn(turn, kind, process, exception_information_address,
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

uint32_t CrashReportExceptionHandler::CaptureInTurn(
    const CaptureTurns::Turn& /*turn*/, DumpKind kind, HANDLE process,
    uint64_t exception_information_address, const UUID* client_id,
    std::optional<DumpRoom::Claim>* dump_claim, std::unique_ptr<NewCrashReport>* written_report) {
  // The client stays suspended while its dump is taken, so its memory does not change while it
  // is read; it runs again once its dump is complete (the attachments are files).
  std::optional<ScopedProcessSuspend> suspend(std::in_place, process);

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

  // The dump is measured and its room held before any attachment takes room, then the
  // attachments' room is reserved, so that the dump, written before any attachment is copied,
  // already names what the copy will cut: a kill or a full disk during the copy leaves a
  // complete dump.
  ReportAttachments attachments(*attachments_, new_report.get(), kMaxAttachmentBytesPerReport);
  // A dump that cannot be laid out cannot be written either.
  const auto not_written = [exception_code] {
    LOG(ERROR) << "WriteEverything failed";
    RecordExceptionCaptureResult(CaptureResult::kMinidumpWriteFailed);
    return exception_code;  // Dropping the new report removes its files.
  };
  // Every writer of this capture gets the same user streams, asked for once.
  const std::vector<BufferUserStreamDataSource> streams =
      ProduceUserStreams(user_stream_producers_, &snapshot);
  std::unique_ptr<MinidumpFileWriter> minidump = NewMinidump(&snapshot, streams, std::string());
  uint64_t dump_bytes = 0;
  if (!minidump->Measure(&dump_bytes))
    return not_written();
  // Every share held grows to this measure before any attachment takes room.
  dump_room_.Measured(dump_bytes);
  // A note, should the copy cut anything, makes the dump at most that much larger.
  const uint64_t dump_room =
      dump_bytes + attachments.MaxCutNoteBytes() + kCutNoteRecordBytes + kCommitRoomBytes;
  if (kind == DumpKind::kCrash) {
    (*dump_claim)->Resize(dump_room);
  } else {
    std::optional<DumpRoom::Claim> beyond = dump_room_.ClaimBeyond(dump_room);
    if (!beyond) {
      LOG(WARNING) << "a dump without a crash (" << dump_room
                   << " bytes with its commit) finds no room beyond what the crashes hold; "
                      "not written";
      RecordExceptionCaptureResult(CaptureResult::kMinidumpWriteFailed);
      return exception_code;  // Dropping the new report removes its files.
    }
    dump_claim->emplace(std::move(*beyond));
  }
  WriteRoom* const room = database_->AttachmentRoom();
  attachments.Reserve(room);
  const std::string note = attachments.CutNote();
  if (!note.empty())
    minidump = NewMinidump(&snapshot, streams, note);
  if (!minidump->WriteEverything(new_report->Writer()))
    return not_written();
  // The dump takes its room on the disk now: what stays held is its commit's.
  (*dump_claim)->Resize(kCommitRoomBytes);
  // The client's part is done.
  suspend.reset();

  attachments.Copy();
  if (attachments.CutNote() != note)
    RewriteWithNote(attachments.CutNote(), room, new_report.get());
  *written_report = std::move(new_report);
  return exception_code;
}

std::unique_ptr<MinidumpFileWriter> CrashReportExceptionHandler::NewMinidump(
    ProcessSnapshotWin* snapshot, const std::vector<BufferUserStreamDataSource>& streams,
    const std::string& cut_note) {
  std::map<std::string, std::string> annotations = *process_annotations_;
  if (!cut_note.empty())
    annotations[kAttachmentsCutAnnotation] = cut_note;
  snapshot->SetAnnotationsSimpleMap(annotations);
  auto minidump = std::make_unique<MinidumpFileWriter>();
  minidump->InitializeFromSnapshot(snapshot);
  AddUserExtensionStreams(streams, minidump.get());
  return minidump;
}

void CrashReportExceptionHandler::RewriteWithNote(const std::string& cut_note, WriteRoom* room,
                                                  NewCrashReport* report) {
  // The new version takes room beside the dump until it replaces it: only room that no dump
  // holds.
  uint64_t granted = 0;
  const bool rewritten = report->RewriteDump([&](FileReaderBase* dump, FileWriterBase* writer) {
    MinidumpProcessAnnotationRewrite rewrite;
    if (!rewrite.Initialize(dump, kAttachmentsCutAnnotation, cut_note))
      return false;
    const uint64_t bytes = rewrite.Size();
    granted = room->Claim(bytes);
    if (granted < bytes) {
      LOG(ERROR) << "no room for the dump with the note of the attachments cut (" << bytes
                 << " bytes)";
      return false;
    }
    return rewrite.Write(dump, writer);
  });
  if (!rewritten)
    LOG(ERROR) << "the dump stays without the note of the attachments cut";
  if (granted)
    room->Release(granted);
}

}  // namespace snagwell
