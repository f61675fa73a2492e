// The report database over its directory: the metadata file format (a 16-byte header
// "SNGW", version 1, record count; 56-byte records; a string table of NUL-terminated UTF-8
// strings), its exclusive lock, and the operations on top of it.
//
// Writing back is crash-safe: the complete new metadata is first written and flushed to
// "metadata.new" (the metadata image followed by "SNGJ" and the image's CRC-32), then the
// "metadata" file is rewritten in place, then "metadata.new" is removed. The next acquirer
// that finds "metadata.new" takes it as the metadata only when its checksum holds and it is
// exactly what the writer produces for its records (a write was cut short after the copy was
// complete); any other copy is kept aside under a name of its own and "metadata" stays in
// force. The lock stays on the "metadata" file itself, which is never replaced, so waiting
// openers always lock the live file.
//
// A "metadata" file that cannot be parsed loses nothing: its bytes are kept in
// "metadata.damaged.<n>" (the first free n), the list starts afresh, and every complete dump
// in "reports" that no record lists is taken back as Pending. A "metadata" or "metadata.new"
// entry that is no regular file (a directory, a link) is moved aside under the same names.
//
// The dumps in "reports" outrank the listing: a listing that parses but lies (cut to zero,
// a count too low, a uuid altered) or a handler killed between writing a dump and committing
// it must not lose the dump. So the opening of the database, and every sweep, takes each
// complete dump that no record lists and no handle holds back as Pending (uuid from its file
// name, in any case; times from its file). "Complete" is a dump the minidump reader itself
// reads, holding at least one stream (dump_probe.h; the reader is installed from above). Opening
// removes unlisted dumps without the signature "MDMP" (which the writer puts in last); the
// sweep removes other incomplete ones once old enough. Without a reader installed, no signed
// dump is judged: none is taken back, and none removed.
//
// Every entry the database makes or expects is judged by its shape: the folder itself,
// "reports", "attachments" and each "attachments\<uuid>" must be folders, "settings.dat",
// "metadata" and "metadata.new" regular files; anything else standing there is moved aside
// as "<entry>.damaged.<n>" (KeepAside) and the entry made anew. A record in a state no
// operation knows is pending again, so that no record hides its report from every list. Nothing
// deletes a complete dump but the removal of its own report, which deletes the dump before the
// record, so that an interrupted removal leaves nothing to take back.

#include "crash/client/crash_report_database.h"

#include <windows.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>

#include "base/files/free_numbered_name.h"
#include "base/hash/crc32.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/client/dump_probe.h"
#include "crash/util/file/directory_reader.h"
#include "crash/util/file/file_io.h"
#include "crash/util/file/filesystem.h"
#include "crash/util/win/scoped_handle.h"
#include "crash/util/win/time.h"

