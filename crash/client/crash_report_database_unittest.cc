#include "crash/client/crash_report_database.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "base/hash/crc32.h"
#include "base/process/launch.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/client/prune_crash_reports.h"
#include "crash/snapshot/minidump/test/scoped_dump_reader.h"
#include "crash/test/fake_file_lock_wait.h"
#include "crash/test/held_file_lock.h"
#include "crash/util/file/directory_reader.h"
#include "crash/util/file/file_io.h"
#include "crash/util/win/scoped_handle.h"
#include "testing/directory_link.h"
#include "testing/histogram_snapshot.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

using testing_support::ScopedLogCapture;
using namespace std::literals;

constexpr int64_t kDay = 86400;

std::string ReadAll(const base::FilePath& path) {
  std::string content;
  base::ReadFileToString(path, &content);
  return content;
}

// A metadata file image, built field by field as the format lays it out.
struct RawRecord {
  UUID uuid;
  std::string file_name;
  std::string id;
  int64_t creation_time = 0;
  int64_t last_attempt = 0;
  int32_t attempts = 0;
  int32_t state = 0;
  uint8_t flags = 0;
};

template <class T>
void Put(std::string* out, T value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

std::string BuildMetadata(const std::vector<RawRecord>& records, uint32_t count_override = ~0u) {
  std::string image;
  Put<uint32_t>(&image, 0x534E4757);
  Put<uint32_t>(&image, 1);
  Put<uint32_t>(&image,
                count_override != ~0u ? count_override : static_cast<uint32_t>(records.size()));
  Put<uint32_t>(&image, 0);
  std::string table;
  for (const RawRecord& record : records) {
    Put(&image, record.uuid);
    Put<uint32_t>(&image, static_cast<uint32_t>(table.size()));
    table += record.file_name;
    table.push_back('\0');
    Put<uint32_t>(&image, static_cast<uint32_t>(table.size()));
    table += record.id;
    table.push_back('\0');
    Put<int64_t>(&image, record.creation_time);
    Put<int64_t>(&image, record.last_attempt);
    Put<int32_t>(&image, record.attempts);
    Put<int32_t>(&image, record.state);
    Put<uint8_t>(&image, record.flags);
    image.append(7, '\0');
  }
  return records.empty() ? image : image + table;
}

// The journal ("metadata.new") of a metadata image: the image, "SNGJ" and the image's CRC-32.
std::string JournalOf(const std::string& image) {
  std::string journal = image;
  Put<uint32_t>(&journal, 0x534E474A);
  Put<uint32_t>(
      &journal,
      ~base::Crc32(0xFFFFFFFF, std::span<const uint8_t>(
                                   reinterpret_cast<const uint8_t*>(image.data()), image.size())));
  return journal;
}

// A minidump laid out as the writer leaves it: the 32-byte header (signature, version,
// stream count, directory offset, checksum, time, flags) and the directory of 12-byte entries
// (type, size, offset) at 32; then the streams: a handle data stream of 8 bytes at 56 (which
// the reader passes over) and a memory list at 64 (a count, then 16-byte entries: start,
// size, offset) whose one range of 16 bytes comes last, at 84, as the captured memory does.
// 100 bytes in all.
struct DumpLayout {
  uint32_t signature = 0x504D444D;  // "MDMP"
  uint32_t version = 0xA793;
  uint32_t stream_count = 2;
  uint32_t directory_rva = 32;
  uint32_t stream_size = 8;
  uint32_t memory_count = 1;
  uint32_t memory_rva = 84;
};

std::string MinidumpImage(const DumpLayout& layout = {}) {
  std::string image;
  for (const uint32_t field : {layout.signature, layout.version, layout.stream_count,
                               layout.directory_rva, 0u, 1700000000u, 0u, 0u}) {
    Put<uint32_t>(&image, field);
  }
  for (const uint32_t field : {12u, layout.stream_size, 56u, 5u, 20u, 64u})
    Put<uint32_t>(&image, field);
  image.append(8, 's');
  Put<uint32_t>(&image, layout.memory_count);
  Put<uint64_t>(&image, 0x10000);
  Put<uint32_t>(&image, 16);
  Put<uint32_t>(&image, layout.memory_rva);
  image.append(16, 'm');
  return image;
}

// A dump with a thread and an exception, laid out as the writer leaves them: the header, a
// directory of three entries at 32 (thread list, exception, 8 bytes of handle data), the
// thread list at 68 (a count and one 48-byte thread), the 168-byte exception stream at 120,
// the handle data at 288, then what they locate: the thread's 16 stack bytes at 296, its 16
// context bytes at 312, and the exception's 16 context bytes last, at 328 (without a system
// info stream the reader takes contexts of any size). 344 bytes in all.
struct ThreadDumpLayout {
  uint32_t thread_list_size = 52;
  uint32_t stack_rva = 296;
  uint32_t context_rva = 312;
  uint32_t exception_context_rva = 328;
  uint32_t other_type = 12;
};

std::string ThreadDumpImage(const ThreadDumpLayout& layout = {}) {
  std::string image;
  for (const uint32_t field : {0x504D444Du, 0xA793u, 3u, 32u, 0u, 1700000000u, 0u, 0u})
    Put<uint32_t>(&image, field);
  for (const uint32_t field :
       {3u, layout.thread_list_size, 68u, 6u, 168u, 120u, layout.other_type, 8u, 288u}) {
    Put<uint32_t>(&image, field);
  }
  Put<uint32_t>(&image, 1);  // The thread list: one thread.
  for (const uint32_t field : {7u, 0u, 0u, 0u})
    Put<uint32_t>(&image, field);
  Put<uint64_t>(&image, 0x7000);   // Its TEB.
  Put<uint64_t>(&image, 0x20000);  // Its stack: start, size, offset.
  Put<uint32_t>(&image, 16);
  Put<uint32_t>(&image, layout.stack_rva);
  Put<uint32_t>(&image, 16);  // Its context: size, offset.
  Put<uint32_t>(&image, layout.context_rva);
  Put<uint32_t>(&image, 7);  // The exception stream: thread id, then the record.
  image.append(4 + 152, '\0');
  Put<uint32_t>(&image, 16);
  Put<uint32_t>(&image, layout.exception_context_rva);
  image.append(8, 's');
  image.append(16, 'k');
  image.append(16, 'c');
  image.append(16, 'e');
  return image;
}

// A complete dump, and one whose writer ended before it put the signature in (last).
const std::string kCompleteDump = MinidumpImage();
const std::string kIncompleteDump = MinidumpImage({.signature = 0});

// The path that a captured log line "<prefix><path>" names (empty when none does).
base::FilePath LoggedPath(const ScopedLogCapture& log, std::string_view prefix) {
  for (const auto& line : log.captured()) {
    const size_t at = line.text.find(prefix);
    if (at == std::string::npos)
      continue;
    std::string path = line.text.substr(at + prefix.size());
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
      path.pop_back();
    return base::FilePath(base::UTF8ToWide(path));
  }
  return base::FilePath();
}

RawRecord MakeRecord(int32_t state, int64_t creation_time = 0) {
  RawRecord record;
  record.uuid.InitializeWithNew();
  record.file_name = record.uuid.ToString() + ".dmp";
  record.state = state;
  record.creation_time = creation_time ? creation_time : _time64(nullptr);
  return record;
}

enum class FileTime { kCreation, kModification };

void SetFileTimeOf(const base::FilePath& path, FileTime which, int64_t seconds_since_1970) {
  ScopedFileHANDLE file(::CreateFileW(path.value().c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(file.is_valid());
  const uint64_t ticks = (static_cast<uint64_t>(seconds_since_1970) + 11644473600ull) * 10000000;
  FILETIME time = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(::SetFileTime(file.get(), which == FileTime::kCreation ? &time : nullptr, nullptr,
                            which == FileTime::kModification ? &time : nullptr));
}

class CrashReportDatabaseTest : public testing::Test {
 protected:
  void SetUp() override { UseDatabase(L"db"); }

  // Opens (again) the database in the folder `name` of the test's directory.
  void UseDatabase(const std::wstring& name) {
    database_.reset();
    name_ = name;
    database_ = CrashReportDatabase::Initialize(path());
    ASSERT_TRUE(database_);
  }

  base::FilePath path() const { return dir_.path().Append(name_); }
  base::FilePath metadata_path() const { return path().Append(L"metadata"); }
  base::FilePath journal_path() const { return path().Append(L"metadata.new"); }
  // Where the n-th damaged copy of `file` ("metadata" or "metadata.new") is kept.
  base::FilePath KeptPath(const wchar_t* file, int n) const {
    return path().Append(std::wstring(file) + L".damaged." + std::to_wstring(n));
  }
  base::FilePath DumpPath(const UUID& uuid) const {
    return path().Append(L"reports").Append(uuid.ToWString() + L".dmp");
  }

  // Commits a report whose complete dump holds `size` bytes (at least 64); returns its uuid.
  UUID Commit(size_t size = 64) {
    std::unique_ptr<NewCrashReport> report;
    EXPECT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report));
    std::string content = kCompleteDump;
    content.resize(std::max(size, content.size()), 'd');
    EXPECT_TRUE(report->Writer()->Write(content.data(), content.size()));
    UUID uuid = {};
    EXPECT_EQ(DatabaseStatus::kOk, database_->FinishedWritingCrashReport(std::move(report), &uuid));
    return uuid;
  }

  // Writes `records` as the metadata and creates their dump files.
  void Install(const std::vector<RawRecord>& records) {
    ASSERT_TRUE(base::WriteFileFromView(metadata_path(), BuildMetadata(records)));
    for (const RawRecord& record : records)
      ASSERT_TRUE(base::WriteFileFromView(DumpPath(record.uuid), "dump"));
  }

  std::vector<CrashReport> Pending() {
    std::vector<CrashReport> reports;
    EXPECT_EQ(DatabaseStatus::kOk, database_->ListPendingReports(&reports));
    return reports;
  }

  // The uuid texts of the pending reports.
  std::set<std::string> PendingIds() {
    std::set<std::string> ids;
    for (const CrashReport& report : Pending())
      ids.insert(report.uuid.ToString());
    return ids;
  }

  // The number of "*.dmp" files in "reports".
  size_t DumpFileCount() {
    DirectoryReader listing;
    EXPECT_TRUE(listing.Open(path().Append(L"reports")));
    size_t count = 0;
    base::FilePath name;
    while (listing.NextFile(&name) == DirectoryReader::Result::kSuccess)
      count += name.value().ends_with(L".dmp");
    return count;
  }

  // Writes a dump that no record lists; returns its uuid.
  UUID WriteUnlistedDump(std::string_view content) {
    UUID uuid;
    uuid.InitializeWithNew();
    EXPECT_TRUE(base::WriteFileFromView(DumpPath(uuid), content));
    return uuid;
  }

  // The minidump reader judges unlisted dumps, as in the crash handler.
  test::ScopedDumpReader dump_reader_;
  testing_support::ScopedTempDir dir_;
  std::wstring name_;
  std::unique_ptr<CrashReportDatabase> database_;
};

ScopedFileHANDLE OpenForTest(const base::FilePath& path, DWORD access, DWORD share,
                             DWORD disposition) {
  return ScopedFileHANDLE(::CreateFileW(path.value().c_str(), access, share, nullptr, disposition,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST_F(CrashReportDatabaseTest, CommittedReportIsPendingWithItsFiles) {
  std::unique_ptr<NewCrashReport> report;
  ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report));
  ASSERT_TRUE(report->Writer()->Write("minidump", 8));
  FileWriter* attachment = report->CreateAttachment("log.txt");
  ASSERT_NE(nullptr, attachment);
  ASSERT_TRUE(attachment->Write("12345", 5));
  const UUID expected = report->ReportID();
  UUID uuid = {};
  ASSERT_EQ(DatabaseStatus::kOk, database_->FinishedWritingCrashReport(std::move(report), &uuid));
  EXPECT_EQ(expected, uuid);

  const std::vector<CrashReport> pending = Pending();
  ASSERT_EQ(1u, pending.size());
  EXPECT_EQ(uuid, pending[0].uuid);
  EXPECT_EQ(DumpPath(uuid), pending[0].file_path);
  EXPECT_EQ(13u, pending[0].total_size);
  EXPECT_FALSE(pending[0].uploaded);
  EXPECT_EQ(0, pending[0].upload_attempts);
  EXPECT_LE(_time64(nullptr) - pending[0].creation_time, 60);
  EXPECT_EQ("12345", ReadAll(database_->AttachmentsPath(uuid).Append(L"log.txt")));

  // A header, one record, and a string table of the file name and an empty id.
  const std::string metadata = ReadAll(metadata_path());
  ASSERT_EQ(16u + 56u + 41u + 1u, metadata.size());
  EXPECT_EQ("WGNS", metadata.substr(0, 4));
  EXPECT_EQ(uuid.ToString() + ".dmp", std::string(metadata.data() + 72));
  EXPECT_FALSE(base::PathExists(journal_path()));
}

TEST_F(CrashReportDatabaseTest, MissingOrEmptyMetadataIsAnEmptyDatabase) {
  EXPECT_TRUE(Pending().empty());
  ASSERT_TRUE(base::WriteFileFromView(metadata_path(), ""));
  EXPECT_TRUE(Pending().empty());
  ASSERT_TRUE(base::WriteFileFromView(metadata_path(), BuildMetadata({})));
  EXPECT_TRUE(Pending().empty());
}

TEST_F(CrashReportDatabaseTest, RemovingTheLastReportLeavesTheBareHeader) {
  const UUID uuid = Commit();
  ASSERT_EQ(DatabaseStatus::kOk, database_->RemoveReport(uuid));
  EXPECT_EQ(BuildMetadata({}), ReadAll(metadata_path()));
  EXPECT_FALSE(base::PathExists(DumpPath(uuid)));
}

// A metadata file that cannot be read loses nothing: its bytes are kept under a name of their
// own, a fresh file records new reports, and every complete dump it listed comes back
// Pending. Damaged files in a row each keep their own copy.
TEST_F(CrashReportDatabaseTest, DamagedMetadataIsKeptAsideAndItsDumpsComeBack) {
  const RawRecord good = MakeRecord(0);
  const std::string valid = BuildMetadata({good});
  std::string bad_magic = valid;
  bad_magic[0] = 'X';
  std::string bad_version = valid;
  bad_version[4] = 2;
  std::string unterminated = valid;
  unterminated.back() = 'x';
  RawRecord bad_index = good;
  std::string index_at_end = BuildMetadata({good, bad_index});
  // Second record's id index equal to the table size.
  const size_t second_id_index = 16 + 56 + 20;
  const uint32_t table_size = static_cast<uint32_t>(index_at_end.size() - (16 + 2 * 56));
  memcpy(&index_at_end[second_id_index], &table_size, 4);

  struct Case {
    const char* name;
    std::string image;
    const char* message;
  };
  const Case cases[] = {
      {"12 bytes of garbage", "\x13garbag\xff\x00\x7f!?"s, "failed to read header"},
      {"short header", valid.substr(0, 10), "failed to read header"},
      {"magic", bad_magic, "unexpected header"},
      {"version", bad_version, "unexpected header"},
      {"count overflows", BuildMetadata({}, 76695845), "record size out of range"},
      {"count past end", BuildMetadata({}, 76695844), "failed to read records"},
      {"truncated records", valid.substr(0, 16 + 30), "failed to read records"},
      {"no string table", valid.substr(0, 16 + 56), "bad string table"},
      {"unterminated table", unterminated, "bad string table"},
      {"index at table end", index_at_end, "invalid string table index"},
  };

  // Listed reports, a complete dump left unlisted with a known creation time, a dump whose
  // writer never finished it, and one being written while the metadata is found damaged.
  std::set<std::string> expected = {Commit().ToString(), Commit().ToString()};
  const UUID unlisted = WriteUnlistedDump(kCompleteDump);
  SetFileTimeOf(DumpPath(unlisted), FileTime::kCreation, 1500000000);
  SetFileTimeOf(DumpPath(unlisted), FileTime::kModification, 1500000000);
  expected.insert(unlisted.ToString());
  const UUID partial = WriteUnlistedDump(kIncompleteDump);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(base::WriteFileFromView(metadata_path(), c.image));
    std::unique_ptr<NewCrashReport> in_progress;
    ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&in_progress));
    ASSERT_TRUE(in_progress->Writer()->Write(kCompleteDump.data(), kCompleteDump.size()));
    {
      ScopedLogCapture log;
      EXPECT_EQ(expected, PendingIds()) << c.name;
      EXPECT_TRUE(log.Contains(2, c.message)) << c.name;
      EXPECT_TRUE(log.Contains(2, "unreadable metadata kept as ")) << c.name;
    }
    EXPECT_EQ(c.image, ReadAll(KeptPath(L"metadata", static_cast<int>(i) + 1))) << c.name;
    EXPECT_FALSE(base::PathExists(KeptPath(L"metadata", static_cast<int>(i) + 2))) << c.name;

    // The one being written is committed once, as its writer finishes it.
    UUID uuid;
    ASSERT_EQ(DatabaseStatus::kOk,
              database_->FinishedWritingCrashReport(std::move(in_progress), &uuid));
    expected.insert(uuid.ToString());
    for (int crash = 0; crash < 3; ++crash)
      expected.insert(Commit().ToString());
    EXPECT_EQ(expected, PendingIds()) << c.name;
    const std::string metadata = ReadAll(metadata_path());
    uint32_t count = 0;
    memcpy(&count, metadata.data() + 8, 4);
    EXPECT_EQ(expected.size(), count) << c.name << ": a record listed twice";
  }
  CrashReport report;
  ASSERT_EQ(DatabaseStatus::kOk, database_->FindReport(unlisted, &report));
  EXPECT_EQ(1500000000, report.creation_time);
  EXPECT_EQ(kCompleteDump.size(), report.total_size);
  EXPECT_EQ(DatabaseStatus::kReportNotFound, database_->FindReport(partial, &report));
  EXPECT_TRUE(base::PathExists(DumpPath(partial)));
}

