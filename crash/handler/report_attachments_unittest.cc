// A report's attachments taken from files of a test's own: what each file held when it was
// opened is copied, within the report's bound and the room its disk has left, each under a
// name of its own, and the attachments cut short are named with what was copied of them.

#include "crash/handler/report_attachments.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "crash/client/crash_report_database.h"
#include "crash/handler/dump_room.h"
#include "crash/util/file/directory_reader.h"
#include "crash/util/file/filesystem.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

using testing_support::ScopedLogCapture;

// A disk with room for anything.
class AmpleRoom : public WriteRoom {
 public:
  uint64_t Claim(uint64_t want) override { return want; }
  void Hold(uint64_t) override {}
  void Release(uint64_t) override {}
};

class ReportAttachmentsTest : public testing::Test {
 protected:
  void SetUp() override {
    database_ = CrashReportDatabase::Initialize(dir_.path().Append(L"db"));
    ASSERT_TRUE(database_);
    ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report_));
  }

  base::FilePath Source(const std::wstring& name, const std::string& contents) {
    const base::FilePath path = dir_.path().Append(name);
    EXPECT_TRUE(base::WriteFileFromView(path, contents));
    return path;
  }

  // A file of `size` bytes that holds none on disk (a hole from 0 to its end).
  base::FilePath SparseSource(const std::wstring& name, int64_t size) {
    const base::FilePath path = dir_.path().Append(name);
    base::File file(path, base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_WRITE);
    EXPECT_TRUE(file.IsValid());
    EXPECT_TRUE(file.SetLength(size));
    return path;
  }

  // Commits the report; the attachment files it kept, by name (as listed: names that differ
  // in case only name one file).
  std::map<std::string, std::string> Commit() {
    const UUID uuid = report_->ReportID();
    UUID committed;
    EXPECT_EQ(DatabaseStatus::kOk,
              database_->FinishedWritingCrashReport(std::move(report_), &committed));
    std::map<std::string, std::string> found;
    const base::FilePath folder = database_->AttachmentsPath(uuid);
    DirectoryReader listing;
    if (!listing.Open(folder))
      return found;
    base::FilePath name;
    while (listing.NextFile(&name) == DirectoryReader::Result::kSuccess) {
      std::string contents;
      EXPECT_TRUE(base::ReadFileToString(folder.Append(name), &contents));
      found[name.AsUTF8Unsafe()] = contents;
    }
    return found;
  }

  testing_support::ScopedTempDir dir_;
  AmpleRoom ample_room_;
  std::unique_ptr<CrashReportDatabase> database_;
  std::unique_ptr<NewCrashReport> report_;
};

