// File: crash/handler/crash_report_exception_handler.h
//
// CrashReportExceptionHandler: the handler's capture delegate. From its start it holds room
// for as many crash dumps as it captures at once, and as a crash's dump request is queued, the
// room of its dump too (DumpRoom: every crash the handler knows of, and those still to come,
// hold a share before any attachment takes room). A crashed client is held by the server from
// the moment its crash is heard of (CrashedClientHold: every thread but the crashing one
// suspended). The server then calls HandleException on a thread of its dump queue: it reads
// the client id, takes its crash's share as its claim, waits for a turn (at most
// kMaxCapturesAtOnce captures run at once, CaptureTurns), takes the client's hold over as its
// suspension, snapshots it, measures its dump (every share held grows to the largest measure)
// and holds that room, reserves the attachments' room in a new report of the database (within
// the report's bound and the room the dumps leave, ReportAttachments), writes the complete
// minidump (with the user streams and the note of what the copy will cut) and lets the client
// go: a crashed client is ended at once with its crash's code (on every path, also when no dump
// was written; 0xFFFF7002 when its record names no exception), so that none of its threads
// runs on to end it with a code of its own; a client that asked for a dump without a crash
// runs again. Then it gives the turn back and returns the exit code, with which the server
// terminates the crashed client as well. What is left of the capture waits in a queue of its
// own (kReportFinishingThreads threads), in the order of the captures: it copies the
// attachments; a copy that ends shorter than reserved has the dump rewritten from the dump as
// written, with the new note, into a new file that replaces it only once whole
// (NewCrashReport::RewriteDump), when the room allows; then it commits the report as pending
// (ReportCommitter: in the background when the database's lock is held) and gives the dump's
// room back.
//
// A dump asked for without a crash (HandleDumpWithoutCrash) is taken the same way but holds no
// share: once measured, it is written only where the room beyond everything held for crashes
// grants it (with its note's bound and its commit's room), and its attachments take only what
// lies beyond that; otherwise it is skipped (logged) and the request answered at once.
//
//   CrashReportExceptionHandler handler(database, nullptr, &annotations, &attachments,
//                                       &producers);
//   server.Run(&handler);
//
// Its borrowed fields are only read; calls for different clients may run in parallel.
// Destruction waits for the reports still being finished and committed.

#ifndef CRASH_HANDLER_CRASH_REPORT_EXCEPTION_HANDLER_H_
#define CRASH_HANDLER_CRASH_REPORT_EXCEPTION_HANDLER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/synchronization/lock.h"
#include "crash/client/crash_report_database.h"
#include "crash/handler/capture_turns.h"
#include "crash/handler/dump_room.h"
#include "crash/handler/report_attachments.h"
#include "crash/handler/report_committer.h"
#include "crash/minidump/user_stream_data_source.h"
#include "crash/util/thread/work_queue.h"
#include "crash/util/win/exception_handler_server.h"
#include "crash/util/win/process_info.h"

namespace snagwell {

class UserStreamProducer;
class CrashReportUploadThread;
class MinidumpFileWriter;
class ProcessSnapshotWin;

// The exit code of a crashed client whose snapshot failed, or whose crash record names no
// exception.
inline constexpr uint32_t kTerminationCodeSnapshotFailed = 0xFFFF7002;

// The threads that copy the attachments of written dumps and commit their reports (README);
// further reports wait in their queue, holding no thread.
inline constexpr int kReportFinishingThreads = 4;

class CrashReportExceptionHandler final : public ExceptionDelegate {
 public:
  // `upload_thread` is always nullptr in this program (nothing is uploaded).
  CrashReportExceptionHandler(
      CrashReportDatabase* database, CrashReportUploadThread* upload_thread,
      const std::map<std::string, std::string>* process_annotations,
      const std::vector<base::FilePath>* attachments,
      const std::vector<std::unique_ptr<UserStreamProducer>>* user_stream_producers);
  CrashReportExceptionHandler(const CrashReportExceptionHandler&) = delete;
  CrashReportExceptionHandler& operator=(const CrashReportExceptionHandler&) = delete;
  ~CrashReportExceptionHandler() override;