// Without the prune thread nothing else would ever remove a dump that a handler ended in the
// middle of: the next opening removes every unlisted dump that provably never got finished,
// takes back every complete one, and touches nothing else.
TEST_F(CrashReportDatabaseTest, OpeningRemovesOnlyDumpsThatNeverGotFinished) {
  const UUID partial = WriteUnlistedDump(kIncompleteDump);
  ASSERT_TRUE(::CreateDirectoryW(database_->AttachmentsPath(partial).value().c_str(), nullptr));
  ASSERT_TRUE(base::WriteFileFromView(database_->AttachmentsPath(partial).Append(L"log"), "l"));
  const UUID empty = WriteUnlistedDump("");
  const UUID complete = WriteUnlistedDump(kCompleteDump);
  const base::FilePath stranger = path().Append(L"reports").Append(L"notes.dmp");
  ASSERT_TRUE(base::WriteFileFromView(stranger, "x"));
  std::unique_ptr<NewCrashReport> in_progress;
  ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&in_progress));
  RawRecord listed = MakeRecord(0);
  Install({listed});  // Listed, although its dump is no minidump.

  {
    ScopedLogCapture log;
    ASSERT_TRUE(CrashReportDatabase::Initialize(path()));
    EXPECT_TRUE(log.Contains(1, "removing incomplete dump "));
  }
  EXPECT_FALSE(base::PathExists(DumpPath(partial)));
  EXPECT_FALSE(base::PathExists(database_->AttachmentsPath(partial)));
  EXPECT_FALSE(base::PathExists(DumpPath(empty)));
  EXPECT_TRUE(base::PathExists(DumpPath(complete)));
  EXPECT_TRUE(base::PathExists(stranger));
  EXPECT_TRUE(base::PathExists(DumpPath(listed.uuid)));
  EXPECT_TRUE(base::PathExists(DumpPath(in_progress->ReportID())));
  UUID uuid;
  ASSERT_EQ(DatabaseStatus::kOk,
            database_->FinishedWritingCrashReport(std::move(in_progress), &uuid));
  EXPECT_EQ((std::set<std::string>{listed.uuid.ToString(), uuid.ToString(), complete.ToString()}),
            PendingIds());
}

// Whatever the listing lost, or a handler killed before its commit never listed, the next
// opening takes back every complete dump that no record lists, and new reports are recorded
// beside them; a partial dump is not taken back, and a removed report stays removed.
TEST_F(CrashReportDatabaseTest, OpeningTakesBackEveryCompleteUnlistedDump) {
  auto set_count_lower = [this] {
    std::string image = ReadAll(metadata_path());
    uint32_t count;
    memcpy(&count, &image[8], 4);
    --count;
    memcpy(&image[8], &count, 4);
    ASSERT_TRUE(base::WriteFileFromView(metadata_path(), image));
  };
  auto alter_a_uuid = [this] {
    std::string image = ReadAll(metadata_path());
    image[16 + 56 + 3] ^= 0x10;
    ASSERT_TRUE(base::WriteFileFromView(metadata_path(), image));
  };
  auto metadata_as_directory = [this] {
    ASSERT_TRUE(::DeleteFileW(metadata_path().value().c_str()));
    ASSERT_TRUE(::CreateDirectoryW(metadata_path().value().c_str(), nullptr));
    ASSERT_TRUE(base::WriteFileFromView(metadata_path().Append(L"inside"), "i"));
  };
  auto journal_as_directory = [this] {
    ASSERT_TRUE(::CreateDirectoryW(journal_path().value().c_str(), nullptr));
  };
  struct Case {
    const char* name;
    std::function<void(const UUID& first, std::set<std::string>* expected)> damage;
    const wchar_t* kept_directory;  // The entry that must be kept aside as a directory.
  };
  const Case cases[] = {
      {"metadata cut to zero length",
       [&](const UUID&, std::set<std::string>*) {
         ASSERT_TRUE(base::WriteFileFromView(metadata_path(), ""));
       },
       nullptr},
      {"record count lowered by one",
       [&](const UUID&, std::set<std::string>*) { set_count_lower(); }, nullptr},
      {"a record's uuid altered", [&](const UUID&, std::set<std::string>*) { alter_a_uuid(); },
       nullptr},
      {"metadata is a directory",
       [&](const UUID&, std::set<std::string>*) { metadata_as_directory(); }, L"metadata"},
      {"metadata.new is a directory",
       [&](const UUID&, std::set<std::string>*) { journal_as_directory(); }, L"metadata.new"},
      {"metadata is a link",
       [&](const UUID&, std::set<std::string>*) {
         ASSERT_TRUE(::DeleteFileW(metadata_path().value().c_str()));
         ASSERT_TRUE(::CreateDirectoryW(path().Append(L"elsewhere").value().c_str(), nullptr));
         ASSERT_TRUE(testing_support::MakeDirectoryLink(path(), L"metadata", L"elsewhere"));
       },
       L"metadata"},
      {"a complete dump whose handler was killed before its commit",
       [&](const UUID&, std::set<std::string>* expected) {
         expected->insert(WriteUnlistedDump(kCompleteDump).ToString());
       },
       nullptr},
      {"a partial dump",
       [&](const UUID&, std::set<std::string>*) {
         WriteUnlistedDump(kCompleteDump.substr(0, kCompleteDump.size() - 1));
       },
       nullptr},
      {"a removed report",
       [&](const UUID& first, std::set<std::string>* expected) {
         ASSERT_EQ(DatabaseStatus::kOk, database_->RemoveReport(first));
         expected->erase(first.ToString());
       },
       nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    UseDatabase(L"case" + std::to_wstring(i));
    const UUID first = Commit();
    std::set<std::string> expected = {first.ToString(), Commit().ToString()};
    c.damage(first, &expected);
    UseDatabase(name_);
    expected.insert(Commit().ToString());
    EXPECT_EQ(expected, PendingIds()) << c.name;
    // Every dump left in "reports" is listed but a partial one, which stays for the sweep.
    EXPECT_EQ(expected.size() + (std::string(c.name) == "a partial dump"), DumpFileCount())
        << c.name;
    EXPECT_FALSE(base::PathExists(DumpPath(first)) && !expected.count(first.ToString()))
        << c.name << ": the removed report's dump came back";
    if (c.kept_directory) {
      EXPECT_TRUE(base::DirectoryExists(KeptPath(c.kept_directory, 1))) << c.name;
      EXPECT_FALSE(base::PathExists(KeptPath(c.kept_directory, 2))) << c.name;
      EXPECT_FALSE(base::DirectoryExists(path().Append(c.kept_directory))) << c.name;
    }
  }
  EXPECT_EQ("i", ReadAll(dir_.path().Append(L"case3\\metadata.damaged.1\\inside")));
}

// No damage of one byte, and no cut, of a listing loses a dump: after the next opening and
// the harshest sweep (age limit 0), every report's dump is still there and found.
TEST_F(CrashReportDatabaseTest, NoDamagedOrCutListingLosesADump) {
  const UUID first = Commit();
  const UUID second = Commit();
  ASSERT_EQ(DatabaseStatus::kOk,
            database_->MarkUploadSkipped(second, UploadSkipReason::kUploadsDisabled));
  const std::string intact = ReadAll(metadata_path());
  std::vector<std::pair<std::string, std::string>> damages;  // (what, image)
  for (size_t length = 0; length < intact.size(); ++length)
    damages.emplace_back("cut to " + std::to_string(length), intact.substr(0, length));
  for (size_t offset = 0; offset < intact.size(); ++offset) {
    for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      std::string damaged = intact;
      damaged[offset] = static_cast<char>(damaged[offset] ^ mask);
      damages.emplace_back("byte " + std::to_string(offset) + " ^ " + std::to_string(mask),
                           damaged);
    }
  }
  for (const auto& [what, image] : damages) {
    ASSERT_TRUE(base::WriteFileFromView(metadata_path(), image)) << what;
    ScopedLogCapture log;
    UseDatabase(name_);
    database_->SweepDatabase(0);
    for (const UUID& uuid : {first, second}) {
      CrashReport report;
      ASSERT_EQ(DatabaseStatus::kOk, database_->FindReport(uuid, &report)) << what;
      ASSERT_TRUE(base::PathExists(DumpPath(uuid))) << what;
    }
  }
}