// The budget goes to the attachments in list order: a file that fits is copied whole, the one
// that reaches past the budget gets what is left, and those after it get nothing; each cut
// one is named with what it got and what it held.
TEST_F(ReportAttachmentsTest, TheBudgetIsSharedInListOrder) {
  struct Case {
    const char* what;
    uint64_t budget;
    std::vector<std::pair<std::wstring, std::string>> files;
    std::map<std::string, std::string> copied;
    const char* note;
  } cases[] = {
      {"a file of exactly the budget", 5, {{L"a.log", "12345"}}, {{"a.log", "12345"}}, ""},
      {"a file one byte over it",
       5,
       {{L"a.log", "123456"}},
       {{"a.log", "12345"}},
       "a.log (5 of 6 bytes)"},
      {"an empty file", 5, {{L"empty.log", ""}}, {{"empty.log", ""}}, ""},
      {"three files, the second reaching past the budget",
       6,
       {{L"a.log", "1234"}, {L"b.log", "abcd"}, {L"c.log", "xy"}},
       {{"a.log", "1234"}, {"b.log", "ab"}, {"c.log", ""}},
       "b.log (2 of 4 bytes), c.log (0 of 2 bytes)"},
      {"files that fit together",
       8,
       {{L"a.log", "1234"}, {L"b.log", "abcd"}},
       {{"a.log", "1234"}, {"b.log", "abcd"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report_));
    std::vector<base::FilePath> paths;
    for (const auto& [name, contents] : c.files)
      paths.push_back(Source(name, contents));
    ReportAttachments attachments(paths, report_.get(), c.budget);
    EXPECT_EQ(c.note, attachments.CutNote());
    attachments.Reserve(&ample_room_);
    attachments.Copy();
    EXPECT_EQ(c.copied, Commit());
  }
}

// What a file held when it was opened is all that is copied of it: what another process
// appends while the dump is written is not, and the attachment is not called cut for it.
TEST_F(ReportAttachmentsTest, WhatIsAppendedAfterTheOpenIsNotCopied) {
  const base::FilePath path = Source(L"a.log", "first line\n");
  ReportAttachments attachments({path}, report_.get(), 1024);
  base::File writer(path, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_APPEND);
  ASSERT_TRUE(writer.IsValid());
  const std::string more(4096 * 3, 'x');
  ASSERT_EQ(static_cast<int>(more.size()),
            writer.WriteAtCurrentPos(more.data(), static_cast<int>(more.size())));
  EXPECT_EQ("", attachments.CutNote());
  attachments.Reserve(&ample_room_);
  attachments.Copy();
  EXPECT_EQ((std::map<std::string, std::string>{{"a.log", "first line\n"}}), Commit());
}

// A file that shrinks after its room was reserved ends the copy at its new end, and the note
// says what was copied of it; the note fixed before the copy said nothing.
TEST_F(ReportAttachmentsTest, AFileCutShorterAfterTheOpenIsNamedWithWhatWasCopied) {
  const base::FilePath path = Source(L"a.log", std::string(10000, 'y'));
  ReportAttachments attachments({path, Source(L"b.log", "whole")}, report_.get(),
                                kMaxAttachmentBytesPerReport);
  attachments.Reserve(&ample_room_);
  EXPECT_EQ("", attachments.CutNote());
  {
    base::File writer(path, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_WRITE);
    ASSERT_TRUE(writer.SetLength(100));
  }
  ScopedLogCapture log;
  attachments.Copy();
  EXPECT_EQ("a.log (100 of 10000 bytes)", attachments.CutNote());
  EXPECT_EQ(
      (std::map<std::string, std::string>{{"a.log", std::string(100, 'y')}, {"b.log", "whole"}}),
      Commit());
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "a.log ended at 100 of 10000 bytes"));
}

// What is no regular file, or is missing, is skipped with its message; the rest is attached.
TEST_F(ReportAttachmentsTest, WhatIsNoFileIsSkipped) {
  ScopedLogCapture log;
  ReportAttachments attachments(
      {dir_.path().Append(L"missing.log"), dir_.path(), Source(L"a.log", "kept")}, report_.get(),
      kMaxAttachmentBytesPerReport);
  attachments.Reserve(&ample_room_);
  attachments.Copy();
  EXPECT_EQ((std::map<std::string, std::string>{{"a.log", "kept"}}), Commit());
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "missing.log couldn't be opened, skipping"));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "is a directory, not a file, skipping"));
}

// The report's bound at its edge: a sparse file of exactly the bound is copied whole and not
// called cut; the attachment after it gets nothing and is.
TEST_F(ReportAttachmentsTest, AFileOfExactlyTheReportBoundIsCopiedWhole) {
  const int64_t bound = static_cast<int64_t>(kMaxAttachmentBytesPerReport);
  ReportAttachments attachments({SparseSource(L"big.log", bound), Source(L"next.log", "n")},
                                report_.get(), kMaxAttachmentBytesPerReport);
  EXPECT_EQ("next.log (0 of 1 bytes)", attachments.CutNote());
  attachments.Reserve(&ample_room_);
  attachments.Copy();
  EXPECT_EQ("next.log (0 of 1 bytes)", attachments.CutNote());
  const UUID uuid = report_->ReportID();
  UUID committed;
  ASSERT_EQ(DatabaseStatus::kOk,
            database_->FinishedWritingCrashReport(std::move(report_), &committed));
  const base::FilePath folder = database_->AttachmentsPath(uuid);
  EXPECT_EQ(bound, base::GetFileSizeOf(folder.Append(L"big.log")).value_or(-1));
  EXPECT_EQ(0, base::GetFileSizeOf(folder.Append(L"next.log")).value_or(-1));
}