  void ServerStarted() override {}
  // The client's exception code, or kTerminationCodeSnapshotFailed.
  uint32_t HandleException(HANDLE process, uint64_t exception_information_address,
                           uint64_t debug_critical_section_address,
                           CrashedClientHold hold) override;
  void HandleDumpWithoutCrash(HANDLE process, uint64_t exception_information_address,
                              uint64_t debug_critical_section_address) override;
  // Holds a queued crash's share of the dumps' room (a dump without a crash holds none).
  void DumpQueued(DumpKind kind) override;

  // Waits until every report of the captures that returned is finished: its attachments
  // copied and its commit done (or given up, ReportCommitter).
  void WaitForReports();

  // For tests: the captures waiting for a turn, and the reports waiting to be finished.
  int captures_waiting_for_turn() const { return turns_.waiting(); }
  int reports_waiting_to_finish() const { return finishing_.queued(); }

 private:
  // The installation's client id from the database's settings, read until one read succeeds
  // and kept from then on: the captures run a few at a time, and while another process holds
  // "settings.dat", each read waits for its deadline, which would delay every capture queued
  // behind it.
  bool ReadClientId(UUID* client_id);

  // What a capture leaves once its client is let go: the room its dump holds, the new report
  // with its dump, the attachments to copy into it, and the note of what their copy cuts that
  // the dump carries. Dropped unwritten, it removes the report's files. Its members go in
  // the right order: the attachments before the report, the room last.
  struct WrittenDump {
    // A crash's share from before its turn; a dump without a crash's room once granted.
    std::optional<DumpRoom::Claim> claim;
    std::unique_ptr<NewCrashReport> report;
    std::optional<ReportAttachments> attachments;
    std::string note;
    bool written = false;  // The complete dump is on the disk.
  };

  // A capture of `kind`, taking `hold` over: its claim, its turn, its report queued to be
  // finished; returns the client's exit code.
  uint32_t Capture(DumpKind kind, HANDLE process, uint64_t exception_information_address,
                   CrashedClientHold hold);

  // The part of a capture that runs in `turn`: the client is suspended (its hold taken over)
  // while its dump is taken into `*dump`, then let go (a crashed client ended with the exit
  // code, which is a failure code for every crash). Returns the client's exit code.
  uint32_t CaptureInTurn(const CaptureTurns::Turn& turn, DumpKind kind, HANDLE process,
                         uint64_t exception_information_address, CrashedClientHold hold,
                         const UUID* client_id, WrittenDump* dump);

  // With the client suspended: snapshot, measure, hold the dump's room, reserve the
  // attachments' and write the complete dump into `*dump`. Returns the client's exception
  // code (0 when its record names none).
  uint32_t DumpSuspendedClient(DumpKind kind, HANDLE process,
                               uint64_t exception_information_address, const UUID* client_id,
                               WrittenDump* dump);

  // On a thread of the finishing queue, once the client is let go: copies the attachments,
  // rewrites the dump with the note of what the copy cut when that differs from the note
  // written, and commits the report.
  void FinishReport(WrittenDump* dump);

  // A writer of `snapshot`'s dump with the handler's annotations, `cut_note` among them as
  // kAttachmentsCutAnnotation when not empty, and copies of the capture's user `streams`.
  std::unique_ptr<MinidumpFileWriter> NewMinidump(
      ProcessSnapshotWin* snapshot, const std::vector<BufferUserStreamDataSource>& streams,
      const std::string& cut_note);

  // Puts `report`'s dump with `cut_note` as kAttachmentsCutAnnotation in place of the dump
  // as written, made from that dump alone (the client runs again), when `room` grants its
  // size; otherwise the dump stays as written (logged).
  static void RewriteWithNote(const std::string& cut_note, WriteRoom* room, NewCrashReport* report);

  CrashReportDatabase* database_;
  base::Lock client_id_lock_;
  std::optional<UUID> client_id_;  // Once read.
  CrashReportUploadThread* upload_thread_;
  const std::map<std::string, std::string>* process_annotations_;
  const std::vector<base::FilePath>* attachments_;
  const std::vector<std::unique_ptr<UserStreamProducer>>* user_stream_producers_;
  DumpRoom dump_room_;
  CaptureTurns turns_;
  // Destroyed after the finishing queue: it waits for the commits still running.
  ReportCommitter committer_;
  // Declared last: destroyed first, it finishes the reports still queued.
  WorkQueue finishing_{kReportFinishingThreads};
};

}  // namespace snagwell

#endif  // CRASH_HANDLER_CRASH_REPORT_EXCEPTION_HANDLER_H_