// What "complete" is, from the minidump format: the signature, the version, and a stream
// directory and streams that all lie inside the file. Opening takes complete unlisted dumps
// back, removes those that never got their signature, and leaves partial ones to the sweep.
TEST_F(CrashReportDatabaseTest, OnlyCompleteDumpsAreTakenBack) {
  enum Outcome { kTakenBack, kRemoved, kStays };
  struct Case {
    const char* name;
    std::string dump;
    Outcome outcome;
  };
  const Case cases[] = {
      {"complete", kCompleteDump, kTakenBack},
      {"complete with a thread and an exception", ThreadDumpImage(), kTakenBack},
      {"trailing bytes", kCompleteDump + "tail", kTakenBack},
      {"empty", "", kRemoved},
      {"no signature", kIncompleteDump, kRemoved},
      {"another signature", MinidumpImage({.signature = 0x504D444E}), kRemoved},
      {"the signature alone", "MDMP", kStays},
      {"header cut short", kCompleteDump.substr(0, 20), kStays},
      {"another version", MinidumpImage({.version = 0xA794}), kStays},
      {"directory cut short", kCompleteDump.substr(0, 40), kStays},
      {"streams cut short", kCompleteDump.substr(0, 60), kStays},
      {"last memory byte missing", kCompleteDump.substr(0, kCompleteDump.size() - 1), kStays},
      {"more streams than the file holds", MinidumpImage({.stream_count = 7}), kStays},
      {"every stream the count allows", MinidumpImage({.stream_count = 0xFFFFFFFF}), kStays},
      {"directory past the end", MinidumpImage({.directory_rva = 0xFFFFFFF8}), kStays},
      {"stream longer than the file", MinidumpImage({.stream_size = 45}), kStays},
      {"memory range past the end", MinidumpImage({.memory_rva = 0xFFFFFFF8}), kStays},
      {"more ranges than the memory list holds", MinidumpImage({.memory_count = 2}), kStays},
      // What the minidump reader refuses is no complete dump either.
      {"a header without streams", MinidumpImage({.stream_count = 0, .directory_rva = 0}), kStays},
      {"implementation bits in the version", MinidumpImage({.version = 0x0012A793}), kStays},
      {"the exception's context, last, cut by 2", ThreadDumpImage().substr(0, 342), kStays},
      {"the exception's context past the end", ThreadDumpImage({.exception_context_rva = 330}),
       kStays},
      {"a thread's stack past the end", ThreadDumpImage({.stack_rva = 0xFFFFFFF8}), kStays},
      {"a thread's context past the end", ThreadDumpImage({.context_rva = 340}), kStays},
      {"a thread list longer than its count", ThreadDumpImage({.thread_list_size = 56}), kStays},
      {"a stream type listed twice", ThreadDumpImage({.other_type = 6}), kStays},
  };
  std::vector<UUID> uuids;
  for (const Case& c : cases)
    uuids.push_back(WriteUnlistedDump(c.dump));
  UseDatabase(name_);
  const std::set<std::string> pending = PendingIds();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.outcome == kTakenBack, pending.count(uuids[i].ToString()) == 1) << c.name;
    EXPECT_EQ(c.outcome != kRemoved, base::PathExists(DumpPath(uuids[i]))) << c.name;
  }
  // The sweep removes the partial ones, old enough at an age limit of 0, and nothing else.
  const int partial = static_cast<int>(std::count_if(
      std::begin(cases), std::end(cases), [](const Case& c) { return c.outcome == kStays; }));
  EXPECT_EQ(partial, database_->SweepDatabase(0));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].outcome == kTakenBack, base::PathExists(DumpPath(uuids[i])))
        << cases[i].name;
  }
  EXPECT_EQ(pending, PendingIds());
}

// Without the minidump reader installed no signed dump is judged: none is taken back (nothing
// comes back on a guess), and neither the opening, the sweep nor a failed commit removes one.
// A dump that never got its signature still goes. Opened again with the reader, the database
// takes the complete dump back.
TEST_F(CrashReportDatabaseTest, WithoutTheReaderNoSignedDumpIsTakenBackOrRemoved) {
  const UUID complete = WriteUnlistedDump(kCompleteDump);
  const UUID partial = WriteUnlistedDump(kCompleteDump.substr(0, 60));
  const UUID unfinished = WriteUnlistedDump(kIncompleteDump);
  UUID uncommitted;
  {
    test::ScopedNoDumpReader no_reader;
    UseDatabase(name_);
    EXPECT_TRUE(PendingIds().empty());
    EXPECT_EQ(0, database_->SweepDatabase(0));
    EXPECT_TRUE(PendingIds().empty());
    EXPECT_TRUE(base::PathExists(DumpPath(complete)));
    EXPECT_TRUE(base::PathExists(DumpPath(partial)));
    EXPECT_FALSE(base::PathExists(DumpPath(unfinished)));
    // A commit that cannot be made durable (another handle holds metadata.new).
    ScopedFileHANDLE blocker = OpenForTest(journal_path(), GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_TRUE(blocker.is_valid());
    std::unique_ptr<NewCrashReport> report;
    ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report));
    ASSERT_TRUE(report->Writer()->Write(kCompleteDump.data(), kCompleteDump.size()));
    uncommitted = report->ReportID();
    ScopedLogCapture quiet;
    EXPECT_EQ(DatabaseStatus::kDatabaseError,
              database_->FinishedWritingCrashReport(std::move(report), &uncommitted));
    EXPECT_TRUE(base::PathExists(DumpPath(uncommitted)));
  }
  UseDatabase(name_);
  EXPECT_EQ((std::set<std::string>{complete.ToString(), uncommitted.ToString()}), PendingIds());
  EXPECT_EQ(1, database_->SweepDatabase(0));
  EXPECT_FALSE(base::PathExists(DumpPath(partial)));
}

// The sweep never deletes a complete dump: under its own name it is taken back, whatever its
// age; under another name it stays. Other leftovers go once they are old enough.
TEST_F(CrashReportDatabaseTest, SweepTakesBackCompleteDumpsInsteadOfRemovingThem) {
  const int64_t now = _time64(nullptr);
  const std::string partial = kCompleteDump.substr(0, 50);
  const UUID complete_old = WriteUnlistedDump(kCompleteDump);
  const UUID complete_young = WriteUnlistedDump(kCompleteDump);
  const UUID partial_old = WriteUnlistedDump(partial);
  const UUID partial_young = WriteUnlistedDump(partial);
  UUID other;
  other.InitializeWithNew();
  const base::FilePath other_name = path().Append(L"reports").Append(other.ToWString() + L".old");
  ASSERT_TRUE(base::WriteFileFromView(other_name, kCompleteDump));
  for (const base::FilePath& file : {DumpPath(complete_old), DumpPath(partial_old), other_name})
    SetFileTimeOf(file, FileTime::kModification, now - 4 * kDay);
  SetFileTimeOf(DumpPath(partial_young), FileTime::kModification, now - 2 * kDay);

  EXPECT_EQ(1, database_->SweepDatabase(3 * kDay));
  EXPECT_EQ((std::set<std::string>{complete_old.ToString(), complete_young.ToString()}),
            PendingIds());
  EXPECT_FALSE(base::PathExists(DumpPath(partial_old)));
  EXPECT_TRUE(base::PathExists(DumpPath(partial_young)));
  EXPECT_TRUE(base::PathExists(other_name));
  // Taken back once: a second sweep lists nothing twice.
  EXPECT_EQ(0, database_->SweepDatabase(3 * kDay));
  EXPECT_EQ(2u, Pending().size());
}