namespace snagwell {

namespace {

constexpr wchar_t kReportsDirectory[] = L"reports";
constexpr wchar_t kMetadataFileName[] = L"metadata";
constexpr wchar_t kMetadataJournalFileName[] = L"metadata.new";
constexpr wchar_t kSettingsFileName[] = L"settings.dat";
constexpr wchar_t kDumpExtension[] = L".dmp";
// Damaged metadata and journal files are kept as "<name>.damaged.<n>", n from 1 up to this.
constexpr wchar_t kDamagedInfix[] = L".damaged.";
constexpr int kMaxDamagedCopies = 10000;
// Unusable "metadata.new" files kept aside as "metadata.new.damaged.<n>": at most this many,
// the newest (each is a copy of a listing that "metadata" still holds in force, or an older
// one).
constexpr size_t kKeptJournalCopies = 3;

// "SNGW" as a multi-character constant (first character in the most significant byte).
constexpr uint32_t kMetadataMagic = 0x534E4757;
constexpr uint32_t kMetadataVersion = 1;
// "SNGJ": the journal's trailer magic, followed by the CRC-32 of the metadata image before it.
constexpr uint32_t kJournalMagic = 0x534E474A;

enum ReportState : int32_t { kPending = 0, kUploading = 1, kCompleted = 2 };

#pragma pack(push, 1)
struct MetadataHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t num_records;
  uint32_t reserved;
};
struct MetadataRecord {
  UUID uuid;
  uint32_t file_name_index;
  uint32_t id_index;
  int64_t creation_time;
  int64_t last_upload_attempt_time;
  int32_t upload_attempts;
  int32_t state;
  uint8_t flags;  // Bit 0 uploaded, bit 1 upload explicitly requested.
  uint8_t padding[7];
};
struct JournalTrailer {
  uint32_t magic;
  uint32_t crc;
};
#pragma pack(pop)
static_assert(sizeof(MetadataHeader) == 16);
static_assert(sizeof(MetadataRecord) == 56);
static_assert(sizeof(JournalTrailer) == 8);

constexpr uint8_t kFlagUploaded = 0x01;
constexpr uint8_t kFlagExplicitlyRequested = 0x02;

struct StoredReport {
  CrashReport report;
  int32_t state = kPending;
};

int64_t Now() {
  return _time64(nullptr);
}

base::FilePath ReportPath(const base::FilePath& reports_dir, const UUID& uuid) {
  return reports_dir.Append(uuid.ToWString() + kDumpExtension);
}

// Whether `name` is "<uuid>.dmp" for some uuid, in any case (the file system matches names
// without regard to case, so a dump named in upper case is the same report's).
bool ParseDumpName(std::wstring_view name, UUID* uuid) {
  const std::wstring_view extension(kDumpExtension);
  if (name.size() <= extension.size())
    return false;
  const std::wstring_view stem = name.substr(0, name.size() - extension.size());
  if (::CompareStringOrdinal(name.data() + stem.size(), static_cast<int>(extension.size()),
                             extension.data(), static_cast<int>(extension.size()),
                             TRUE) != CSTR_EQUAL) {
    return false;
  }
  return uuid->InitializeFromString(stem);
}

// Whether `path` is a directory itself, not a link to one; no message when it is absent (a
// report without attachments has no attachments directory).
bool IsPlainDirectory(const base::FilePath& path) {
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The bytes a report holds: its dump, and the files of its attachments directory if it has
// one. Computed only for the reports handed to a caller, never for the whole list.
uint64_t ReportSize(const base::FilePath& dump, const base::FilePath& attachments) {
  return GetFileSize(dump) + (IsPlainDirectory(attachments) ? GetDirectorySize(attachments) : 0);
}

// Orders uuids by their 16 bytes, for look-ups over a whole list.
struct UuidLess {
  bool operator()(const UUID& a, const UUID& b) const { return memcmp(&a, &b, sizeof(a)) < 0; }
};

// Parses a whole metadata image. False (logged) when the image is not a complete, valid
// metadata file; an empty image is a valid empty list.
bool ParseMetadata(const std::string& image, const base::FilePath& reports_dir,
                   std::vector<StoredReport>* reports) {
  reports->clear();
  if (image.empty())
    return true;
  if (image.size() < sizeof(MetadataHeader)) {
    LOG(ERROR) << "failed to read header";
    return false;
  }
  MetadataHeader header;
  memcpy(&header, image.data(), sizeof(header));
  if (header.magic != kMetadataMagic || header.version != kMetadataVersion) {
    LOG(ERROR) << "unexpected header";
    return false;
  }
  const uint64_t records_size = uint64_t{header.num_records} * sizeof(MetadataRecord);
  if (records_size > 0xFFFFFFFFull) {
    LOG(ERROR) << "record size out of range";
    return false;
  }
  if (header.num_records == 0)
    return true;
  if (image.size() - sizeof(header) < records_size) {
    LOG(ERROR) << "failed to read records";
    return false;
  }
  const size_t table_offset = sizeof(header) + static_cast<size_t>(records_size);
  const std::string_view table(image.data() + table_offset, image.size() - table_offset);
  if (table.empty() || table.back() != '\0') {
    LOG(ERROR) << "bad string table";
    return false;
  }
  std::vector<StoredReport> result;
  result.reserve(header.num_records);
  for (uint32_t i = 0; i < header.num_records; ++i) {
    MetadataRecord record;
    memcpy(&record, image.data() + sizeof(header) + i * sizeof(MetadataRecord), sizeof(record));
    if (record.file_name_index >= table.size() || record.id_index >= table.size()) {
      LOG(ERROR) << "invalid string table index";
      return false;
    }
    StoredReport stored;
    stored.report.uuid = record.uuid;
    // The dump's name is always derived from the uuid, never from the stored text, so a
    // damaged or hostile metadata file cannot point the database at another file.
    stored.report.file_path = ReportPath(reports_dir, record.uuid);
    stored.report.id = std::string(table.data() + record.id_index);
    stored.report.creation_time = record.creation_time;
    stored.report.last_upload_attempt_time = record.last_upload_attempt_time;
    stored.report.upload_attempts = record.upload_attempts;
    stored.state = record.state;
    stored.report.uploaded = (record.flags & kFlagUploaded) != 0;
    stored.report.upload_explicitly_requested = (record.flags & kFlagExplicitlyRequested) != 0;
    result.push_back(std::move(stored));
  }
  *reports = std::move(result);
  return true;
}

// The metadata image of `reports`.
std::string SerializeMetadata(const std::vector<StoredReport>& reports) {
  MetadataHeader header = {kMetadataMagic, kMetadataVersion, static_cast<uint32_t>(reports.size()),
                           0};
  std::string records;
  std::string table;
  for (const StoredReport& stored : reports) {
    MetadataRecord record = {};
    record.uuid = stored.report.uuid;
    record.file_name_index = static_cast<uint32_t>(table.size());
    table += stored.report.uuid.ToString() + ".dmp";
    table.push_back('\0');
    record.id_index = static_cast<uint32_t>(table.size());
    table += stored.report.id;
    table.push_back('\0');
    record.creation_time = stored.report.creation_time;
    record.last_upload_attempt_time = stored.report.last_upload_attempt_time;
    record.upload_attempts = stored.report.upload_attempts;
    record.state = stored.state;
    record.flags = (stored.report.uploaded ? kFlagUploaded : 0) |
                   (stored.report.upload_explicitly_requested ? kFlagExplicitlyRequested : 0);
    records.append(reinterpret_cast<const char*>(&record), sizeof(record));
  }
  std::string image(reinterpret_cast<const char*>(&header), sizeof(header));
  if (reports.empty())
    return image;
  return image + records + table;
}

// A metadata image or journal longer than this is damaged: at about a hundred bytes a report
// it would list over half a million reports, far more than any database keeps. The bound
// keeps a huge or hostile file from being read into memory whole.
constexpr FileOffset kMaxMetadataBytes = FileOffset{64} << 20;

enum class ReadResult { kRead, kTooLong, kFailed };

// The whole content of an open file from offset 0, unless it is longer than a metadata file
// can be (kTooLong, logged) or cannot be read (kFailed).
ReadResult ReadWholeFile(FileHandle file, std::string* content) {
  content->clear();
  const FileOffset end = LoggingSeekFile(file, 0, SEEK_END);
  if (end < 0)
    return ReadResult::kFailed;
  if (end > kMaxMetadataBytes) {
    LOG(ERROR) << end << " bytes, longer than any metadata";
    return ReadResult::kTooLong;
  }
  if (LoggingSeekFile(file, 0, SEEK_SET) != 0) {
    LOG(ERROR) << "failed to rewind to read";
    return ReadResult::kFailed;
  }
  content->assign(static_cast<size_t>(end), '\0');
  if (end > 0 && !LoggingReadFileExactly(file, content->data(), content->size()))
    return ReadResult::kFailed;
  return ReadResult::kRead;
}

bool WriteAndFlush(FileHandle file, const std::string& image) {
  if (!LoggingWriteFile(file, image.data(), image.size()))
    return false;
  if (!::FlushFileBuffers(file)) {
    PLOG(ERROR) << "FlushFileBuffers";
    return false;
  }
  return true;
}

bool IsKnownState(int32_t state) {
  return state >= kPending && state <= kCompleted;
}

uint32_t ImageChecksum(std::string_view image) {
  return ~base::Crc32(
      0xFFFFFFFF,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image.data()), image.size()));
}

