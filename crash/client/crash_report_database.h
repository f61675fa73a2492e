// File: crash/client/crash_report_database.h
//
// CrashReportDatabase: the crash handler's report store, one directory holding "reports"
// (one "<uuid>.dmp" per report), "attachments" (one "<uuid>" directory per report with
// attachments), the "metadata" file listing every report with its state, and "settings.dat".
// The capture path creates and commits reports (PrepareNewCrashReport, then
// FinishedWritingCrashReport); the prune thread lists, removes and sweeps them; an uploader
// takes, retires and records them. A "metadata" file that cannot be parsed is kept as
// "metadata.damaged.<n>", never deleted (as is a "metadata" or "metadata.new" that is no
// regular file); the database then starts a fresh listing. An unusable "metadata.new" is kept
// as "metadata.new.damaged.<n>", the newest 3 such copies at most. Opening the database, and
// every sweep, takes each complete dump in "reports" that no record lists and no handle holds
// back as Pending, so a listing that lies or a commit cut short loses no dump; opening
// removes unlisted dumps that never got their signature. Complete is what the minidump
// reader reads (installed at start-up, dump_probe.h); without it no dump is taken back. A
// complete dump is deleted only by the removal of its own report.
//
//   std::unique_ptr<CrashReportDatabase> database = CrashReportDatabase::Initialize(dir);
//   std::unique_ptr<NewCrashReport> report;
//   if (database->PrepareNewCrashReport(&report) == DatabaseStatus::kOk) {
//     report->Writer()->Write(bytes, size);
//     UUID uuid;
//     database->FinishedWritingCrashReport(std::move(report), &uuid);
//   }
//
// Thread-safety: every operation is one transaction under the metadata file's exclusive
// lock, which serialises threads and processes sharing the directory; operations may be
// called from any thread. The lock is waited for at most kMetadataLockTimeout; an operation
// that does not get it in time fails with kDatabaseError (a commit keeps its complete dump
// for the next opening or sweep). NewCrashReport and UploadingReport belong to one thread at
// a time.

#ifndef CRASH_CLIENT_CRASH_REPORT_DATABASE_H_
#define CRASH_CLIENT_CRASH_REPORT_DATABASE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "crash/client/handler_metrics.h"
#include "crash/client/settings.h"
#include "crash/util/file/file_reader.h"
#include "crash/util/file/file_writer.h"
#include "crash/util/misc/uuid.h"

namespace snagwell {

class CrashReportDatabase;

// The longest a database operation waits for the metadata file's lock, which another
// operation (of this process or another sharing the directory) holds for its whole
// transaction. The longest legitimate hold is an opening that takes thousands of unlisted
// dumps back: 16,000 took 6.7 s under a loaded Wine (0.4 ms a dump, whatever its size: 128 MiB
// of 2 MiB dumps took 0.15 s); listing, sweeping or committing 16,000 reports holds it under 2 s.
// A lock held past this is held by a process that stopped, such as a client that crashed
// while holding it and waits, suspended, for its own capture's commit.
inline constexpr base::TimeDelta kMetadataLockTimeout = base::TimeDelta::FromSeconds(20);

// Results of the database operations; the numeric values are part of the contract.
enum class DatabaseStatus : int32_t {
  kOk = 0,
  kReportNotFound = 1,   // No such record, an unexpected state, or its dump is missing.
  kFileSystemError = 2,  // A file could not be created, opened or deleted.
  kDatabaseError = 3,    // The metadata could not be acquired or read (or, damaged, kept
                         // aside), or the settings could not be written.
  kBusy = 4,             // The record is being uploaded.
  kCannotRequestUpload = 5,
};

// A report as operations hand it out.
struct CrashReport {
  UUID uuid = {};
  base::FilePath file_path;   // "reports\<uuid>.dmp" in the database directory.
  std::string id;             // The server's answer to a successful upload; empty before.
  int64_t creation_time = 0;  // Seconds since 1970.
  bool uploaded = false;
  int64_t last_upload_attempt_time = 0;
  int32_t upload_attempts = 0;
  bool upload_explicitly_requested = false;
  uint64_t total_size = 0;  // Dump plus attachments, computed on reading; never stored.
};

// Owns one file path and removes that file when reset to another path or destroyed, unless
// released first.
class ScopedFileRemover {
 public:
  ScopedFileRemover() = default;
  ScopedFileRemover(const ScopedFileRemover&) = delete;
  ScopedFileRemover& operator=(const ScopedFileRemover&) = delete;
  ~ScopedFileRemover();
  void reset(const base::FilePath& path = base::FilePath());
  base::FilePath release();

 private:
  base::FilePath path_;
};

// The suffix of a dump's new version while it is written (NewCrashReport::RewriteDump).
inline constexpr wchar_t kDumpRewriteSuffix[] = L".new";

// A report being written: the dump and its attachments. Dropped without being committed,
// it removes its files (the attachments directory stays for the sweep).
class NewCrashReport {
 public:
  NewCrashReport();
  NewCrashReport(const NewCrashReport&) = delete;
  NewCrashReport& operator=(const NewCrashReport&) = delete;
  ~NewCrashReport();