// A dump that a handle holds (its writer, an uploader, a removal under way) is neither taken
// back nor swept until the handle goes.
TEST_F(CrashReportDatabaseTest, HeldDumpIsLeftAloneUntilReleased) {
  const UUID held = WriteUnlistedDump(kCompleteDump);
  ScopedFileHANDLE handle =
      OpenForTest(DumpPath(held), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_TRUE(handle.is_valid());
  UseDatabase(name_);
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(0, database_->SweepDatabase(0));
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(base::PathExists(DumpPath(held)));
  handle.reset();
  EXPECT_EQ(0, database_->SweepDatabase(0));
  EXPECT_EQ(std::set<std::string>{held.ToString()}, PendingIds());
}

// A removal deletes the dump before the record: a dump that cannot be deleted keeps its
// record (and the caller hears so), so no removed report's dump is ever left unlisted to
// come back, and the removal succeeds once the dump can go. An uploaded report shows it: a
// record erased first would come back from its dump as pending, its server id lost.
TEST_F(CrashReportDatabaseTest, RemovalThatCannotDeleteTheDumpKeepsTheRecord) {
  const UUID uuid = Commit();
  std::unique_ptr<const UploadingReport> upload;
  ASSERT_EQ(DatabaseStatus::kOk, database_->TakeReportForUpload(uuid, &upload, false));
  ASSERT_EQ(DatabaseStatus::kOk, database_->FinishUpload(std::move(upload), "server-id"));
  ScopedFileHANDLE handle =
      OpenForTest(DumpPath(uuid), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_TRUE(handle.is_valid());
  {
    ScopedLogCapture log;
    EXPECT_EQ(DatabaseStatus::kFileSystemError, database_->RemoveReport(uuid));
    EXPECT_TRUE(log.Contains(2, "DeleteFile "));
  }
  handle.reset();
  UseDatabase(name_);
  database_->SweepDatabase(0);
  EXPECT_TRUE(Pending().empty());
  CrashReport kept;
  ASSERT_EQ(DatabaseStatus::kOk, database_->FindReport(uuid, &kept));
  EXPECT_TRUE(kept.uploaded);
  EXPECT_EQ("server-id", kept.id);
  std::vector<CrashReport> completed;
  ASSERT_EQ(DatabaseStatus::kOk, database_->ListCompletedReports(&completed));
  ASSERT_EQ(1u, completed.size());
  EXPECT_EQ(uuid, completed[0].uuid);
  uint32_t count = 0;
  memcpy(&count, ReadAll(metadata_path()).data() + 8, 4);
  EXPECT_EQ(1u, count);
  ASSERT_EQ(DatabaseStatus::kOk, database_->RemoveReport(uuid));
  UseDatabase(name_);
  EXPECT_TRUE(Pending().empty());
  EXPECT_FALSE(base::PathExists(DumpPath(uuid)));
  // A record whose dump is gone already is removed all the same.
  const UUID gone = Commit();
  ASSERT_TRUE(::DeleteFileW(DumpPath(gone).value().c_str()));
  EXPECT_EQ(DatabaseStatus::kOk, database_->RemoveReport(gone));
  CrashReport report;
  EXPECT_EQ(DatabaseStatus::kReportNotFound, database_->FindReport(gone, &report));
}

// A report whose commit fails keeps a complete dump (and its attachments) for the next
// opening to take back; an unfinished one goes as before.
TEST_F(CrashReportDatabaseTest, UncommittedCompleteDumpStaysForTheNextOpening) {
  // A metadata.new that another handle holds: no list can be made durable.
  ScopedFileHANDLE blocker = OpenForTest(journal_path(), GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_TRUE(blocker.is_valid());
  auto commit = [this](const std::string& dump, UUID* uuid) {
    std::unique_ptr<NewCrashReport> report;
    EXPECT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report));
    EXPECT_TRUE(report->Writer()->Write(dump.data(), dump.size()));
    EXPECT_TRUE(report->CreateAttachment("log")->Write("l", 1));
    *uuid = report->ReportID();
    return database_->FinishedWritingCrashReport(std::move(report), uuid);
  };
  UUID complete, unfinished;
  {
    ScopedLogCapture log;
    EXPECT_EQ(DatabaseStatus::kDatabaseError, commit(kCompleteDump, &complete));
    EXPECT_EQ(DatabaseStatus::kDatabaseError, commit(kIncompleteDump, &unfinished));
  }
  EXPECT_TRUE(base::PathExists(DumpPath(complete)));
  EXPECT_EQ("l", ReadAll(database_->AttachmentsPath(complete).Append(L"log")));
  EXPECT_FALSE(base::PathExists(DumpPath(unfinished)));
  EXPECT_FALSE(base::PathExists(database_->AttachmentsPath(unfinished).Append(L"log")));
  blocker.reset();
  UseDatabase(name_);
  const std::vector<CrashReport> pending = Pending();
  ASSERT_EQ(1u, pending.size());
  EXPECT_EQ(complete, pending[0].uuid);
  EXPECT_EQ(kCompleteDump.size() + 1, pending[0].total_size);
}

// A dump's new version replaces it only once written whole: while it is written, and when its
// writing fails, the complete dump stands as it was; no new version is left beside the dump,
// and the report commits with whichever dump stands.
TEST_F(CrashReportDatabaseTest, ANewVersionReplacesTheDumpOnlyOnceWhole) {
  const std::string first = kCompleteDump + std::string(100, 'a');
  const std::string second = kCompleteDump + std::string(300, 'b');
  struct Case {
    const char* what;
    bool written;
    const std::string* committed;
  } cases[] = {{"written whole", true, &second}, {"its writing fails", false, &first}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<NewCrashReport> report;
    ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report));
    ASSERT_TRUE(report->Writer()->Write(first.data(), first.size()));
    const base::FilePath dump = DumpPath(report->ReportID());
    const base::FilePath rewrite(dump.value() + L".new");
    std::string seen_meanwhile;
    {
      ScopedLogCapture log;
      EXPECT_EQ(c.written, report->RewriteDump([&](FileReaderBase*, FileWriterBase* writer) {
        if (!writer->Write(second.data(), c.written ? second.size() : 10))
          return false;
        seen_meanwhile = ReadAll(dump);
        return c.written;
      }));
    }
    EXPECT_EQ(first, seen_meanwhile);
    EXPECT_FALSE(base::PathExists(rewrite));
    EXPECT_EQ(*c.committed, ReadAll(dump));
    // The dump stays held for its commit: another opening meanwhile does not take it back.
    ASSERT_TRUE(CrashReportDatabase::Initialize(path()));
    EXPECT_TRUE(Pending().empty());
    UUID uuid;
    ASSERT_EQ(DatabaseStatus::kOk, database_->FinishedWritingCrashReport(std::move(report), &uuid));
    EXPECT_EQ(std::set<std::string>{uuid.ToString()}, PendingIds());
    EXPECT_EQ(*c.committed, ReadAll(dump));
    ASSERT_EQ(DatabaseStatus::kOk, database_->RemoveReport(uuid));
  }
}

// The new version is made from the dump as written: the reader hands out every byte the
// report's writer wrote (from the start, whatever the writer's position), while the writer
// still holds the dump; after the rename it reads the new dump, and the writer goes on at
// its end.
TEST_F(CrashReportDatabaseTest, ANewVersionIsMadeFromTheDumpAsWritten) {
  std::unique_ptr<NewCrashReport> report;
  ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report));
  ASSERT_TRUE(report->Writer()->Write(kCompleteDump.data(), kCompleteDump.size()));
  const base::FilePath dump = DumpPath(report->ReportID());
  // Copies the dump, then appends `note`; `seen` gets what the reader handed out.
  auto append = [](const std::string& note, std::string* seen) {
    return [note, seen](FileReaderBase* reader, FileWriterBase* writer) {
      char piece[7];  // Several reads, none aligned to anything.
      FileOperationResult read;
      while ((read = reader->Read(piece, sizeof(piece))) > 0)
        seen->append(piece, static_cast<size_t>(read));
      return read == 0 && writer->Write(seen->data(), seen->size()) &&
             writer->Write(note.data(), note.size());
    };
  };
  std::string first_seen, second_seen;
  ASSERT_TRUE(report->RewriteDump(append("+1", &first_seen)));
  EXPECT_EQ(kCompleteDump, first_seen);
  ASSERT_TRUE(report->RewriteDump(append("+2", &second_seen)));
  EXPECT_EQ(kCompleteDump + "+1", second_seen);
  ASSERT_TRUE(report->Writer()->Write("tail", 4));
  UUID uuid;
  ASSERT_EQ(DatabaseStatus::kOk, database_->FinishedWritingCrashReport(std::move(report), &uuid));
  EXPECT_EQ(kCompleteDump + "+1+2tail", ReadAll(dump));
  EXPECT_FALSE(base::PathExists(base::FilePath(dump.value() + L".new")));
}

// A new version that an ended writer left beside its dump is removed at the next opening, and
// the complete dump is taken back; one still open for writing is left to its writer.
TEST_F(CrashReportDatabaseTest, OpeningRemovesNewVersionsThatEndedWritersLeft) {
  const UUID left = WriteUnlistedDump(kCompleteDump);
  const base::FilePath left_rewrite(DumpPath(left).value() + L".NEW");
  ASSERT_TRUE(base::WriteFileFromView(left_rewrite, kCompleteDump.substr(0, 40)));
  const UUID held = WriteUnlistedDump(kCompleteDump);
  const base::FilePath held_rewrite(DumpPath(held).value() + L".new");
  ScopedFileHANDLE writer =
      OpenForTest(held_rewrite, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW);
  ASSERT_TRUE(writer.is_valid());
  const base::FilePath other = path().Append(L"reports").Append(L"notes.new");
  ASSERT_TRUE(base::WriteFileFromView(other, "kept"));
  UseDatabase(name_);
  EXPECT_FALSE(base::PathExists(left_rewrite));
  EXPECT_TRUE(base::PathExists(held_rewrite));
  EXPECT_TRUE(base::PathExists(other)) << "not a dump's new version";
  EXPECT_EQ((std::set<std::string>{left.ToString(), held.ToString()}), PendingIds());
  EXPECT_EQ(kCompleteDump, ReadAll(DumpPath(left)));
}

// A commit whose dump another opening took back meanwhile (its writer let go of it for a
// moment) lists the report once.
TEST_F(CrashReportDatabaseTest, ACommitOfADumpTakenBackMeanwhileListsItOnce) {
  std::unique_ptr<NewCrashReport> report;
  ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report));
  ASSERT_TRUE(report->Writer()->Write(kCompleteDump.data(), kCompleteDump.size()));
  report->Writer()->Close();
  ASSERT_TRUE(CrashReportDatabase::Initialize(path()));
  ASSERT_EQ(1u, Pending().size());
  UUID uuid;
  ASSERT_EQ(DatabaseStatus::kOk, database_->FinishedWritingCrashReport(std::move(report), &uuid));
  const std::vector<CrashReport> pending = Pending();
  ASSERT_EQ(1u, pending.size());
  EXPECT_EQ(uuid, pending[0].uuid);
}

// Another handle holds the metadata file's lock, as another process sharing the directory
// would (the system keeps file locks per handle), or a client that crashed while holding it
// and waits, suspended, for its own capture. The seam's clock moves only at the lock wait's
// pauses, so no test here sleeps.
class CrashReportDatabaseLockTest : public CrashReportDatabaseTest {
 protected:
  void Hold() {
    holder_ = testing_support::HoldFileLock(metadata_path());
    ASSERT_TRUE(holder_.is_valid());
    wait_.Reset();
  }
  void LetGo() { holder_.reset(); }  // Closing the handle lets go of its lock.

  // A written report not yet committed: a complete dump and a 1-byte attachment "log".
  std::unique_ptr<NewCrashReport> CompleteReport() {
    std::unique_ptr<NewCrashReport> report;
    if (database_->PrepareNewCrashReport(&report) != DatabaseStatus::kOk ||
        !report->Writer()->Write(kCompleteDump.data(), kCompleteDump.size()) ||
        !report->CreateAttachment("log")->Write("l", 1)) {
      return nullptr;
    }
    return report;
  }

  std::string GaveUp() const {
    return "LockFileEx " + metadata_path().AsUTF8Unsafe() +
           ": locked by another handle, gave up after 20000 ms";
  }

  testing_support::FakeFileLockWait wait_;
  ScopedFileLockWaitApiForTesting seam_{&wait_};
  ScopedFileHANDLE holder_;
};

// The capture's commit does not wait past the deadline; its complete dump and attachment stay
// in the database's folder, and once the lock is free the next opening or sweep lists them.
TEST_F(CrashReportDatabaseLockTest, ACommitPastTheDeadlineFailsAndItsDumpIsTakenBackLater) {
  for (const bool by_sweep : {false, true}) {
    std::unique_ptr<NewCrashReport> report = CompleteReport();
    ASSERT_TRUE(report);
    const UUID id = report->ReportID();
    Hold();
    {
      ScopedLogCapture log;
      UUID uuid = {};
      EXPECT_EQ(DatabaseStatus::kDatabaseError,
                database_->FinishedWritingCrashReport(std::move(report), &uuid));
      EXPECT_EQ(kMetadataLockTimeout, wait_.waited());
      EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, GaveUp()));
      EXPECT_TRUE(log.Contains(
          base::LOGGING_ERROR,
          "report " + id.ToString() + " not committed; its dump stays for the next opening"));
    }
    EXPECT_EQ(kCompleteDump, ReadAll(DumpPath(id)));
    LetGo();
    if (by_sweep)
      EXPECT_EQ(0, database_->SweepDatabase(3 * kDay));
    else
      UseDatabase(name_);
    CrashReport found;
    ASSERT_EQ(DatabaseStatus::kOk, database_->FindReport(id, &found)) << by_sweep;
    EXPECT_EQ(kCompleteDump.size() + 1, found.total_size);
    EXPECT_EQ(1u, PendingIds().count(id.ToString()));
  }
}