// The journal of a metadata image: the image, then its trailer.
std::string JournalImage(const std::string& image) {
  const JournalTrailer trailer = {kJournalMagic, ImageChecksum(image)};
  return image + std::string(reinterpret_cast<const char*>(&trailer), sizeof(trailer));
}

// Parses a journal. False (logged) unless the trailer's checksum holds and the image is
// exactly what SerializeMetadata writes for the records it holds: every state known, no uuid
// twice, every string where the writer puts it, the record count matching the file size.
bool ParseJournal(const std::string& journal, const base::FilePath& reports_dir,
                  std::vector<StoredReport>* reports) {
  reports->clear();
  if (journal.size() < sizeof(MetadataHeader) + sizeof(JournalTrailer)) {
    LOG(ERROR) << "metadata.new: " << journal.size() << " bytes, too short";
    return false;
  }
  const std::string image = journal.substr(0, journal.size() - sizeof(JournalTrailer));
  JournalTrailer trailer;
  memcpy(&trailer, journal.data() + image.size(), sizeof(trailer));
  if (trailer.magic != kJournalMagic || trailer.crc != ImageChecksum(image)) {
    LOG(ERROR) << "metadata.new: checksum mismatch";
    return false;
  }
  std::vector<StoredReport> parsed;
  if (!ParseMetadata(image, reports_dir, &parsed))
    return false;
  std::set<std::string> seen;
  for (const StoredReport& stored : parsed) {
    const std::string uuid = stored.report.uuid.ToString();
    if (!IsKnownState(stored.state)) {
      LOG(ERROR) << "metadata.new: report " << uuid << " in unknown state " << stored.state;
      return false;
    }
    if (!seen.insert(uuid).second) {
      LOG(ERROR) << "metadata.new: report " << uuid << " listed twice";
      return false;
    }
  }
  if (SerializeMetadata(parsed) != image) {
    LOG(ERROR) << "metadata.new: records and strings not as written";
    return false;
  }
  *reports = std::move(parsed);
  return true;
}

// Gives `create` the names "<path>.damaged.<n>", n = 1, 2, ..., until it takes one.
template <class Create>
bool TakeDamagedName(const base::FilePath& path, Create create, base::FilePath* taken) {
  return base::TakeFreeNumberedName(path, kDamagedInfix, 1, kMaxDamagedCopies, create, taken);
}

// Copies every byte of `from`, read from its start, to `to`, a megabyte at a time.
bool CopyContent(FileHandle from, FileHandle to) {
  if (LoggingSeekFile(from, 0, SEEK_SET) != 0)
    return false;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const FileOperationResult read = LoggingReadFileUntilFull(from, buffer.data(), buffer.size());
    if (read < 0)
      return false;
    if (read == 0)
      return true;
    if (!LoggingWriteFile(to, buffer.data(), static_cast<size_t>(read)))
      return false;
  }
}