  // Opens "<directory>\<random uuid><extension>" as a new file.
  bool Initialize(CrashReportDatabase* database, const base::FilePath& directory,
                  const std::wstring& extension);

  // The dump's writer.
  FileWriter* Writer() const { return writer_.get(); }
  // Puts a new version of the dump in its place, never destroying the one written: `write`
  // gets a reader of the dump as written (a handle of its own, from the dump's start) and
  // writes the new version into `out`, "<dump>.new" (kDumpRewriteSuffix), which, once `write`
  // answers true and the file is flushed, replaces the dump in one rename; Writer() then
  // writes the new dump. False (logged) with the dump as it was and the new file removed
  // when any step fails. A new file that an ended process leaves is removed when the
  // database next opens.
  bool RewriteDump(const std::function<bool(FileReaderBase* dump, FileWriterBase* out)>& write);
  // A writer for a new attachment; nullptr (logged) for a name with bytes outside
  // [A-Za-z0-9_.-], one that ends with a dot (the file system would store another name), a
  // device's name ("nul.txt") or one that already exists.
  FileWriter* CreateAttachment(const std::string& name);
  const UUID& ReportID() const { return uuid_; }

 private:
  friend class CrashReportDatabaseWin;

  std::unique_ptr<FileWriter> writer_;
  base::FilePath dump_path_;
  ScopedFileRemover file_remover_;
  std::vector<std::unique_ptr<FileWriter>> attachment_writers_;
  std::vector<std::unique_ptr<ScopedFileRemover>> attachment_removers_;
  UUID uuid_ = {};
  CrashReportDatabase* database_ = nullptr;
};

// The room that copies into new reports may still take on a volume. Thread-safe: copies of
// concurrent captures share one.
class WriteRoom {
 public:
  virtual ~WriteRoom() = default;
  // Up to `want` bytes that may be written now (0: none); each grant is given back with
  // Release once written or abandoned.
  virtual uint64_t Claim(uint64_t want) = 0;
  // Keeps `bytes` from what later claims are granted, whatever is free now: room promised
  // to a write that comes before every claim's. Given back with Release.
  virtual void Hold(uint64_t bytes) = 0;
  virtual void Release(uint64_t granted) = 0;
};

// What a database's commit writes besides the dump and attachments: a journal copy of
// "metadata" with the new record, the record in "metadata" itself, allocation rounding,
// "settings.dat". Beyond the size of "metadata".
inline constexpr uint64_t kCommitRoomBytes = 1 << 20;

// The free space of the volume that holds a directory, less a reserve that stays free for
// the commits, less what other copies were granted and have not written yet (so that
// concurrent copies together never reach into the reserve) and what is held.
class VolumeRoom final : public WriteRoom {
 public:
  // The free bytes available to this process on the volume; nullopt when they cannot be
  // told. A seam: tests give a volume that fills.
  using FreeBytes = std::function<std::optional<uint64_t>()>;
  // The bytes that must stay free.
  using Reserve = std::function<uint64_t()>;

  VolumeRoom(FreeBytes free_bytes, Reserve reserve);
  VolumeRoom(const VolumeRoom&) = delete;
  VolumeRoom& operator=(const VolumeRoom&) = delete;

  // The free bytes of the volume of `directory` (GetDiskFreeSpaceEx; its first failure is
  // logged).
  static FreeBytes FreeBytesOf(const base::FilePath& directory);

  // Grants what fits above the reserve and the grants outstanding. When the free space
  // cannot be told, grants `want`: the copy goes on as if the volume had room.
  uint64_t Claim(uint64_t want) override;
  void Hold(uint64_t bytes) override;
  void Release(uint64_t granted) override;

 private:
  FreeBytes free_bytes_;
  Reserve reserve_;
  std::atomic<uint64_t> granted_{0};
};

// How a copy ended: kWhole after `max_bytes`, kSourceEnded at the reader's end before that (a
// read that gives less than asked is the end: the reader is a file),
// kNoRoom when the room granted nothing more, kReadFailed and kWriteFailed after an error.
enum class CopyEnd { kWhole, kSourceEnded, kNoRoom, kReadFailed, kWriteFailed };

struct CopyResult {
  uint64_t copied = 0;  // Bytes written; they stay when the copy ends early.
  CopyEnd end = CopyEnd::kWhole;
};

// Copies at most `max_bytes` of `reader` into `writer`, a mebibyte at a time, each piece
// within what `room` grants. The bound is not optional: a file that another process keeps
// appending to never ends; nor is the room: a copy that took the volume's last byte would
// leave its report's commit none.
CopyResult CopyFileContent(FileReaderBase* reader, FileWriterBase* writer, uint64_t max_bytes,
                           WriteRoom* room);

// A report taken for upload: the dump and every attachment open for reading. Dropped while
// still linked to its database, it records a failed attempt (the report returns to Pending).
class UploadingReport : public CrashReport {
 public:
  explicit UploadingReport(const CrashReport& report);
  UploadingReport(const UploadingReport&) = delete;
  UploadingReport& operator=(const UploadingReport&) = delete;
  ~UploadingReport();