// The commit that does not wait: while another holds the lock it answers at once, without a
// pause, and leaves the report whole with its caller (nothing logged, nothing removed), which
// can still commit it; with the lock free it commits as FinishedWritingCrashReport does.
TEST_F(CrashReportDatabaseLockTest, ACommitIfUnlockedLeavesTheReportToItsCallerWhileHeld) {
  std::unique_ptr<NewCrashReport> report = CompleteReport();
  ASSERT_TRUE(report);
  const UUID id = report->ReportID();
  Hold();
  UUID uuid = {};
  DatabaseStatus status = DatabaseStatus::kOk;
  {
    ScopedLogCapture log;
    EXPECT_FALSE(database_->FinishedWritingCrashReportIfUnlocked(&report, &uuid, &status));
    EXPECT_EQ(base::TimeDelta(), wait_.waited());
    EXPECT_FALSE(log.Contains(base::LOGGING_ERROR, GaveUp()));
  }
  ASSERT_TRUE(report);
  EXPECT_EQ(id, report->ReportID());
  EXPECT_EQ(kCompleteDump, ReadAll(DumpPath(id)));
  LetGo();
  EXPECT_TRUE(database_->FinishedWritingCrashReportIfUnlocked(&report, &uuid, &status));
  EXPECT_EQ(DatabaseStatus::kOk, status);
  EXPECT_FALSE(report);
  EXPECT_EQ(id, uuid);
  CrashReport found;
  ASSERT_EQ(DatabaseStatus::kOk, database_->FindReport(id, &found));
  EXPECT_EQ(kCompleteDump.size() + 1, found.total_size);
}

// Every operation acquires the metadata through the same bounded wait: each fails with
// kDatabaseError at the deadline (a sweep removes nothing, an opening skips its reconciling)
// and changes nothing.
TEST_F(CrashReportDatabaseLockTest, EveryOperationFailsAtTheDeadlineOfAHolderThatNeverLetsGo) {
  const UUID uuid = Commit();
  const std::string before = ReadAll(metadata_path());
  const struct {
    const char* name;
    std::function<bool()> answers_as_expected;
  } operations[] = {
      {"ListPendingReports",
       [&] {
         std::vector<CrashReport> reports;
         return database_->ListPendingReports(&reports) == DatabaseStatus::kDatabaseError;
       }},
      {"ListCompletedReports",
       [&] {
         std::vector<CrashReport> reports;
         return database_->ListCompletedReports(&reports) == DatabaseStatus::kDatabaseError;
       }},
      {"FindReport",
       [&] {
         CrashReport report;
         return database_->FindReport(uuid, &report) == DatabaseStatus::kDatabaseError;
       }},
      {"TakeReportForUpload",
       [&] {
         std::unique_ptr<const UploadingReport> upload;
         return database_->TakeReportForUpload(uuid, &upload, false) ==
                DatabaseStatus::kDatabaseError;
       }},
      {"MarkUploadSkipped",
       [&] {
         return database_->MarkUploadSkipped(uuid, UploadSkipReason::kUploadsDisabled) ==
                DatabaseStatus::kDatabaseError;
       }},
      {"RequestReportUpload",
       [&] { return database_->RequestReportUpload(uuid) == DatabaseStatus::kDatabaseError; }},
      {"RemoveReport",
       [&] { return database_->RemoveReport(uuid) == DatabaseStatus::kDatabaseError; }},
      {"SweepDatabase", [&] { return database_->SweepDatabase(0) == 0; }},
      {"Initialize", [&] { return CrashReportDatabase::Initialize(path()) != nullptr; }},
  };
  Hold();
  for (const auto& operation : operations) {
    wait_.Reset();
    ScopedLogCapture log;
    EXPECT_TRUE(operation.answers_as_expected()) << operation.name;
    EXPECT_EQ(kMetadataLockTimeout, wait_.waited()) << operation.name;
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, GaveUp())) << operation.name;
  }
  LetGo();
  EXPECT_EQ(before, ReadAll(metadata_path()));
  EXPECT_EQ(std::set<std::string>{uuid.ToString()}, PendingIds());
  EXPECT_TRUE(base::PathExists(DumpPath(uuid)));
}

// The edge of the deadline: a holder that keeps the lock for nearly all of it (an opening
// that takes thousands of dumps back), or lets go at the deadline itself, is waited for, and
// the commit lists its report.
TEST_F(CrashReportDatabaseLockTest, AHolderThatLetsGoByTheDeadlineIsWaitedFor) {
  for (const base::TimeDelta held :
       {kMetadataLockTimeout - base::TimeDelta::FromMilliseconds(10), kMetadataLockTimeout}) {
    Hold();
    wait_.set_at_pause([&](base::TimeDelta waited) {
      if (holder_.is_valid() && waited >= held)
        LetGo();
    });
    ScopedLogCapture log;
    const UUID uuid = Commit();
    EXPECT_FALSE(holder_.is_valid()) << held.InMilliseconds();
    EXPECT_LE(wait_.waited(), kMetadataLockTimeout);
    EXPECT_FALSE(log.Contains(base::LOGGING_ERROR, "LockFileEx")) << held.InMilliseconds();
    wait_.set_at_pause(nullptr);
    EXPECT_EQ(1u, PendingIds().count(uuid.ToString())) << held.InMilliseconds();
  }
}

// Records that parse but are odd are kept; one in a state no operation knows is pending
// again rather than hidden from every list, and written back so.
TEST_F(CrashReportDatabaseTest, OddButValidRecordsAreKept) {
  RawRecord odd_state = MakeRecord(7);
  RawRecord shared = MakeRecord(0);
  RawRecord twin = MakeRecord(2);
  twin.uuid = shared.uuid;
  twin.flags = 0xFC;  // No known bit.
  Install({odd_state, shared, twin});
  // Point the shared record's id index at its file name.
  std::string image = ReadAll(metadata_path());
  uint32_t name_index;
  memcpy(&name_index, &image[16 + 56 + 16], 4);
  memcpy(&image[16 + 56 + 20], &name_index, 4);
  ASSERT_TRUE(base::WriteFileFromView(metadata_path(), image));

  std::vector<CrashReport> pending;
  {
    // Never hidden without a word.
    ScopedLogCapture log;
    pending = Pending();
    EXPECT_TRUE(log.Contains(2, "report " + odd_state.uuid.ToString() + " in unknown state 7"));
  }
  ASSERT_EQ(2u, pending.size());
  EXPECT_EQ(odd_state.uuid, pending[0].uuid);
  EXPECT_EQ(shared.uuid.ToString() + ".dmp", pending[1].id);
  std::vector<CrashReport> completed;
  ASSERT_EQ(DatabaseStatus::kOk, database_->ListCompletedReports(&completed));
  ASSERT_EQ(1u, completed.size());
  EXPECT_FALSE(completed[0].uploaded);
  CrashReport found;
  ASSERT_EQ(DatabaseStatus::kOk, database_->FindReport(shared.uuid, &found));
  EXPECT_EQ(pending[1].id, found.id);  // The first of the two.

  // Written back: the odd state as pending, unknown flags gone.
  const std::string written = ReadAll(metadata_path());
  int32_t state;
  memcpy(&state, &written[16 + 44], 4);
  EXPECT_EQ(0, state);
  EXPECT_EQ(0, written[16 + 2 * 56 + 48]);
}

// Whatever a record carries in any of its fields, the report of a complete dump shows in a
// list (pending or completed) after the opening, after the harshest sweep, and after the next
// opening: each value that matters of each field alone, then many records of random mixes.
TEST_F(CrashReportDatabaseTest, EveryCompleteDumpIsListedWhateverItsRecordCarries) {
  constexpr int32_t kInt32Edges[] = {std::numeric_limits<int32_t>::min(), -1, 0, 1, 2, 3, 7,
                                     std::numeric_limits<int32_t>::max()};
  constexpr int64_t kInt64Edges[] = {std::numeric_limits<int64_t>::min(), -1, 0, 1700000000,
                                     std::numeric_limits<int64_t>::max()};
  constexpr uint8_t kFlags[] = {0, 1, 2, 3, 4, 0x80, 0xFF};
  const std::string kNames[] = {"", "other.dmp", std::string(300, 'n')};
  using Change = std::function<void(RawRecord*)>;
  std::vector<Change> single;
  for (const int32_t value : kInt32Edges) {
    single.push_back([value](RawRecord* r) { r->state = value; });
    single.push_back([value](RawRecord* r) { r->attempts = value; });
  }
  for (const int64_t value : kInt64Edges) {
    single.push_back([value](RawRecord* r) { r->creation_time = value; });
    single.push_back([value](RawRecord* r) { r->last_attempt = value; });
  }
  for (const uint8_t value : kFlags)
    single.push_back([value](RawRecord* r) { r->flags = value; });
  for (const std::string& value : kNames) {
    single.push_back([value](RawRecord* r) { r->file_name = value; });
    single.push_back([value](RawRecord* r) { r->id = value; });
  }
  std::mt19937 random(62);
  auto pick = [&random](const auto& values) {
    return values[std::uniform_int_distribution<size_t>(0, std::size(values) - 1)(random)];
  };
  std::vector<RawRecord> mixed(200);
  for (RawRecord& record : mixed) {
    record = MakeRecord(pick(kInt32Edges), pick(kInt64Edges));
    record.attempts = pick(kInt32Edges);
    record.last_attempt = pick(kInt64Edges);
    record.flags = pick(kFlags);
    record.file_name = pick(kNames);
    record.id = pick(kNames);
  }
  std::vector<RawRecord> alone;
  for (const Change& change : single) {
    alone.push_back(MakeRecord(0));
    change(&alone.back());
  }
  for (const auto& [what, records] :
       {std::pair{"one field at a time", alone}, std::pair{"random mixes", mixed}}) {
    UseDatabase(base::UTF8ToWide(what));
    Install(records);
    for (const RawRecord& record : records)
      ASSERT_TRUE(base::WriteFileFromView(DumpPath(record.uuid), kCompleteDump));
    UseDatabase(name_);
    std::set<std::string> expected;
    for (const RawRecord& record : records)
      expected.insert(record.uuid.ToString());
    ScopedLogCapture log;
    for (int round = 0; round < 3; ++round) {
      if (round == 1)
        database_->SweepDatabase(0);
      if (round == 2)
        UseDatabase(name_);
      std::set<std::string> listed = PendingIds();
      std::vector<CrashReport> completed;
      ASSERT_EQ(DatabaseStatus::kOk, database_->ListCompletedReports(&completed));
      for (const CrashReport& report : completed)
        listed.insert(report.uuid.ToString());
      EXPECT_EQ(expected, listed) << what << ", round " << round;
      EXPECT_EQ(expected.size(), DumpFileCount()) << what << ", round " << round;
    }
  }
}

