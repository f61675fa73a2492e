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

// A client held suspended for its capture (a crashed client's hold taken over). A crashed
// client never runs again once suspended: LetGo ends it with the capture's exit code (the
// code its server ends it with too), and so does a hold dropped without LetGo, with the code
// of a client whose capture took nothing. A client that asked for a dump without a crash is
// resumed.
class SuspendedClient {
 public:
  SuspendedClient(HANDLE process, DumpKind kind, CrashedClientHold hold)
      : suspend_(process, std::move(hold)), kind_(kind) {}
  SuspendedClient(const SuspendedClient&) = delete;
  SuspendedClient& operator=(const SuspendedClient&) = delete;
  ~SuspendedClient() {
    if (kind_ == DumpKind::kCrash && !let_go_)
      suspend_.Terminate(kTerminationCodeSnapshotFailed);
  }

  // Ends a crashed client with `exit_code` now, or resumes a client whose dump was asked for
  // without a crash when the hold goes.
  void LetGo(uint32_t exit_code) {
    let_go_ = true;
    if (kind_ == DumpKind::kCrash)
      suspend_.Terminate(exit_code);
  }

 private:
  ScopedProcessSuspend suspend_;
  const DumpKind kind_;
  bool let_go_ = false;
};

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
                                                      uint64_t /*debug_critical_section_address*/,
                                                      CrashedClientHold hold) {
  return Capture(DumpKind::kCrash, process, exception_information_address, std::move(hold));
}

void CrashReportExceptionHandler::HandleDumpWithoutCrash(
    HANDLE process, uint64_t exception_information_address,
    uint64_t /*debug_critical_section_address*/) {
  Capture(DumpKind::kWithoutCrash, process, exception_information_address, CrashedClientHold());
}

void CrashReportExceptionHandler::WaitForReports() {
  finishing_.WaitUntilIdle();
  committer_.WaitForCommits();
}

uint32_t CrashReportExceptionHandler::Capture(DumpKind kind, HANDLE process,
                                              uint64_t exception_information_address,
                                              CrashedClientHold hold) {
  RecordExceptionCaptureStarted();
  // Shared with the finishing queue's work, which alone touches it once the turn is over.
  auto dump = std::make_shared<WrittenDump>();
  // A crash's share is held from before the turn, so that the attachments of the captures
  // that run meanwhile leave this capture's dump its room.
  if (kind == DumpKind::kCrash)
    dump->claim.emplace(dump_room_.ClaimForCrash());
  // The settings' lock may be held by another process for up to its deadline: read before
  // this capture takes a turn (a crashed client is held meanwhile).
  UUID client_id;
  const bool has_client_id = ReadClientId(&client_id);

  uint32_t exit_code;
  {
    const CaptureTurns::Turn turn = turns_.Take();
    exit_code = CaptureInTurn(turn, kind, process, exception_information_address, std::move(hold),
                              has_client_id ? &client_id : nullptr, dump.get());
  }
  // The client is let go and the turn given back: no later crash waits for this one's
  // attachments or commit. A dump not written goes here with its report's files.
  if (dump->written)
    finishing_.Post([this, dump] { FinishReport(dump.get()); });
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

uint32_t CrashReportExceptionHandler::CaptureInTurn(const CaptureTurns::Turn& /*turn*/,
                                                    DumpKind kind, HANDLE process,
                                                    uint64_t exception_information_address,
                                                    CrashedClientHold hold, const UUID* client_id,
                                                    WrittenDump* dump) {
  // The client stays suspended while its dump is taken, so that its memory does not change
  // while it is read. Then its part is done, whatever the dump became: a crashed client is
  // ended with its crash's code before anything else of its capture, so that none of its
  // threads runs on to end it with a code of its own; one that asked for a dump without a
  // crash runs again.
  SuspendedClient client(process, kind, std::move(hold));
  uint32_t exit_code =
      DumpSuspendedClient(kind, process, exception_information_address, client_id, dump);
  // A crash ends its client with a failure code on every path: a record that names no
  // exception (code 0) would read as success to the client's parent.
  if (kind == DumpKind::kCrash && exit_code == 0)
    exit_code = kTerminationCodeSnapshotFailed;
  client.LetGo(exit_code);
  return exit_code;
}

void CrashReportExceptionHandler::FinishReport(WrittenDump* dump) {
  dump->attachments->Copy();
  if (dump->attachments->CutNote() != dump->note)
    RewriteWithNote(dump->attachments->CutNote(), database_->AttachmentRoom(), dump->report.get());
  dump->attachments.reset();
  // The commit never waits for the database's lock here.
  committer_.Commit(std::move(dump->report));
  // The dump's room (what stays held is its commit's) goes with the WrittenDump.
}

uint32_t CrashReportExceptionHandler::DumpSuspendedClient(DumpKind kind, HANDLE process,
                                                          uint64_t exception_information_address,
                                                          const UUID* client_id,
                                                          WrittenDump* dump) {
  std::optional<DumpRoom::Claim>* const dump_claim = &dump->claim;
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

  if (database_->PrepareNewCrashReport(&dump->report) != DatabaseStatus::kOk) {
    LOG(ERROR) << "PrepareNewCrashReport failed";
    RecordExceptionCaptureResult(CaptureResult::kPrepareNewCrashReportFailed);
    return exception_code;
  }
  NewCrashReport* const new_report = dump->report.get();
  snapshot.SetReportID(new_report->ReportID());

  // The dump is measured and its room held before any attachment takes room, then the
  // attachments' room is reserved, so that the dump, written before any attachment is copied,
  // already names what the copy will cut: a kill or a full disk during the copy leaves a
  // complete dump.
  ReportAttachments& attachments =
      dump->attachments.emplace(*attachments_, new_report, kMaxAttachmentBytesPerReport);
  // A dump that cannot be laid out cannot be written either.
  const auto not_written = [exception_code] {
    LOG(ERROR) << "WriteEverything failed";
    RecordExceptionCaptureResult(CaptureResult::kMinidumpWriteFailed);
    return exception_code;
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
      return exception_code;
    }
    dump_claim->emplace(std::move(*beyond));
  }
  attachments.Reserve(database_->AttachmentRoom());
  dump->note = attachments.CutNote();
  if (!dump->note.empty())
    minidump = NewMinidump(&snapshot, streams, dump->note);
  if (!minidump->WriteEverything(new_report->Writer()))
    return not_written();
  // The dump takes its room on the disk now: what stays held is its commit's.
  (*dump_claim)->Resize(kCommitRoomBytes);
  dump->written = true;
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