  bool Initialize(const base::FilePath& dump_path, CrashReportDatabase* database);
  FileReader* Reader() const { return reader_.get(); }
  const std::map<std::string, FileReader*>& GetAttachments() const { return attachment_map_; }

 private:
  friend class CrashReportDatabase;
  friend class CrashReportDatabaseWin;

  std::unique_ptr<FileReader> reader_;
  std::vector<std::unique_ptr<FileReader>> attachment_readers_;
  std::map<std::string, FileReader*> attachment_map_;
  CrashReportDatabase* database_ = nullptr;
  bool report_metrics_ = false;
};

class CrashReportDatabase {
 public:
  virtual ~CrashReportDatabase() = default;

  // Opens the database in `path`, creating the directory and its subdirectories; nullptr
  // (logged) when that fails.
  static std::unique_ptr<CrashReportDatabase> Initialize(const base::FilePath& path);
  // As Initialize, but `path` must already be a directory.
  static std::unique_ptr<CrashReportDatabase> InitializeWithoutCreating(const base::FilePath& path);

  // The settings, initialised on the first call; nullptr never.
  virtual Settings* ClientSettings() = 0;
  virtual DatabaseStatus PrepareNewCrashReport(std::unique_ptr<NewCrashReport>* report) = 0;
  // Commits `report` as Pending and gives its uuid. On failure the report's files go,
  // unless its dump is complete: that stays for the next opening to take back.
  virtual DatabaseStatus FinishedWritingCrashReport(std::unique_ptr<NewCrashReport> report,
                                                    UUID* uuid) = 0;
  // As FinishedWritingCrashReport, but without waiting for the metadata lock: while another
  // holds it, returns false at once and leaves `*report` as it was (for a commit that may
  // wait). Otherwise takes `*report`, sets `*status` to the commit's result and returns true.
  virtual bool FinishedWritingCrashReportIfUnlocked(std::unique_ptr<NewCrashReport>* report,
                                                    UUID* uuid, DatabaseStatus* status) = 0;
  // Gives up committing `report` without waiting for the lock, as a commit that gave up at
  // its deadline: a complete dump stays unlisted for the next opening or sweep to take back,
  // the rest of the report goes. The default waits for the lock (FinishedWritingCrashReport).
  virtual void AbandonCrashReport(std::unique_ptr<NewCrashReport> report) {
    UUID uuid;
    FinishedWritingCrashReport(std::move(report), &uuid);
  }
  virtual DatabaseStatus FindReport(const UUID& uuid, CrashReport* report) = 0;
  virtual DatabaseStatus ListPendingReports(std::vector<CrashReport>* reports) = 0;
  virtual DatabaseStatus ListCompletedReports(std::vector<CrashReport>* reports) = 0;
  virtual DatabaseStatus TakeReportForUpload(const UUID& uuid,
                                             std::unique_ptr<const UploadingReport>* report,
                                             bool report_metrics) = 0;
  virtual DatabaseStatus MarkUploadSkipped(const UUID& uuid, UploadSkipReason reason) = 0;
  // Deletes the report's dump, then its record and attachments; kFileSystemError (the
  // record stays) when the dump exists but cannot be deleted.
  virtual DatabaseStatus RemoveReport(const UUID& uuid) = 0;
  virtual DatabaseStatus RequestReportUpload(const UUID& uuid) = 0;
  // Takes complete unlisted dumps back as Pending, removes other leftovers older than
  // `lockfile_ttl` seconds and records whose dump is gone, and returns reports left Uploading
  // by an uploader that no longer runs to Pending. Returns the number of dump files and
  // records removed.
  virtual int SweepDatabase(int64_t lockfile_ttl) = 0;
  virtual base::FilePath DatabaseDirectory() = 0;
  // Records the outcome of an upload for `report`; for the upload handles.
  virtual DatabaseStatus RecordUploadResult(UploadingReport* report, bool successful,
                                            const std::string& id) = 0;

  // Records a successful upload of `report` with the server's `id` and destroys the handle.
  DatabaseStatus FinishUpload(std::unique_ptr<const UploadingReport> report, const std::string& id);

  // The directory that holds the attachments of `uuid`.
  base::FilePath AttachmentsPath(const UUID& uuid);

  // The room that attachment copies into this database's new reports share: the free space
  // of its volume less kCommitRoomBytes and the size of "metadata".
  virtual WriteRoom* AttachmentRoom() = 0;

  // The folder of every report's attachments, below the database directory.
  static constexpr wchar_t kAttachmentsDirectory[] = L"attachments";
};

}  // namespace snagwell

#endif  // CRASH_CLIENT_CRASH_REPORT_DATABASE_H_
