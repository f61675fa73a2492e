// A report's attachments taken from files of a test's own: what each file held when it was
// opened is copied, within the report's bound, and the attachments cut short are named.

#include "crash/handler/report_attachments.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "crash/client/crash_report_database.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

using testing_support::ScopedLogCapture;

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

  // Commits the report; the attachment files it kept, by name.
  std::map<std::string, std::string> Commit() {
    const UUID uuid = report_->ReportID();
    UUID committed;
    EXPECT_EQ(DatabaseStatus::kOk,
              database_->FinishedWritingCrashReport(std::move(report_), &committed));
    std::map<std::string, std::string> found;
    for (const std::string name : {"a.log", "b.log", "c.log", "empty.log", "big.log", "next.log"}) {
      std::string contents;
      if (base::ReadFileToString(
              database_->AttachmentsPath(uuid).Append(std::wstring(name.begin(), name.end())),
              &contents))
        found[name] = contents;
    }
    return found;
  }

  testing_support::ScopedTempDir dir_;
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
  attachments.Copy();
  EXPECT_EQ((std::map<std::string, std::string>{{"a.log", "first line\n"}}), Commit());
}

// A file that shrinks after it was opened ends the copy at its new end, without an error.
TEST_F(ReportAttachmentsTest, AFileCutShorterAfterTheOpenEndsTheCopy) {
  const base::FilePath path = Source(L"a.log", std::string(10000, 'y'));
  ReportAttachments attachments({path}, report_.get(), kMaxAttachmentBytesPerReport);
  {
    base::File writer(path, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_WRITE);
    ASSERT_TRUE(writer.SetLength(100));
  }
  ScopedLogCapture log;
  attachments.Copy();
  EXPECT_EQ((std::map<std::string, std::string>{{"a.log", std::string(100, 'y')}}), Commit());
  EXPECT_TRUE(log.captured().empty());
}

// What is no regular file, or is missing, is skipped with its message; the rest is attached.
TEST_F(ReportAttachmentsTest, WhatIsNoFileIsSkipped) {
  ScopedLogCapture log;
  ReportAttachments attachments(
      {dir_.path().Append(L"missing.log"), dir_.path(), Source(L"a.log", "kept")}, report_.get(),
      kMaxAttachmentBytesPerReport);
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
  attachments.Copy();
  const UUID uuid = report_->ReportID();
  UUID committed;
  ASSERT_EQ(DatabaseStatus::kOk,
            database_->FinishedWritingCrashReport(std::move(report_), &committed));
  const base::FilePath folder = database_->AttachmentsPath(uuid);
  EXPECT_EQ(bound, base::GetFileSizeOf(folder.Append(L"big.log")).value_or(-1));
  EXPECT_EQ(0, base::GetFileSizeOf(folder.Append(L"next.log")).value_or(-1));
}

}  // namespace
}  // namespace snagwell