// A dump is its report's whatever the case of its name, as the file system matches names: an
// upper-case one is taken back like any other, and a partial one goes with the sweep.
TEST_F(CrashReportDatabaseTest, DumpNamesMatchWithoutRegardToCase) {
  auto upper = [](std::wstring text) {
    for (wchar_t& c : text)
      c = static_cast<wchar_t>(towupper(c));
    return text;
  };
  UUID complete, partial;
  complete.InitializeWithNew();
  partial.InitializeWithNew();
  const base::FilePath reports = path().Append(L"reports");
  const base::FilePath complete_path = reports.Append(upper(complete.ToWString() + L".dmp"));
  const base::FilePath partial_path = reports.Append(upper(partial.ToWString() + L".dmp"));
  ASSERT_TRUE(base::WriteFileFromView(complete_path, kCompleteDump));
  ASSERT_TRUE(base::WriteFileFromView(partial_path, kCompleteDump.substr(0, 90)));
  SetFileTimeOf(partial_path, FileTime::kModification, _time64(nullptr) - 4 * kDay);
  UseDatabase(name_);
  EXPECT_EQ(std::set<std::string>{complete.ToString()}, PendingIds());
  EXPECT_EQ(1, database_->SweepDatabase(3 * kDay));
  EXPECT_FALSE(base::PathExists(partial_path));
  EXPECT_EQ(std::set<std::string>{complete.ToString()}, PendingIds());
  ASSERT_EQ(DatabaseStatus::kOk, database_->RemoveReport(complete));
  EXPECT_FALSE(base::PathExists(complete_path));
  EXPECT_EQ(0u, DumpFileCount());
}

TEST_F(CrashReportDatabaseTest, DumpNamesComeFromTheUuidNotTheStoredText) {
  RawRecord record = MakeRecord(0);
  record.file_name = "..\\..\\elsewhere.dmp";
  Install({record});
  const std::vector<CrashReport> pending = Pending();
  ASSERT_EQ(1u, pending.size());
  EXPECT_EQ(DumpPath(record.uuid), pending[0].file_path);
  ASSERT_EQ(DatabaseStatus::kOk, database_->RemoveReport(record.uuid));
  EXPECT_FALSE(base::PathExists(DumpPath(record.uuid)));
}

TEST_F(CrashReportDatabaseTest, CompleteJournalFinishesAnInterruptedWrite) {
  const RawRecord first = MakeRecord(0);
  const RawRecord second = MakeRecord(0);
  Install({first, second});
  // A write cut short after its copy was flushed: the metadata is torn, the copy whole.
  const std::string intended = ReadAll(metadata_path());
  ASSERT_TRUE(base::WriteFileFromView(journal_path(), JournalOf(intended)));
  ASSERT_TRUE(base::WriteFileFromView(metadata_path(), intended.substr(0, 40)));

  EXPECT_EQ(2u, Pending().size());
  EXPECT_EQ(intended, ReadAll(metadata_path()));
  EXPECT_FALSE(base::PathExists(journal_path()));
  EXPECT_FALSE(base::PathExists(KeptPath(L"metadata", 1)));
}

// A journal is adopted only when it is exactly what the writer leaves; any other is kept
// aside, the intact metadata stays in force, and no listed dump is swept as an orphan.
TEST_F(CrashReportDatabaseTest, DamagedJournalIsKeptAsideAndTheMetadataStays) {
  const RawRecord first = MakeRecord(0);
  const RawRecord second = MakeRecord(0);
  Install({first, second});
  ASSERT_TRUE(base::WriteFileFromView(metadata_path(), BuildMetadata({first})));
  const std::string metadata = ReadAll(metadata_path());
  const std::string longer = BuildMetadata({first, second});
  const std::string journal = JournalOf(longer);

  // Images whose checksum is made to hold, each wrong in one way only.
  auto with = [&](size_t offset, uint32_t value) {
    std::string image = longer;
    memcpy(&image[offset], &value, 4);
    return JournalOf(image);
  };
  RawRecord twin = second;
  twin.uuid = first.uuid;
  RawRecord other_name = second;
  other_name.file_name = "elsewhere.dmp";
  RawRecord unknown_flag = second;
  unknown_flag.flags = 0x04;
  std::string flipped_uuid = journal;
  flipped_uuid[16 + 56 + 3] ^= 0x10;
  struct Case {
    const char* name;
    std::string journal;
  };
  const Case cases[] = {
      {"cut in the header", journal.substr(0, 5)},
      {"cut in the records", journal.substr(0, 16 + 60)},
      {"cut in the trailer", journal.substr(0, journal.size() - 1)},
      {"image without trailer, as earlier writers left it", longer},
      {"flipped uuid byte", flipped_uuid},
      {"trailing byte", journal + "x"},
      {"state out of range", with(16 + 56 + 44, 0x10000000)},
      {"state below range", with(16 + 44, 0xFFFFFFFF)},
      {"uuid twice", JournalOf(BuildMetadata({first, twin}))},
      {"name index outside the table", with(16 + 56 + 16, 5000)},
      {"id index pointing at the name", with(16 + 56 + 20, 41 + 1)},
      {"count below the records", with(8, 1)},
      {"count above the records", with(8, 3)},
      {"name not the uuid's", JournalOf(BuildMetadata({first, other_name}))},
      {"unknown flag bit", JournalOf(BuildMetadata({first, unknown_flag}))},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(base::WriteFileFromView(journal_path(), c.journal));
    ScopedLogCapture log;
    EXPECT_EQ(std::set<std::string>{first.uuid.ToString()}, PendingIds()) << c.name;
    EXPECT_TRUE(log.Contains(2, "unusable metadata.new kept as ")) << c.name;
    EXPECT_FALSE(base::PathExists(journal_path())) << c.name;
    EXPECT_EQ(c.journal, ReadAll(LoggedPath(log, "unusable metadata.new kept as "))) << c.name;
    EXPECT_EQ(metadata, ReadAll(metadata_path())) << c.name;
  }

  // The whole journal is taken, and no listed dump is an orphan to the sweep.
  ASSERT_TRUE(base::WriteFileFromView(journal_path(), journal));
  EXPECT_EQ((std::set<std::string>{first.uuid.ToString(), second.uuid.ToString()}), PendingIds());
  EXPECT_EQ(0, database_->SweepDatabase(0));
  EXPECT_TRUE(base::PathExists(DumpPath(first.uuid)));
  EXPECT_TRUE(base::PathExists(DumpPath(second.uuid)));
}

// A writer ended in the middle of each commit leaves an unusable "metadata.new" each time:
// the database keeps the newest 3 of its copies ("metadata.new.damaged.<n>"), the one it has
// just made always among them, and removes only older copies of its own making.
TEST_F(CrashReportDatabaseTest, KeptJournalCopiesAreTheNewestThree) {
  const RawRecord first = MakeRecord(0);
  Install({first});
  const std::string metadata = ReadAll(metadata_path());
  // Names a copy of the database's own would not have, a directory kept aside under a
  // copy's name, and a damaged listing: none of them is a journal copy it may remove.
  const std::vector<std::wstring> others = {L"metadata.new.damaged.07", L"metadata.new.damaged.x",
                                            L"metadata.new.damaged.", L"metadata.damaged.1",
                                            L"metadata.new.damaged.100001"};
  for (const std::wstring& other : others)
    ASSERT_TRUE(base::WriteFileFromView(path().Append(other), "other"));
  ASSERT_TRUE(
      ::CreateDirectoryW(path().Append(L"metadata.new.damaged.9").value().c_str(), nullptr));

  // The contents of the regular files named "metadata.new.damaged.<n>" as the database names
  // its copies.
  auto journal_copies = [&] {
    std::multiset<std::string> copies;
    DirectoryReader listing;
    EXPECT_TRUE(listing.Open(path()));
    base::FilePath name;
    while (listing.NextFile(&name) == DirectoryReader::Result::kSuccess) {
      const std::wstring text = name.value();
      const std::wstring prefix = L"metadata.new.damaged.";
      if (!text.starts_with(prefix) || text.size() > prefix.size() + 2 ||
          text.find_first_not_of(L"0123456789", prefix.size()) != std::wstring::npos ||
          text[prefix.size()] == L'0' || (listing.Attributes() & FILE_ATTRIBUTE_DIRECTORY)) {
        continue;
      }
      copies.insert(ReadAll(path().Append(name)));
    }
    return copies;
  };
  const int64_t now = _time64(nullptr);
  // Six cut journals, each written after the one before; the seventh carries the oldest
  // write time of all, yet it is the copy just made and stays.
  const int64_t written[] = {now - 600, now - 500, now - 400, now - 300,
                             now - 200, now - 100, now - 9000};
  const std::multiset<std::string> expected[] = {
      {"cut 0"},
      {"cut 0", "cut 1"},
      {"cut 0", "cut 1", "cut 2"},  // At the bound: all three stay.
      {"cut 1", "cut 2", "cut 3"},
      {"cut 2", "cut 3", "cut 4"},
      {"cut 3", "cut 4", "cut 5"},
      {"cut 4", "cut 5", "cut 6"},
  };
  for (size_t i = 0; i < std::size(written); ++i) {
    const std::string journal = "cut " + std::to_string(i);
    ASSERT_TRUE(base::WriteFileFromView(journal_path(), journal));
    SetFileTimeOf(journal_path(), FileTime::kModification, written[i]);
    ScopedLogCapture log;
    EXPECT_EQ(std::set<std::string>{first.uuid.ToString()}, PendingIds()) << i;
    EXPECT_EQ(journal, ReadAll(LoggedPath(log, "unusable metadata.new kept as "))) << i;
    EXPECT_EQ(expected[i], journal_copies()) << i;
  }
  for (const std::wstring& other : others)
    EXPECT_EQ("other", ReadAll(path().Append(other)));
  EXPECT_TRUE(base::DirectoryExists(path().Append(L"metadata.new.damaged.9")));
  EXPECT_EQ(metadata, ReadAll(metadata_path()));
}

// No single damaged byte anywhere in a journal gets it adopted over the intact metadata.
TEST_F(CrashReportDatabaseTest, NoJournalWithOneDamagedByteIsAdopted) {
  const RawRecord first = MakeRecord(0);
  const RawRecord second = MakeRecord(0);
  Install({first, second});
  ASSERT_TRUE(base::WriteFileFromView(metadata_path(), BuildMetadata({first})));
  const std::string journal = JournalOf(BuildMetadata({first, second}));
  const std::set<std::string> intact = {first.uuid.ToString()};
  for (size_t offset = 0; offset < journal.size(); ++offset) {
    for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      std::string damaged = journal;
      damaged[offset] = static_cast<char>(damaged[offset] ^ mask);
      ASSERT_TRUE(base::WriteFileFromView(journal_path(), damaged));
      ScopedLogCapture log;
      ASSERT_EQ(intact, PendingIds()) << "byte " << offset << " ^ " << int{mask};
      ASSERT_TRUE(::DeleteFileW(KeptPath(L"metadata.new", 1).value().c_str())) << offset;
    }
  }
}

// Lengthens `path` (created when missing) to `size` bytes, the new bytes zero.
void ExtendTo(const base::FilePath& path, int64_t size) {
  ScopedFileHANDLE file(::CreateFileW(path.value().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.is_valid());
  LARGE_INTEGER end;
  end.QuadPart = size;
  ASSERT_TRUE(::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN));
  ASSERT_TRUE(::SetEndOfFile(file.get()));
}