// Attachments of the same file name as stored (names that differ in case only, or by
// trailing dots and spaces, are one file's) each get a name of their own, the first keeping
// it, a later one "<stem>-<n><extension>" with the least n that is no file name of the list;
// each holds its own file's bytes.
TEST_F(ReportAttachmentsTest, AttachmentsOfOneNameGetDistinctNames) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::wstring, std::string>> files;  // Folder\name, contents.
    std::map<std::string, std::string> copied;
  } cases[] = {
      {"two of one name",
       {{L"x\\log.txt", "x"}, {L"y\\log.txt", "y"}},
       {{"log.txt", "x"}, {"log-2.txt", "y"}}},
      {"three of one name",
       {{L"x\\log.txt", "x"}, {L"y\\log.txt", "y"}, {L"z\\log.txt", "z"}},
       {{"log.txt", "x"}, {"log-2.txt", "y"}, {"log-3.txt", "z"}}},
      {"a later file named like the first free name keeps its name",
       {{L"x\\log.txt", "x"}, {L"y\\log.txt", "y"}, {L"z\\log-2.txt", "z"}},
       {{"log.txt", "x"}, {"log-3.txt", "y"}, {"log-2.txt", "z"}}},
      {"names that differ in case only",
       {{L"x\\LOG.txt", "x"}, {L"y\\log.txt", "y"}},
       {{"LOG.txt", "x"}, {"log-2.txt", "y"}}},
      {"no extension", {{L"x\\log", "x"}, {L"y\\log", "y"}}, {{"log", "x"}, {"log-2", "y"}}},
      {"a name that starts with its only dot",
       {{L"x\\.log", "x"}, {L"y\\.log", "y"}},
       {{".log", "x"}, {".log-2", "y"}}},
      // The file system stores "trail." and "trail " as "trail".
      {"names with a trailing dot or space",
       {{L"x\\trail", "x"}, {L"y\\trail.", "y"}, {L"z\\trail ", "z"}},
       {{"trail", "x"}, {"trail-2", "y"}, {"trail-3", "z"}}},
      // The report takes [A-Za-z0-9_.-] in a name: any other character is stored as "_".
      {"characters the report refuses in a name",
       {{L"x\\setup (1).log", "x"}, {L"y\\a+b.txt", "y"}, {L"z\\\u00e9.log", "z"}},
       {{"setup__1_.log", "x"}, {"a_b.txt", "y"}, {"_.log", "z"}}},
      {"a refused name made like a later listed one",
       {{L"x\\a+b.txt", "x"}, {L"y\\a_b.txt", "y"}},
       {{"a_b.txt", "x"}, {"a_b-2.txt", "y"}}},
      {"a trailing dot after an extension, and trailing dots and spaces mixed",
       {{L"x\\log.txt.", "x"}, {L"y\\log.txt", "y"}, {L"z\\log.txt. .", "z"}},
       {{"log.txt", "x"}, {"log-2.txt", "y"}, {"log-3.txt", "z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report_));
    testing_support::ScopedTempDir sources;
    std::vector<base::FilePath> paths;
    for (const auto& [name, contents] : c.files) {
      const base::FilePath path = sources.path().Append(name);
      ASSERT_TRUE(base::CreateDirectoryTree(path.DirName()));
      ASSERT_TRUE(base::WriteFileFromView(path, contents));
      paths.push_back(path);
    }
    ScopedLogCapture log;
    ReportAttachments attachments(paths, report_.get(), kMaxAttachmentBytesPerReport);
    attachments.Reserve(&ample_room_);
    attachments.Copy();
    EXPECT_EQ("", attachments.CutNote());
    EXPECT_EQ(c.copied, Commit());
    EXPECT_FALSE(log.Contains(base::LOGGING_ERROR, "couldn't be created"));
    EXPECT_FALSE(log.Contains(base::LOGGING_ERROR, "invalid name"));
  }
}

// A disk of a test's own: its free space is its capacity less what the report's attachments
// took, as a real disk's is.
class SmallDisk {
 public:
  SmallDisk(const base::FilePath& attachments, uint64_t capacity, uint64_t reserve)
      : room_(
            [attachments, capacity]() -> std::optional<uint64_t> {
              const uint64_t used = GetDirectorySize(attachments);
              return used < capacity ? capacity - used : 0;
            },
            [reserve] { return reserve; }) {}
  WriteRoom* room() { return &room_; }

 private:
  VolumeRoom room_;
};

// A disk that fills during the copy: the copy stops where only the commit's reserve is left
// free, the report still commits, and the note says what was copied of each attachment, the
// ones after the full disk too.
TEST_F(ReportAttachmentsTest, AFullDiskCutsTheCopyAboveTheReserveAndSaysSo) {
  constexpr uint64_t kMiB = 1 << 20;
  const uint64_t reserve = kCommitRoomBytes;
  // Room for 1.5 MiB of attachments above the reserve.
  SmallDisk disk(database_->AttachmentsPath(report_->ReportID()), reserve + 3 * kMiB / 2, reserve);
  ReportAttachments attachments({Source(L"a.log", std::string(kMiB, 'a')),
                                 Source(L"b.log", std::string(kMiB, 'b')), Source(L"c.log", "c")},
                                report_.get(), kMaxAttachmentBytesPerReport);
  ASSERT_EQ("", attachments.CutNote());
  ScopedLogCapture log;
  attachments.Reserve(disk.room());
  attachments.Copy();
  EXPECT_EQ("b.log (524288 of 1048576 bytes), c.log (0 of 1 bytes)", attachments.CutNote());
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR,
                           "b.log cut to 524288 of 1048576 bytes, the disk's free space"));
  EXPECT_EQ(
      (std::map<std::string, std::string>{
          {"a.log", std::string(kMiB, 'a')}, {"b.log", std::string(kMiB / 2, 'b')}, {"c.log", ""}}),
      Commit());
}