// Keeps the bytes of the damaged file `path`, open as `file`, in a new "<path>.damaged.<n>"
// file, flushed; false (logged) when no complete copy could be made.
bool KeepCopyAside(const base::FilePath& path, FileHandle file, base::FilePath* kept) {
  ScopedFileHANDLE copy;
  const bool created = TakeDamagedName(
      path,
      [&copy](const base::FilePath& candidate) {
        copy.reset(::CreateFileW(candidate.value().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        return copy.is_valid();
      },
      kept);
  if (!created) {
    PLOG(ERROR) << "CreateFile " << path.AsUTF8Unsafe() << ".damaged.<n>";
    return false;
  }
  if (!CopyContent(file, copy.get()) || !::FlushFileBuffers(copy.get())) {
    // Only the incomplete copy goes; the damaged file itself is untouched.
    copy.reset();
    ::DeleteFileW(kept->value().c_str());
    return false;
  }
  return true;
}

// True when `path` names an entry that is no regular file: a directory, a link, a device,
// or something whose attributes cannot be read.
bool IsOtherThanRegularFile(const base::FilePath& path) {
  const EntryKind kind = EntryKindOf(path);
  return kind == EntryKind::kDirectory || kind == EntryKind::kOther;
}

// Opens `path` as CreateFileW does, but only as a regular file: an entry there that is none
// (a directory, a link, a pipe) is damage like any other, kept aside as "<path>.damaged.<n>"
// so that a regular file can take its place. Invalid when the open fails or such an entry
// cannot be moved aside.
ScopedFileHANDLE OpenRegularFile(const base::FilePath& path, DWORD access, DWORD share,
                                 DWORD disposition) {
  auto keep_aside = [&path] {
    base::FilePath kept;
    if (!KeepAside(path, &kept))
      return false;
    LOG(ERROR) << path.BaseName().AsUTF8Unsafe() << " is no regular file, kept as "
               << kept.AsUTF8Unsafe();
    return true;
  };
  // Another opener may put an entry back between two steps; a few rounds settle it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (IsOtherThanRegularFile(path) && !keep_aside())
      return ScopedFileHANDLE();
    ScopedFileHANDLE file(::CreateFileW(path.value().c_str(), access, share, nullptr, disposition,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_valid()) {
      if (IsOtherThanRegularFile(path))
        continue;
      return file;
    }
    if (::GetFileType(file.get()) == FILE_TYPE_DISK)
      return file;
    file.reset();
    if (!keep_aside())
      return ScopedFileHANDLE();
  }
  return ScopedFileHANDLE();
}

// The open, exclusively locked metadata file and its report list, for one operation.
class DatabaseMetadata {
 public:
  // Nullptr when the file cannot be opened, locked within `lock_timeout` or read, or when a
  // damaged file could not be kept aside; `*locked_elsewhere` (when given) tells the lock
  // apart: another handle held it for the whole wait.
  static std::unique_ptr<DatabaseMetadata> Create(const base::FilePath& base_dir,
                                                  const base::FilePath& reports_dir,
                                                  const base::FilePath& attachments_dir,
                                                  base::TimeDelta lock_timeout,
                                                  bool* locked_elsewhere = nullptr) {
    if (locked_elsewhere)
      *locked_elsewhere = false;
    const base::FilePath path = base_dir.Append(kMetadataFileName);
    ScopedFileHANDLE file(OpenRegularFile(path, GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS));
    if (!file.is_valid())
      return nullptr;
    const FileLockingResult locked =
        LoggingLockFile(file.get(), path, FileLocking::kExclusive, lock_timeout);
    if (locked != FileLockingResult::kSuccess) {
      if (locked_elsewhere)
        *locked_elsewhere = locked == FileLockingResult::kTimedOut;
      return nullptr;
    }
    std::unique_ptr<DatabaseMetadata> metadata(
        new DatabaseMetadata(std::move(file), base_dir, reports_dir, attachments_dir));
    if (!metadata->Read())
      return nullptr;
    return metadata;
  }

  DatabaseMetadata(const DatabaseMetadata&) = delete;
  DatabaseMetadata& operator=(const DatabaseMetadata&) = delete;

  ~DatabaseMetadata() {
    if (dirty_)
      Write();
    LoggingUnlockFile(file_.get());
  }

  std::vector<StoredReport>& reports() { return reports_; }
  void SetDirty() { dirty_ = true; }

  // Writes the list now; false when it could not be made durable.
  bool Commit() {
    dirty_ = false;
    return Write();
  }

  // Calls `visit` with the uuid and path of every dump in "reports" named "<uuid>.dmp" (in any
  // case) that no record lists.
  template <class Visit>
  void ForEachUnlistedDump(Visit visit) {
    std::set<std::string> listed;
    for (const StoredReport& stored : reports_)
      listed.insert(stored.report.uuid.ToString());
    DirectoryReader listing;
    if (!listing.Open(reports_dir_))
      return;
    base::FilePath name;
    while (listing.NextFile(&name) == DirectoryReader::Result::kSuccess) {
      UUID uuid;
      if (!ParseDumpName(name.value(), &uuid) || listed.count(uuid.ToString()))
        continue;
      visit(uuid, reports_dir_.Append(name));
    }
  }

  // Takes the dump `path` of `uuid`, which no record lists, back into the list as Pending
  // when it is complete (and no handle holds it), named by its file and created when its
  // file was; returns what the dump was found to be.
  DumpState TakeBackIfComplete(const UUID& uuid, const base::FilePath& path) {
    StoredReport stored;
    const DumpState state = ProbeUnlistedDump(path, &stored.report.creation_time);
    if (state != DumpState::kComplete)
      return state;
    stored.report.uuid = uuid;
    stored.report.file_path = ReportPath(reports_dir_, uuid);
    stored.report.total_size = ReportSize(path, attachments_dir_.Append(uuid.ToWString()));
    stored.state = kPending;
    LOG(WARNING) << "report " << uuid.ToString() << " was not listed, pending again";
    reports_.push_back(std::move(stored));
    dirty_ = true;
    return state;
  }

  // TakeBackIfComplete for every unlisted "<uuid>.dmp"; `rest` gets the uuid, path and state
  // of each one it did not take back.
  template <class Rest>
  void TakeBackUnlistedDumps(Rest rest) {
    ForEachUnlistedDump([&](const UUID& uuid, const base::FilePath& path) {
      const DumpState state = TakeBackIfComplete(uuid, path);
      if (state != DumpState::kComplete)
        rest(uuid, path, state);
    });
  }

  StoredReport* Find(const UUID& uuid) {
    for (StoredReport& stored : reports_) {
      if (stored.report.uuid == uuid)
        return &stored;
    }
    return nullptr;
  }

  // Finds `uuid` and checks its state (`desired` < 0: any state) and its dump file; marks
  // the metadata dirty on success.
  DatabaseStatus FindVerified(const UUID& uuid, int32_t desired, StoredReport** found) {
    StoredReport* stored = Find(uuid);
    if (!stored)
      return DatabaseStatus::kReportNotFound;
    if (desired >= 0 && stored->state != desired)
      return stored->state == kUploading ? DatabaseStatus::kBusy : DatabaseStatus::kReportNotFound;
    const DWORD attributes = ::GetFileAttributesW(stored->report.file_path.value().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
      return DatabaseStatus::kReportNotFound;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      return DatabaseStatus::kFileSystemError;
    dirty_ = true;
    *found = stored;
    return DatabaseStatus::kOk;
  }

 private:
  DatabaseMetadata(ScopedFileHANDLE file, const base::FilePath& base_dir,
                   const base::FilePath& reports_dir, const base::FilePath& attachments_dir)
      : file_(std::move(file)),
        path_(base_dir.Append(kMetadataFileName)),
        journal_path_(base_dir.Append(kMetadataJournalFileName)),
        reports_dir_(reports_dir),
        attachments_dir_(attachments_dir) {}

  bool Read() {
    std::string journal;
    if (const ReadResult journal_read = ReadJournal(&journal);
        journal_read != ReadResult::kFailed) {
      if (journal_read == ReadResult::kRead && ParseJournal(journal, reports_dir_, &reports_)) {
        // A write was cut short after its complete copy was flushed: finish it.
        dirty_ = true;
        return true;
      }
      if (journal_read == ReadResult::kRead && journal.empty()) {
        // Created and cut short before its first byte: it holds nothing.
        ::DeleteFileW(journal_path_.value().c_str());
      } else {
        // A copy cut short (the metadata file was not touched yet) or a damaged one: the
        // metadata file stays in force, and the copy is kept for whoever looks into it. A
        // writer ended in the middle of each commit leaves one every time: only the newest
        // few stay.
        base::FilePath kept;
        if (KeepAside(journal_path_, &kept)) {
          LOG(ERROR) << "unusable metadata.new kept as " << kept.AsUTF8Unsafe();
          RemoveOlderKeptAsideFiles(journal_path_, kept, kKeptJournalCopies);
        }
      }
    }
    std::string image;
    const ReadResult read = ReadWholeFile(file_.get(), &image);
    if (read == ReadResult::kFailed)
      return false;
    if (read == ReadResult::kRead && ParseMetadata(image, reports_dir_, &reports_)) {
      // A state no operation knows would hide its report from every list, for good: such a
      // report is pending again, and written back so.
      for (StoredReport& stored : reports_) {
        if (IsKnownState(stored.state))
          continue;
        LOG(ERROR) << "report " << stored.report.uuid.ToString() << " in unknown state "
                   << stored.state << ", pending again";
        stored.state = kPending;
        dirty_ = true;
      }
      return true;
    }
    // Damaged: keep its bytes, start afresh so that new reports are recorded, and take the
    // dumps it listed back. A listing of which no copy could be kept is never overwritten.
    base::FilePath kept;
    if (!KeepCopyAside(path_, file_.get(), &kept))
      return false;
    LOG(ERROR) << "unreadable metadata kept as " << kept.AsUTF8Unsafe() << ", starting afresh";
    reports_.clear();
    TakeBackUnlistedDumps([](const UUID&, const base::FilePath&, DumpState) {});
    dirty_ = true;
    return true;
  }

  // kFailed also when there is no journal.
  ReadResult ReadJournal(std::string* content) {
    ScopedFileHANDLE journal(
        OpenRegularFile(journal_path_, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    if (!journal.is_valid())
      return ReadResult::kFailed;
    return ReadWholeFile(journal.get(), content);
  }

  // Writes the list through the journal. True once the list is durable: in the metadata file,
  // or in a complete journal that the next acquirer finishes writing.
  bool Write() {
    const std::string image = SerializeMetadata(reports_);
    const std::string journal_image = JournalImage(image);
    ScopedFileHANDLE journal(OpenRegularFile(journal_path_, GENERIC_WRITE, 0, CREATE_ALWAYS));
    if (!journal.is_valid()) {
      PLOG(ERROR) << "CreateFile " << journal_path_.AsUTF8Unsafe();
      return false;
    }
    if (!WriteAndFlush(journal.get(), journal_image)) {
      journal.reset();
      ::DeleteFileW(journal_path_.value().c_str());
      return false;
    }
    journal.reset();
    if (LoggingSeekFile(file_.get(), 0, SEEK_SET) != 0) {
      LOG(ERROR) << "failed to rewind to write";
      return true;  // The journal holds the list.
    }
    if (!LoggingTruncateFile(file_.get())) {
      LOG(ERROR) << "failed to truncate";
      return true;
    }
    if (!WriteAndFlush(file_.get(), image)) {
      LOG(ERROR) << "failed to write records";
      return true;  // The journal stays; the next acquirer completes the write.
    }
    ::DeleteFileW(journal_path_.value().c_str());
    return true;
  }

  ScopedFileHANDLE file_;
  base::FilePath path_;
  base::FilePath journal_path_;
  base::FilePath reports_dir_;
  base::FilePath attachments_dir_;
  std::vector<StoredReport> reports_;
  bool dirty_ = false;
};

}  // namespace

class CrashReportDatabaseWin : public CrashReportDatabase {
 public:
  explicit CrashReportDatabaseWin(const base::FilePath& path)
      : base_dir_(path),
        reports_dir_(path.Append(kReportsDirectory)),
        attachments_dir_(path.Append(kAttachmentsDirectory)),
        settings_(path.Append(kSettingsFileName)),
        attachment_room_(VolumeRoom::FreeBytesOf(path), [path] {
          // The journal copies "metadata" whole, beside it.
          return GetFileSize(path.Append(kMetadataFileName)) + kCommitRoomBytes;
        }) {}

  bool Initialize(bool may_create) {
    if (may_create) {
      if (!EnsureDirectory(base_dir_))
        return false;
    } else {
      const DWORD attributes = ::GetFileAttributesW(base_dir_.value().c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        PLOG(ERROR) << "GetFileAttributes " << base_dir_.AsUTF8Unsafe();
        return false;
      }
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        LOG(ERROR) << "GetFileAttributes " << base_dir_.AsUTF8Unsafe() << ": not a directory";
        return false;
      }
    }
    // A folder that cannot be made now does not keep the database from opening: every new
    // report makes its folders again first, and records once they can be made.
    EnsureDirectory(reports_dir_);
    EnsureDirectory(attachments_dir_);
    ReconcileUnlistedDumps();
    RemoveUnfinishedRewrites();
    return true;
  }

  Settings* ClientSettings() override {
    InitializeSettings();
    return &settings_;
  }

  DatabaseStatus PrepareNewCrashReport(std::unique_ptr<NewCrashReport>* report) override {
    auto new_report = std::make_unique<NewCrashReport>();
    if (!EnsureDirectory(reports_dir_) ||
        !new_report->Initialize(this, reports_dir_, kDumpExtension))
      return DatabaseStatus::kFileSystemError;
    *report = std::move(new_report);
    return DatabaseStatus::kOk;
  }

  DatabaseStatus FinishedWritingCrashReport(std::unique_ptr<NewCrashReport> report,
                                            UUID* uuid) override {
    std::unique_ptr<DatabaseMetadata> metadata = AcquireMetadata();
    if (!metadata) {
      KeepCompleteDump(report.get());
      return DatabaseStatus::kDatabaseError;
    }
    return Commit(std::move(metadata), std::move(report), uuid);
  }

  bool FinishedWritingCrashReportIfUnlocked(std::unique_ptr<NewCrashReport>* report, UUID* uuid,
                                            DatabaseStatus* status) override {
    bool locked_elsewhere = false;
    std::unique_ptr<DatabaseMetadata> metadata = DatabaseMetadata::Create(
        base_dir_, reports_dir_, attachments_dir_, base::TimeDelta(), &locked_elsewhere);
    if (!metadata) {
      if (locked_elsewhere)
        return false;
      KeepCompleteDump(report->get());
      report->reset();
      *status = DatabaseStatus::kDatabaseError;
      return true;
    }
    *status = Commit(std::move(metadata), std::move(*report), uuid);
    return true;
  }

  void AbandonCrashReport(std::unique_ptr<NewCrashReport> report) override {
    KeepCompleteDump(report.get());
  }

 private:
  // Lists `report` as Pending under `metadata`, which holds the lock.
  DatabaseStatus Commit(std::unique_ptr<DatabaseMetadata> metadata,
                        std::unique_ptr<NewCrashReport> report, UUID* uuid) {
    StoredReport stored;
    stored.report.uuid = report->ReportID();
    stored.report.file_path = ReportPath(reports_dir_, report->ReportID());
    stored.report.creation_time = Now();
    stored.state = kPending;
    // Another opening may have taken the dump back while its new version was renamed over it
    // (RewriteDump): then it is listed once already.
    if (!metadata->Find(stored.report.uuid))
      metadata->reports().push_back(stored);
    if (!metadata->Commit()) {
      // The report is not listed, and the caller hears so.
      KeepCompleteDump(report.get());
      return DatabaseStatus::kDatabaseError;
    }
    report->file_remover_.release();
    report->attachment_writers_.clear();
    for (auto& remover : report->attachment_removers_)
      remover->release();
    *uuid = report->ReportID();
    RecordCrashReportPending(PendingReason::kNewlyCreated);
    if (report->Writer()->is_open())
      RecordCrashReportSize(report->Writer()->Seek(0, SEEK_END));
    // The lock is given up before the report object goes.
    metadata.reset();
    report.reset();
    return DatabaseStatus::kOk;
  }

 public:
  DatabaseStatus FindReport(const UUID& uuid, CrashReport* report) override {
    std::unique_ptr<DatabaseMetadata> metadata = AcquireMetadata();
    if (!metadata)
      return DatabaseStatus::kDatabaseError;
    StoredReport* stored = nullptr;
    const DatabaseStatus status = metadata->FindVerified(uuid, -1, &stored);
    if (status == DatabaseStatus::kOk)
      *report = HandedOut(*stored);
    return status;
  }

  DatabaseStatus ListPendingReports(std::vector<CrashReport>* reports) override {
    return ListReportsInState(kPending, reports);
  }

  DatabaseStatus ListCompletedReports(std::vector<CrashReport>* reports) override {
    return ListReportsInState(kCompleted, reports);
  }

  DatabaseStatus TakeReportForUpload(const UUID& uuid,
                                     std::unique_ptr<const UploadingReport>* report,
                                     bool report_metrics) override {
    std::unique_ptr<DatabaseMetadata> metadata = AcquireMetadata();
    if (!metadata)
      return DatabaseStatus::kDatabaseError;
    StoredReport* stored = nullptr;
    const DatabaseStatus status = metadata->FindVerified(uuid, kPending, &stored);
    if (status != DatabaseStatus::kOk)
      return status;
    stored->state = kUploading;
    auto handle = std::make_unique<UploadingReport>(HandedOut(*stored));
    if (!handle->Initialize(stored->report.file_path, this)) {
      // Discarded without recording an attempt; the sweep returns the record to Pending.
      handle->database_ = nullptr;
      return DatabaseStatus::kFileSystemError;
    }
    handle->report_metrics_ = report_metrics;
    *report = std::move(handle);
    return DatabaseStatus::kOk;
  }

  DatabaseStatus MarkUploadSkipped(const UUID& uuid, UploadSkipReason reason) override {
    RecordUploadSkipped(reason);
    std::unique_ptr<DatabaseMetadata> metadata = AcquireMetadata();
    if (!metadata)
      return DatabaseStatus::kDatabaseError;
    StoredReport* stored = nullptr;
    const DatabaseStatus status = metadata->FindVerified(uuid, kPending, &stored);
    if (status != DatabaseStatus::kOk)
      return status;
    stored->state = kCompleted;
    stored->report.upload_explicitly_requested = false;
    return DatabaseStatus::kOk;
  }

  DatabaseStatus RemoveReport(const UUID& uuid) override {
    std::unique_ptr<DatabaseMetadata> metadata = AcquireMetadata();
    if (!metadata)
      return DatabaseStatus::kDatabaseError;
    std::vector<StoredReport>& reports = metadata->reports();
    auto it = std::find_if(reports.begin(), reports.end(),
                           [&](const StoredReport& stored) { return stored.report.uuid == uuid; });
    if (it == reports.end())
      return DatabaseStatus::kReportNotFound;
    // The dump goes before its record: a dump that outlived its record would be taken back
    // as unlisted by the next opening. A dump that cannot be deleted keeps its record, and
    // the caller tries again later; one that is gone already leaves a record to drop.
    const base::FilePath path = it->report.file_path;
    if (!::DeleteFileW(path.value().c_str())) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        PLOG(ERROR) << "DeleteFile " << path.AsUTF8Unsafe();
        return DatabaseStatus::kFileSystemError;
      }
    }
    reports.erase(it);
    metadata->SetDirty();
    RemoveAttachmentsByUUID(uuid);
    return DatabaseStatus::kOk;
  }

  DatabaseStatus RequestReportUpload(const UUID& uuid) override {
    std::unique_ptr<DatabaseMetadata> metadata = AcquireMetadata();
    if (!metadata)
      return DatabaseStatus::kDatabaseError;
    StoredReport* stored = nullptr;
    DatabaseStatus status = metadata->FindVerified(uuid, kCompleted, &stored);
    if (status == DatabaseStatus::kReportNotFound)
      status = metadata->FindVerified(uuid, kPending, &stored);
    if (status != DatabaseStatus::kOk)
      return status;
    if (stored->report.uploaded)
      return DatabaseStatus::kCannotRequestUpload;
    stored->report.upload_explicitly_requested = true;
    stored->state = kPending;
    RecordCrashReportPending(PendingReason::kUserInitiated);
    return DatabaseStatus::kOk;
  }

  int SweepDatabase(int64_t lockfile_ttl) override {
    DirectoryReader listing;
    if (!listing.Open(reports_dir_))
      return 0;
    const int64_t now = Now();
    std::unique_ptr<DatabaseMetadata> metadata = AcquireMetadata();
    if (!metadata)
      return 0;
    int removed = 0;
    // One look-up table for the whole pass (the first record of a uuid, as Find gives), and
    // the attributes the listing gave for each record's dump, so that the pass costs one
    // listing rather than a search and a file query per report.
    std::map<UUID, StoredReport*, UuidLess> records;
    for (StoredReport& stored : metadata->reports())
      records.emplace(stored.report.uuid, &stored);
    std::map<UUID, DWORD, UuidLess> dump_attributes;
    base::FilePath name;
    while (listing.NextFile(&name) == DirectoryReader::Result::kSuccess) {
      const base::FilePath path = reports_dir_.Append(name);
      const std::wstring stem = name.value().substr(0, name.value().rfind(L'.'));
      UUID uuid;
      if (!uuid.InitializeFromString(std::wstring_view(stem)))
        continue;
      UUID named;
      const bool dump_name = ParseDumpName(name.value(), &named);
      if (dump_name)
        dump_attributes.emplace(uuid, listing.Attributes());
      const auto record = records.find(uuid);
      StoredReport* stored = record == records.end() ? nullptr : record->second;
      if (stored && (dump_name || ::GetFileAttributesW(stored->report.file_path.value().c_str()) !=
                                      INVALID_FILE_ATTRIBUTES)) {
        continue;
      }
      // A complete dump is never a leftover, whatever its age: under its own name it is
      // taken back, under any other it stays. Neither goes while a handle holds it.
      int64_t creation_time;
      const DumpState state = !stored && dump_name ? metadata->TakeBackIfComplete(uuid, path)
                                                   : ProbeUnlistedDump(path, &creation_time);
      if (state == DumpState::kComplete || state == DumpState::kLeaveAlone)
        continue;
      Timespec mtime;
      if (!FileModificationTime(path, &mtime) || mtime.tv_sec > now - lockfile_ttl)
        continue;
      if (LoggingRemoveFile(path)) {
        ++removed;
        RemoveAttachmentsByUUID(uuid);
      }
    }
    std::vector<StoredReport>& reports = metadata->reports();
    const size_t before = reports.size();
    // A dump the listing did not show may have been committed since it was made: asked anew.
    std::vector<StoredReport> kept;
    kept.reserve(before);
    for (StoredReport& stored : reports) {
      const auto listed = dump_attributes.find(stored.report.uuid);
      const DWORD attributes = listed != dump_attributes.end()
                                   ? listed->second
                                   : ::GetFileAttributesW(stored.report.file_path.value().c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES &&
          !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        kept.push_back(std::move(stored));
      }
    }
    reports = std::move(kept);
    if (reports.size() != before) {
      removed += static_cast<int>(before - reports.size());
      metadata->SetDirty();
    }
    RecoverAbandonedUploads(metadata.get());
    CleanOrphanedAttachments();
    return removed;
  }

  base::FilePath DatabaseDirectory() override { return base_dir_; }
  WriteRoom* AttachmentRoom() override { return &attachment_room_; }

  DatabaseStatus RecordUploadResult(UploadingReport* report, bool successful,
                                    const std::string& id) override {
    if (report->report_metrics_)
      RecordUploadAttempt(successful);
    const int64_t now = Now();
    {
      std::unique_ptr<DatabaseMetadata> metadata = AcquireMetadata();
      if (!metadata)
        return DatabaseStatus::kDatabaseError;
      StoredReport* stored = nullptr;
      const DatabaseStatus status = metadata->FindVerified(report->uuid, kUploading, &stored);
      if (status != DatabaseStatus::kOk)
        return status;
      stored->report.uploaded = successful;
      stored->report.id = id;
      stored->report.last_upload_attempt_time = now;
      stored->report.upload_attempts += 1;
      if (successful) {
        stored->state = kCompleted;
        stored->report.upload_explicitly_requested = false;
      } else {
        stored->state = kPending;
        stored->report.upload_explicitly_requested = report->upload_explicitly_requested;
      }
      // The settings lock may be taken under the metadata lock, never the other way round.
      InitializeSettings();
      if (!settings_.WriteLastUploadAttemptTime(now))
        return DatabaseStatus::kDatabaseError;
    }
    return DatabaseStatus::kOk;
  }

 private:
  // The record as callers get it, with its total size.
  CrashReport HandedOut(const StoredReport& stored) {
    CrashReport report = stored.report;
    report.total_size = ReportSize(report.file_path, AttachmentsPath(report.uuid));
    return report;
  }

  std::unique_ptr<DatabaseMetadata> AcquireMetadata() {
    return DatabaseMetadata::Create(base_dir_, reports_dir_, attachments_dir_,
                                    kMetadataLockTimeout);
  }

  // The settings, after keeping aside a "settings.dat" that is no regular file (a directory,
  // a link, a device), which no settings operation could ever read, write or repair.
  void InitializeSettings() {
    const base::FilePath path = base_dir_.Append(kSettingsFileName);
    if (IsOtherThanRegularFile(path)) {
      base::FilePath kept;
      if (KeepAside(path, &kept))
        LOG(ERROR) << "settings.dat is no regular file, kept as " << kept.AsUTF8Unsafe();
    }
    std::call_once(settings_once_, [this] { settings_.Initialize(); });
  }

  DatabaseStatus ListReportsInState(int32_t state, std::vector<CrashReport>* reports) {
    std::unique_ptr<DatabaseMetadata> metadata = AcquireMetadata();
    if (!metadata)
      return DatabaseStatus::kDatabaseError;
    reports->clear();
    for (const StoredReport& stored : metadata->reports()) {
      if (stored.state != state)
        continue;
      const DWORD attributes = ::GetFileAttributesW(stored.report.file_path.value().c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        continue;
      reports->push_back(HandedOut(stored));
    }
    return DatabaseStatus::kOk;
  }

  // A record stays Uploading while its upload handle holds the dump open for reading. When
  // the dump can be opened with no sharing at all, no handle holds it: the uploader ended
  // without recording a result (or the hand-out failed), and the report is pending again.
  void RecoverAbandonedUploads(DatabaseMetadata* metadata) {
    for (StoredReport& stored : metadata->reports()) {
      if (stored.state != kUploading)
        continue;
      ScopedFileHANDLE probe(::CreateFileW(stored.report.file_path.value().c_str(), GENERIC_READ, 0,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!probe.is_valid())
        continue;
      LOG(WARNING) << "report " << stored.report.uuid.ToString()
                   << " was left uploading, pending again";
      stored.state = kPending;
      metadata->SetDirty();
    }
  }

  // A report that could not be committed loses its files as it goes, unless its dump is
  // complete: a complete dump is removed only with its report, so it stays with its
  // attachments, and the next opening takes it back.
  void KeepCompleteDump(NewCrashReport* report) {
    report->attachment_writers_.clear();
    report->writer_.reset();
    int64_t creation_time;
    const base::FilePath path = ReportPath(reports_dir_, report->ReportID());
    // A dump that cannot be judged (no reader installed) is kept as well: the next opening
    // judges it.
    const DumpState state = ProbeUnlistedDump(path, &creation_time);
    if (state != DumpState::kComplete && state != DumpState::kLeaveAlone)
      return;
    LOG(ERROR) << "report " << report->ReportID().ToString()
               << " not committed; its dump stays for the next opening";
    report->file_remover_.release();
    for (auto& remover : report->attachment_removers_)
      remover->release();
  }

  // Brings the listing and the dumps in "reports" back into agreement as the database opens,
  // before any sweep or pruning. A complete dump that no record lists (its listing was
  // damaged or lies, or its handler ended between writing it and committing it) is taken
  // back as Pending. One that never got its signature (its handler ended in the middle of
  // the capture) goes now rather than when the sweep finds it old enough, which never
  // happens without the prune thread. A partial one stays for the sweep.
  void ReconcileUnlistedDumps() {
    std::unique_ptr<DatabaseMetadata> metadata = AcquireMetadata();
    if (!metadata)
      return;
    // A report left Uploading by an uploader that is gone shows in no list: pending again now,
    // not only after the first sweep, which a handler without periodic tasks never runs.
    RecoverAbandonedUploads(metadata.get());
    metadata->TakeBackUnlistedDumps(
        [this](const UUID& uuid, const base::FilePath& path, DumpState state) {
          if (state != DumpState::kUnfinished)
            return;
          LOG(WARNING) << "removing incomplete dump " << path.AsUTF8Unsafe();
          if (LoggingRemoveFile(path))
            RemoveAttachmentsByUUID(uuid);
        });
  }

  // Removes the new versions of dumps (NewCrashReport::RewriteDump) that a writer ended before
  // it renamed one over its dump: each dump stands whole beside its new version until the
  // rename, so what is left is never the only copy. One still open for writing is left to
  // its writer.
  void RemoveUnfinishedRewrites() {
    DirectoryReader listing;
    if (!listing.Open(reports_dir_))
      return;
    const std::wstring_view suffix(kDumpRewriteSuffix);
    base::FilePath name;
    while (listing.NextFile(&name) == DirectoryReader::Result::kSuccess) {
      const std::wstring_view whole(name.value());
      UUID uuid;
      if (whole.size() <= suffix.size() ||
          ::CompareStringOrdinal(whole.data() + whole.size() - suffix.size(),
                                 static_cast<int>(suffix.size()), suffix.data(),
                                 static_cast<int>(suffix.size()), TRUE) != CSTR_EQUAL ||
          !ParseDumpName(whole.substr(0, whole.size() - suffix.size()), &uuid)) {
        continue;
      }
      const base::FilePath path = reports_dir_.Append(name);
      if (EntryKindOf(path) != EntryKind::kRegularFile)
        continue;
      if (::DeleteFileW(path.value().c_str())) {
        LOG(WARNING) << "removed the unfinished new version " << path.AsUTF8Unsafe();
      } else if (::GetLastError() != ERROR_SHARING_VIOLATION) {
        PLOG(ERROR) << "DeleteFile " << path.AsUTF8Unsafe();
      }
    }
  }

  void RemoveAttachmentsByUUID(const UUID& uuid) {
    const base::FilePath directory = AttachmentsPath(uuid);
    if (!IsPlainDirectory(directory))
      return;
    DirectoryReader listing;
    if (listing.Open(directory)) {
      base::FilePath name;
      while (listing.NextFile(&name) == DirectoryReader::Result::kSuccess)
        LoggingRemoveFile(directory.Append(name));
    }
    LoggingRemoveDirectory(directory);
  }

  void CleanOrphanedAttachments() {
    DirectoryReader listing;
    if (!listing.Open(attachments_dir_))
      return;
    base::FilePath name;
    while (listing.NextFile(&name) == DirectoryReader::Result::kSuccess) {
      if (!IsPlainDirectory(attachments_dir_.Append(name)))
        continue;
      UUID uuid;
      if (!uuid.InitializeFromString(std::wstring_view(name.value()))) {
        LOG(ERROR) << "unexpected attachment dir name " << name.AsUTF8Unsafe();
        continue;
      }
      if (EntryKindOf(ReportPath(reports_dir_, uuid)) != EntryKind::kRegularFile)
        RemoveAttachmentsByUUID(uuid);
    }
  }

  base::FilePath base_dir_;
  base::FilePath reports_dir_;
  base::FilePath attachments_dir_;
  Settings settings_;
  std::once_flag settings_once_;
  VolumeRoom attachment_room_;
};

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::Initialize(const base::FilePath& path) {
  auto database = std::make_unique<CrashReportDatabaseWin>(path);
  if (!database->Initialize(true))
    return nullptr;
  return database;
}

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::InitializeWithoutCreating(
    const base::FilePath& path) {
  auto database = std::make_unique<CrashReportDatabaseWin>(path);
  if (!database->Initialize(false))
    return nullptr;
  return database;
}

}  // namespace snagwell