// A metadata file or journal longer than any listing is damaged and is never read into
// memory whole: it is kept aside like any damaged file, and the database goes on.
TEST_F(CrashReportDatabaseTest, OverlongMetadataAndJournalAreKeptAside) {
  constexpr int64_t kOverlong = (int64_t{64} << 20) + 1;
  const UUID listed = Commit();
  const std::string metadata = ReadAll(metadata_path());

  ExtendTo(journal_path(), kOverlong);
  {
    ScopedLogCapture log;
    EXPECT_EQ(std::set<std::string>{listed.ToString()}, PendingIds());
    EXPECT_TRUE(log.Contains(2, "longer than any metadata"));
    EXPECT_TRUE(log.Contains(2, "unusable metadata.new kept as "));
  }
  EXPECT_FALSE(base::PathExists(journal_path()));
  EXPECT_EQ(kOverlong, base::GetFileSizeOf(KeptPath(L"metadata.new", 1)));
  EXPECT_EQ(metadata, ReadAll(metadata_path()));

  ExtendTo(metadata_path(), kOverlong);
  {
    ScopedLogCapture log;
    // The listing starts afresh and the complete dump it held comes back.
    EXPECT_EQ(std::set<std::string>{listed.ToString()}, PendingIds());
    EXPECT_TRUE(log.Contains(2, "unreadable metadata kept as "));
  }
  const std::string kept = ReadAll(KeptPath(L"metadata", 1));
  ASSERT_EQ(kOverlong, static_cast<int64_t>(kept.size()));
  EXPECT_EQ(metadata, kept.substr(0, metadata.size()));
  EXPECT_EQ(std::string(kept.size() - metadata.size(), '\0'), kept.substr(metadata.size()));
  const UUID added = Commit();
  EXPECT_EQ((std::set<std::string>{listed.ToString(), added.ToString()}), PendingIds());
  EXPECT_LT(base::GetFileSizeOf(metadata_path()).value_or(kOverlong), int64_t{4096});
}

TEST_F(CrashReportDatabaseTest, EmptyJournalHoldsNothingAndGoes) {
  const RawRecord first = MakeRecord(0);
  Install({first});
  ASSERT_TRUE(base::WriteFileFromView(journal_path(), ""));
  EXPECT_EQ(std::set<std::string>{first.uuid.ToString()}, PendingIds());
  EXPECT_FALSE(base::PathExists(journal_path()));
  EXPECT_FALSE(base::PathExists(KeptPath(L"metadata.new", 1)));
}

// An entry of the database that is not what it must be (a file where a folder belongs, a
// folder where the settings file belongs, the database folder itself a file) never stops the
// database: it is kept aside as "<entry>.damaged.1", made anew, and the next report is
// recorded with its attachment and the client id.
TEST_F(CrashReportDatabaseTest, EntriesOfTheWrongShapeAreKeptAsideAndMadeAnew) {
  struct Case {
    const wchar_t* entry;  // Inside the database folder; empty: the folder itself.
    bool directory;        // What stands there instead: a directory, else a file.
  };
  const Case cases[] = {
      {L"reports", false}, {L"attachments", false}, {L"settings.dat", true}, {L"", false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::wstring name = L"shape" + std::to_wstring(i);
    const base::FilePath entry =
        *c.entry ? dir_.path().Append(name).Append(c.entry) : dir_.path().Append(name);
    const std::string what = base::WideToUTF8(*c.entry ? c.entry : L"the database folder");
    if (*c.entry) {
      UseDatabase(name);
      database_.reset();
      ::RemoveDirectoryW(entry.value().c_str());
    }
    if (c.directory)
      ASSERT_TRUE(::CreateDirectoryW(entry.value().c_str(), nullptr)) << what;
    else
      ASSERT_TRUE(base::WriteFileFromView(entry, "stood here")) << what;
    {
      ScopedLogCapture log;
      UseDatabase(name);
      std::unique_ptr<NewCrashReport> report;
      ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report)) << what;
      ASSERT_TRUE(report->Writer()->Write(kCompleteDump.data(), kCompleteDump.size()));
      FileWriter* attachment = report->CreateAttachment("log");
      ASSERT_TRUE(attachment) << what;
      ASSERT_TRUE(attachment->Write("l", 1));
      UUID uuid;
      ASSERT_EQ(DatabaseStatus::kOk,
                database_->FinishedWritingCrashReport(std::move(report), &uuid));
      UUID client_id;
      EXPECT_TRUE(database_->ClientSettings()->ReadClientId(&client_id)) << what;
      EXPECT_EQ(std::set<std::string>{uuid.ToString()}, PendingIds()) << what;
      EXPECT_EQ("l", ReadAll(database_->AttachmentsPath(uuid).Append(L"log"))) << what;
      EXPECT_TRUE(log.Contains(
          2, base::WideToUTF8(entry.BaseName().value()) +
                 (c.directory ? " is no regular file, kept as " : " is no directory, kept as ")))
          << what;
    }
    const base::FilePath kept(entry.value() + L".damaged.1");
    if (c.directory)
      EXPECT_TRUE(base::DirectoryExists(kept)) << what;
    else
      EXPECT_EQ("stood here", ReadAll(kept)) << what;
  }
  EXPECT_EQ(40u, ReadAll(dir_.path().Append(L"shape2\\settings.dat")).size());

  // A report's own attachments folder, a file when its first attachment comes.
  std::unique_ptr<NewCrashReport> report;
  ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report));
  const base::FilePath folder = database_->AttachmentsPath(report->ReportID());
  ASSERT_TRUE(base::WriteFileFromView(folder, "stood here"));
  FileWriter* attachment = report->CreateAttachment("log");
  ASSERT_TRUE(attachment);
  EXPECT_TRUE(attachment->Write("l", 1));
  UUID uuid;
  ASSERT_EQ(DatabaseStatus::kOk, database_->FinishedWritingCrashReport(std::move(report), &uuid));
  EXPECT_EQ("l", ReadAll(folder.Append(L"log")));
  EXPECT_EQ("stood here", ReadAll(base::FilePath(folder.value() + L".damaged.1")));

  // Without leave to create it, the folder must be there already.
  EXPECT_TRUE(CrashReportDatabase::InitializeWithoutCreating(path()));
  EXPECT_FALSE(CrashReportDatabase::InitializeWithoutCreating(dir_.path().Append(L"none")));
}

// A folder entry that cannot even be moved aside (Wine can neither move nor delete a link
// that leads nowhere) still opens the database: the failure is the new report's alone, said
// and logged, and every other operation works.
TEST_F(CrashReportDatabaseTest, AFolderThatCannotBeMadeFailsOnlyTheNewReport) {
  const UUID earlier = Commit();
  database_.reset();
  const base::FilePath reports = path().Append(L"reports");
  ASSERT_TRUE(::MoveFileExW(reports.value().c_str(), path().Append(L"old").value().c_str(), 0));
  ASSERT_TRUE(testing_support::MakeHostLink(path(), L"reports", L"nowhere"));
  ScopedLogCapture log;
  UseDatabase(name_);
  std::unique_ptr<NewCrashReport> report;
  const DatabaseStatus status = database_->PrepareNewCrashReport(&report);
  if (status == DatabaseStatus::kOk) {
    // Where a link can be moved, it is kept aside like any other entry.
    EXPECT_TRUE(log.Contains(2, "reports is no directory, kept as "));
  } else {
    EXPECT_EQ(DatabaseStatus::kFileSystemError, status);
    EXPECT_TRUE(log.Contains(2, "is no directory and cannot be kept aside"));
  }
  EXPECT_TRUE(Pending().empty());  // The earlier dump is out of reach, not lost: it is in "old".
  EXPECT_TRUE(base::PathExists(path().Append(L"old").Append(earlier.ToWString() + L".dmp")));
  UUID client_id;
  EXPECT_TRUE(database_->ClientSettings()->ReadClientId(&client_id));
  // Once the link is gone, the next report is recorded.
  if (status != DatabaseStatus::kOk) {
    ASSERT_TRUE(testing_support::RemoveHostLink(path(), L"reports"));
    EXPECT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report));
  }
}

TEST_F(CrashReportDatabaseTest, StatusesOfLookUps) {
  const UUID pending = Commit();
  const UUID uploading = Commit();
  const UUID skipped = Commit();
  const UUID uploaded = Commit();
  const UUID replaced = Commit();
  std::unique_ptr<const UploadingReport> holder;
  ASSERT_EQ(DatabaseStatus::kOk, database_->TakeReportForUpload(uploading, &holder, false));
  ASSERT_EQ(DatabaseStatus::kOk,
            database_->MarkUploadSkipped(skipped, UploadSkipReason::kUploadsDisabled));
  std::unique_ptr<const UploadingReport> done;
  ASSERT_EQ(DatabaseStatus::kOk, database_->TakeReportForUpload(uploaded, &done, false));
  ASSERT_EQ(DatabaseStatus::kOk, database_->FinishUpload(std::move(done), "server-id"));
  ASSERT_TRUE(::DeleteFileW(DumpPath(replaced).value().c_str()));
  ASSERT_TRUE(::CreateDirectoryW(DumpPath(replaced).value().c_str(), nullptr));
  UUID unknown;
  unknown.InitializeWithNew();

  CrashReport report;
  EXPECT_EQ(DatabaseStatus::kFileSystemError, database_->FindReport(replaced, &report));
  EXPECT_EQ(DatabaseStatus::kReportNotFound, database_->FindReport(unknown, &report));
  std::unique_ptr<const UploadingReport> handle;
  EXPECT_EQ(DatabaseStatus::kBusy, database_->TakeReportForUpload(uploading, &handle, false));
  EXPECT_EQ(DatabaseStatus::kReportNotFound,
            database_->TakeReportForUpload(skipped, &handle, false));
  EXPECT_EQ(DatabaseStatus::kCannotRequestUpload, database_->RequestReportUpload(uploaded));
  EXPECT_EQ(DatabaseStatus::kBusy, database_->RequestReportUpload(uploading));
  ASSERT_EQ(DatabaseStatus::kOk, database_->RequestReportUpload(skipped));
  ASSERT_EQ(DatabaseStatus::kOk, database_->FindReport(uploaded, &report));
  EXPECT_TRUE(report.uploaded);
  EXPECT_EQ("server-id", report.id);
  EXPECT_EQ(1, report.upload_attempts);

  std::set<std::string> pending_ids;
  for (const CrashReport& r : Pending())
    pending_ids.insert(r.uuid.ToString());
  EXPECT_EQ((std::set<std::string>{pending.ToString(), skipped.ToString()}), pending_ids);
  ASSERT_EQ(DatabaseStatus::kOk, database_->FindReport(skipped, &report));
  EXPECT_TRUE(report.upload_explicitly_requested);
}

TEST_F(CrashReportDatabaseTest, DroppedUploadRecordsAFailedAttempt) {
  const UUID uuid = Commit();
  std::unique_ptr<const UploadingReport> handle;
  ASSERT_EQ(DatabaseStatus::kOk, database_->TakeReportForUpload(uuid, &handle, true));
  handle.reset();
  CrashReport report;
  ASSERT_EQ(DatabaseStatus::kOk, database_->FindReport(uuid, &report));
  EXPECT_EQ(1, report.upload_attempts);
  EXPECT_FALSE(report.uploaded);
  EXPECT_EQ(1u, Pending().size());
  int64_t time = 0;
  ASSERT_TRUE(database_->ClientSettings()->ReadLastUploadAttemptTime(&time));
  EXPECT_EQ(report.last_upload_attempt_time, time);
}

// A report stays Uploading only while an upload handle holds it; one left so by an uploader
// that ended without a result is pending again after the next sweep.
TEST_F(CrashReportDatabaseTest, SweepRecoversReportsLeftUploading) {
  const RawRecord abandoned = MakeRecord(1);
  Install({abandoned});
  const UUID held = Commit();
  std::unique_ptr<const UploadingReport> handle;
  ASSERT_EQ(DatabaseStatus::kOk, database_->TakeReportForUpload(held, &handle, false));
  EXPECT_TRUE(Pending().empty());

  ScopedLogCapture log;
  EXPECT_EQ(0, database_->SweepDatabase(3 * kDay));
  const std::vector<CrashReport> pending = Pending();
  ASSERT_EQ(1u, pending.size());
  EXPECT_EQ(abandoned.uuid, pending[0].uuid);
  std::unique_ptr<const UploadingReport> retry;
  EXPECT_EQ(DatabaseStatus::kBusy, database_->TakeReportForUpload(held, &retry, false));
}