// The heaviest use at the edge: attachments that take exactly the room above the reserve are
// copied whole and not called cut.
TEST_F(ReportAttachmentsTest, AttachmentsThatFillTheRoomExactlyAreWhole) {
  constexpr uint64_t kMiB = 1 << 20;
  SmallDisk disk(database_->AttachmentsPath(report_->ReportID()), 5 + 3 * kMiB + 7, 5);
  ReportAttachments attachments(
      {Source(L"a.log", std::string(3 * kMiB, 'a')), Source(L"b.log", "1234567")}, report_.get(),
      kMaxAttachmentBytesPerReport);
  attachments.Reserve(disk.room());
  attachments.Copy();
  EXPECT_EQ("", attachments.CutNote());
  EXPECT_EQ((std::map<std::string, std::string>{{"a.log", std::string(3 * kMiB, 'a')},
                                                {"b.log", "1234567"}}),
            Commit());
}

// The attachments leave a share of the dumps' room to every crash the handler knows of or
// keeps a reserve for: the reserve from the start, and each queued crash; the note says what
// was reserved. At the edge, room for exactly the shares and the attachment copies it whole.
TEST_F(ReportAttachmentsTest, AttachmentsLeaveEveryKnownCrashItsShare) {
  constexpr uint64_t kMiB = 1 << 20;
  const uint64_t reserve = kCommitRoomBytes;
  const uint64_t share = kDumpRoomFloorBytes + kCommitRoomBytes;
  struct Case {
    const char* what;
    uint64_t beyond_the_shares;
    const char* note;
    uint64_t copied;
  } cases[] = {
      {"half the attachment's room", 2 * kMiB, "a.log (2097152 of 4194304 bytes)", 2 * kMiB},
      {"exactly the attachment's room", 4 * kMiB, "", 4 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report_));
    SmallDisk disk(database_->AttachmentsPath(report_->ReportID()),
                   reserve + 10 * share + c.beyond_the_shares, reserve);
    DumpRoom dumps(disk.room(), 8);
    dumps.CrashQueued();
    dumps.CrashQueued();
    ReportAttachments attachments({Source(L"a.log", std::string(4 * kMiB, 'a'))}, report_.get(),
                                  kMaxAttachmentBytesPerReport);
    attachments.Reserve(disk.room());
    EXPECT_EQ(c.note, attachments.CutNote());
    attachments.Copy();
    EXPECT_EQ(c.note, attachments.CutNote());
    EXPECT_EQ((std::map<std::string, std::string>{{"a.log", std::string(c.copied, 'a')}}),
              Commit());
  }
}