TEST_F(CrashReportDatabaseTest, SweepRemovesOldLeftoversAndDanglingRecords) {
  const int64_t now = _time64(nullptr);
  UUID young, old;
  young.InitializeWithNew();
  old.InitializeWithNew();
  const base::FilePath stranger = path().Append(L"reports").Append(L"notes.dmp");
  for (const base::FilePath& file : {DumpPath(young), DumpPath(old), stranger})
    ASSERT_TRUE(base::WriteFileFromView(file, "x"));
  SetFileTimeOf(DumpPath(young), FileTime::kModification, now - 2 * kDay);
  SetFileTimeOf(DumpPath(old), FileTime::kModification, now - 4 * kDay);
  SetFileTimeOf(stranger, FileTime::kModification, now - 4 * kDay);
  ASSERT_TRUE(::CreateDirectoryW(database_->AttachmentsPath(old).value().c_str(), nullptr));
  ASSERT_TRUE(base::WriteFileFromView(database_->AttachmentsPath(old).Append(L"a"), "a"));

  const UUID dangling = Commit();
  ASSERT_TRUE(::DeleteFileW(DumpPath(dangling).value().c_str()));
  UUID orphan;
  orphan.InitializeWithNew();
  ASSERT_TRUE(::CreateDirectoryW(database_->AttachmentsPath(orphan).value().c_str(), nullptr));
  ASSERT_TRUE(
      ::CreateDirectoryW(path().Append(L"attachments").Append(L"odd").value().c_str(), nullptr));
  const UUID kept = Commit();

  ScopedLogCapture log;
  EXPECT_EQ(2, database_->SweepDatabase(3 * kDay));  // The old dump and the dangling record.
  EXPECT_TRUE(base::PathExists(DumpPath(young)));
  EXPECT_FALSE(base::PathExists(DumpPath(old)));
  EXPECT_FALSE(base::PathExists(database_->AttachmentsPath(old)));
  EXPECT_TRUE(base::PathExists(stranger));
  EXPECT_FALSE(base::PathExists(database_->AttachmentsPath(orphan)));
  EXPECT_TRUE(log.Contains(2, "unexpected attachment dir name odd"));
  CrashReport report;
  EXPECT_EQ(DatabaseStatus::kReportNotFound, database_->FindReport(dangling, &report));
  EXPECT_EQ(DatabaseStatus::kOk, database_->FindReport(kept, &report));
}

TEST_F(CrashReportDatabaseTest, AttachmentNamesAndDroppedReports) {
  std::unique_ptr<NewCrashReport> report;
  ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report));
  for (const char* name : {"log.txt", "a_b-c"})
    EXPECT_NE(nullptr, report->CreateAttachment(name)) << name;
  EXPECT_EQ(nullptr, report->CreateAttachment("log.txt"));
  // A name that ends with a dot would be stored under another name ("log." as "log").
  for (const char* name :
       {"a b", "a/b", "a\\b", "..\\x", "caf\xc3\xa9", "log.", "log. ", ".", "..", ""}) {
    ScopedLogCapture log;
    EXPECT_EQ(nullptr, report->CreateAttachment(name)) << name;
    EXPECT_TRUE(log.Contains(2, std::string("invalid name for attachment ") + name)) << name;
  }
  const UUID uuid = report->ReportID();
  const base::FilePath attachments = database_->AttachmentsPath(uuid);
  EXPECT_TRUE(base::PathExists(attachments.Append(L"log.txt")));
  report.reset();
  EXPECT_FALSE(base::PathExists(DumpPath(uuid)));
  EXPECT_FALSE(base::PathExists(attachments.Append(L"log.txt")));
  EXPECT_FALSE(base::PathExists(attachments.Append(L"a_b-c")));
  EXPECT_TRUE(base::PathExists(attachments));
}

// A name that the system reads as a device ("nul", "con.log": the part before the first dot
// is a device's name) in any folder is refused: a writer for it would write the device (whose
// bytes would be gone, or whose writes could wait for ever), not a file of the report. Names
// that only begin like one are files of the report.
TEST_F(CrashReportDatabaseTest, AnAttachmentNamedLikeADeviceIsRefused) {
  struct Case {
    const char* name;
    bool device;
  } cases[] = {{"nul", true},        {"NUL.txt", true}, {"con", true},          {"con.log", true},
               {"aux.x", true},      {"prn", true},     {"COM1.log", true},     {"lpt9", true},
               {"nul_x.txt", false}, {"com0", true},    {"console.log", false}, {"_nul.txt", false},
               {"com10", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<NewCrashReport> report;
    ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report));
    FileWriter* attachment = report->CreateAttachment(c.name);
    if (c.device) {
      EXPECT_EQ(nullptr, attachment);
      continue;
    }
    ASSERT_NE(nullptr, attachment);
    EXPECT_TRUE(attachment->Write("12345", 5));
    std::set<std::string> files;
    DirectoryReader listing;
    ASSERT_TRUE(listing.Open(database_->AttachmentsPath(report->ReportID())));
    base::FilePath file;
    while (listing.NextFile(&file) == DirectoryReader::Result::kSuccess)
      files.insert(file.AsUTF8Unsafe());
    EXPECT_EQ(std::set<std::string>{c.name}, files);
  }
}

TEST_F(CrashReportDatabaseTest, UploadHandleMapsOnlyRegularAttachments) {
  std::unique_ptr<NewCrashReport> report;
  ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report));
  ASSERT_TRUE(report->Writer()->Write("dump", 4));
  ASSERT_TRUE(report->CreateAttachment("one")->Write("1", 1));
  UUID uuid;
  ASSERT_EQ(DatabaseStatus::kOk, database_->FinishedWritingCrashReport(std::move(report), &uuid));
  ASSERT_TRUE(
      ::CreateDirectoryW(database_->AttachmentsPath(uuid).Append(L"sub").value().c_str(), nullptr));
  std::unique_ptr<const UploadingReport> handle;
  ASSERT_EQ(DatabaseStatus::kOk, database_->TakeReportForUpload(uuid, &handle, false));
  ASSERT_EQ(1u, handle->GetAttachments().size());
  EXPECT_EQ(1u, handle->GetAttachments().count("one"));
  char buffer[8] = {};
  EXPECT_EQ(4, handle->Reader()->Read(buffer, sizeof(buffer)));
  EXPECT_STREQ("dump", buffer);
}

// A report without attachments is the usual kind: no operation on it logs an error, however
// many such reports the database keeps.
TEST_F(CrashReportDatabaseTest, ReportsWithoutAttachmentsLogNoErrors) {
  const UUID first = Commit();
  const UUID second = Commit();
  Commit();
  ScopedLogCapture log;
  UseDatabase(name_);
  EXPECT_EQ(3u, Pending().size());
  CrashReport report;
  EXPECT_EQ(DatabaseStatus::kOk, database_->FindReport(first, &report));
  EXPECT_EQ(kCompleteDump.size(), report.total_size);
  std::unique_ptr<const UploadingReport> handle;
  ASSERT_EQ(DatabaseStatus::kOk, database_->TakeReportForUpload(first, &handle, false));
  handle.reset();
  EXPECT_EQ(DatabaseStatus::kOk, database_->RemoveReport(second));
  EXPECT_EQ(0, database_->SweepDatabase(0));
  std::unique_ptr<NewCrashReport> added;
  ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&added));
  for (const auto& line : log.captured())
    EXPECT_LT(line.severity, 2) << line.text;
}

TEST_F(CrashReportDatabaseTest, CommitRecordsPendingAndSize) {
  testing_support::HistogramSnapshot before_pending, before_size;
  const bool had_pending =
      testing_support::GetHistogramSnapshot("Snagwell.CrashReportPending", &before_pending);
  Commit(5000);
  testing_support::HistogramSnapshot pending, size;
  ASSERT_TRUE(testing_support::GetHistogramSnapshot("Snagwell.CrashReportPending", &pending));
  EXPECT_EQ((had_pending ? before_pending.total_count : 0) + 1, pending.total_count);
  ASSERT_TRUE(testing_support::GetHistogramSnapshot("Snagwell.CrashReportSize", &size));
  EXPECT_GE(size.total_count, 1);
}

// The child of the kill test: commits reports forever, noting each uuid once its commit
// returned.
constexpr char kKillChildDatabase[] = "SNAGWELL_DATABASE_KILL_CHILD";

TEST(CrashReportDatabaseKillChild, CommitForever) {
  char directory[MAX_PATH] = {};
  if (!::GetEnvironmentVariableA(kKillChildDatabase, directory, MAX_PATH))
    GTEST_SKIP() << "runs only as the child of KilledWriterLosesNoCommittedReport";
  const base::FilePath path(base::UTF8ToWide(directory));
  std::unique_ptr<CrashReportDatabase> database = CrashReportDatabase::Initialize(path);
  ASSERT_TRUE(database);
  ScopedFileHANDLE log(::CreateFileW(path.Append(L"committed.txt").value().c_str(),
                                     FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(log.is_valid());
  // A complete dump, written as the minidump writer does: the signature last.
  std::string dump = kCompleteDump + std::string(2000, 'p');
  memset(dump.data(), 0, 4);
  for (;;) {
    std::unique_ptr<NewCrashReport> report;
    if (database->PrepareNewCrashReport(&report) != DatabaseStatus::kOk)
      continue;
    report->Writer()->Write(dump.data(), dump.size());
    report->Writer()->Seek(0, SEEK_SET);
    report->Writer()->Write("MDMP", 4);
    UUID uuid;
    if (database->FinishedWritingCrashReport(std::move(report), &uuid) != DatabaseStatus::kOk)
      abort();
    const std::string line = uuid.ToString() + "\n";
    DWORD written = 0;
    ::WriteFile(log.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
}

TEST_F(CrashReportDatabaseTest, KilledWriterLosesNoCommittedReport) {
  wchar_t exe[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  std::wstring command =
      L"\"" + std::wstring(exe) + L"\" --gtest_filter=CrashReportDatabaseKillChild.CommitForever";
  ASSERT_TRUE(::SetEnvironmentVariableA(kKillChildDatabase, path().AsUTF8Unsafe().c_str()));
  srand(::GetTickCount());
  size_t committed_total = 0;
  size_t previous_count = 0;
  const base::FilePath committed_log = path().Append(L"committed.txt");
  for (int round = 0; round < 10; ++round) {
    const size_t log_size_before = ReadAll(committed_log).size();
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(base::CreateProcessRetryingStartupFailure([&] {
      return ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                              nullptr, nullptr, &startup, &process);
    }));
    // Kill it at an arbitrary point once it commits (a slow machine may take a while to
    // start it), so that the kill lands among commits.
    for (int wait = 0; wait < 600 && ReadAll(committed_log).size() == log_size_before; ++wait)
      ::Sleep(50);
    ::Sleep(rand() % 60);
    ::TerminateProcess(process.hProcess, 9);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);

    // Every report whose commit returned is listed, and the list never shrinks. Reopened,
    // the database lists every dump left in "reports": one whose commit the kill cut short
    // is taken back, one whose writing it cut short is removed.
    std::unique_ptr<CrashReportDatabase> reopened = CrashReportDatabase::Initialize(path());
    ASSERT_TRUE(reopened);
    std::vector<CrashReport> reports;
    ASSERT_EQ(DatabaseStatus::kOk, reopened->ListPendingReports(&reports)) << round;
    EXPECT_EQ(reports.size(), DumpFileCount()) << round;
    std::set<std::string> listed;
    for (const CrashReport& report : reports)
      listed.insert(report.uuid.ToString());
    std::string log = ReadAll(path().Append(L"committed.txt"));
    size_t committed = 0;
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string line = log.substr(start, end - start);
      if (line.size() != 36)
        continue;
      ++committed;
      EXPECT_EQ(1u, listed.count(line)) << "round " << round << ": lost " << line;
    }
    EXPECT_GE(listed.size(), previous_count) << round;
    previous_count = listed.size();
    committed_total = committed;
  }
  ::SetEnvironmentVariableA(kKillChildDatabase, nullptr);
  EXPECT_GT(committed_total, 0u);
}

}  // namespace
}  // namespace snagwell