// A capture's claim, resized to its dump's measure, keeps that room from the attachments;
// once the claim goes, the room is theirs again.
TEST_F(ReportAttachmentsTest, AttachmentsLeaveTheRoomADumpClaimed) {
  constexpr uint64_t kMiB = 1 << 20;
  const uint64_t reserve = kCommitRoomBytes;
  SmallDisk disk(database_->AttachmentsPath(report_->ReportID()),
                 reserve + 8 * (kDumpRoomFloorBytes + kCommitRoomBytes) + 3 * kMiB + kMiB, reserve);
  DumpRoom dumps(disk.room(), 8);
  {
    DumpRoom::Claim claim = dumps.ClaimForCrash();
    claim.Resize(3 * kMiB);
    ReportAttachments attachments({Source(L"a.log", std::string(3 * kMiB, 'a'))}, report_.get(),
                                  kMaxAttachmentBytesPerReport);
    attachments.Reserve(disk.room());
    attachments.Copy();
    EXPECT_EQ("a.log (1048576 of 3145728 bytes)", attachments.CutNote());
  }
  const uint64_t granted = disk.room()->Claim(3 * kMiB);
  EXPECT_EQ(3 * kMiB, granted) << "the claim's room";
  disk.room()->Release(granted);
  EXPECT_EQ((std::map<std::string, std::string>{{"a.log", std::string(kMiB, 'a')}}), Commit());
}

// Dumps that need all the disk has (here the reserve for the crashes to come) keep all of it:
// the attachments get nothing, and the note says so.
TEST_F(ReportAttachmentsTest, DumpsThatNeedMoreThanTheDiskLeaveTheAttachmentsNothing) {
  const uint64_t reserve = kCommitRoomBytes;
  SmallDisk disk(database_->AttachmentsPath(report_->ReportID()),
                 reserve + 8 * (kDumpRoomFloorBytes + kCommitRoomBytes), reserve);
  DumpRoom dumps(disk.room(), 8);
  ReportAttachments attachments({Source(L"a.log", "a")}, report_.get(),
                                kMaxAttachmentBytesPerReport);
  attachments.Reserve(disk.room());
  attachments.Copy();
  EXPECT_EQ("a.log (0 of 1 bytes)", attachments.CutNote());
}

// Reservations of a capture that ends before its copy (its dump could not be written) go back
// to the room.
TEST_F(ReportAttachmentsTest, ReservationsOfACaptureEndedBeforeItsCopyAreGivenBack) {
  constexpr uint64_t kMiB = 1 << 20;
  const uint64_t reserve = kCommitRoomBytes;
  SmallDisk disk(database_->AttachmentsPath(report_->ReportID()), reserve + 4 * kMiB, reserve);
  {
    ReportAttachments attachments({Source(L"a.log", std::string(3 * kMiB, 'a'))}, report_.get(),
                                  kMaxAttachmentBytesPerReport);
    attachments.Reserve(disk.room());
    EXPECT_EQ(kMiB, disk.room()->Claim(4 * kMiB)) << "3 MiB reserved";
    disk.room()->Release(kMiB);
  }
  const uint64_t granted = disk.room()->Claim(4 * kMiB);
  EXPECT_EQ(4 * kMiB, granted);
  disk.room()->Release(granted);
}

}  // namespace
}  // namespace snagwell
