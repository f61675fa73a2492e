/*
 * Tests RemoveIncompleteDumps against a fresh database in a temporary folder. Files are written
 * straight into its "reports" folder beside one report the database lists, and some are held open
 * by a write handle. The test checks the returned count, which files remain, the log, and that the
 * listed report survives.
 */
#include "crash/handler/incomplete_dumps.h"

#include <windows.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "crash/client/crash_report_database.h"
#include "crash/util/misc/uuid.h"
#include "crash/util/win/scoped_handle.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

// Of the files in "reports", only the unlisted ones that never got their signature and that
// no writer holds open are removed.
TEST(IncompleteDumpsTest, RemovesOnlyUnlistedUnfinishedDumpsNoWriterHolds) {
  testing_support::ScopedTempDir dir;
  std::unique_ptr<CrashReportDatabase> database = CrashReportDatabase::Initialize(dir.path());
  ASSERT_TRUE(database);
  const base::FilePath reports = dir.path().Append(L"reports");

  // A listed report is kept whatever its file holds.
  std::unique_ptr<NewCrashReport> report;
  // The listed report's 10 bytes lack the signature, so only its being listed keeps it.
  ASSERT_EQ(DatabaseStatus::kOk, database->PrepareNewCrashReport(&report));
  ASSERT_TRUE(report->Writer()->Write("\0\0\0\0listed", 10));
  UUID listed;
  ASSERT_EQ(DatabaseStatus::kOk, database->FinishedWritingCrashReport(std::move(report), &listed));

  struct Row {
    const wchar_t* name;
    std::string content;
    bool held_open;  // By a writer, as during a capture.
    bool kept;
  };
  // Only the first three rows are removed: all zeros, empty, and "MDM", which is one byte short of
  // the signature. The others stay for a signature, a writer's handle, a name that is no UUID, or
  // an extension other than .dmp.
  const std::string zeros(64, '\0');
  const Row rows[] = {
      {L"11111111-2222-4333-8444-555555555551.dmp", zeros, false, false},
      {L"11111111-2222-4333-8444-555555555552.dmp", "", false, false},
      {L"11111111-2222-4333-8444-555555555553.dmp", "MDM", false, false},
      {L"11111111-2222-4333-8444-555555555554.dmp", "MDMP" + zeros, false, true},
      {L"11111111-2222-4333-8444-555555555555.dmp", zeros, true, true},
      {L"notes.dmp", zeros, false, true},
      {L"11111111-2222-4333-8444-555555555556.tmp", zeros, false, true},
  };
  std::vector<ScopedFileHANDLE> writers;
  for (const Row& row : rows) {
    const base::FilePath path = reports.Append(row.name);
    ASSERT_TRUE(base::WriteFileFromView(path, row.content));
    if (row.held_open) {
      // Each handle stays in `writers` until the test ends, so the file is still open with write
      // access while RemoveIncompleteDumps runs.
      writers.emplace_back(::CreateFileW(path.value().c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(writers.back().is_valid());
    }
  }

  testing_support::ScopedLogCapture log;
  // Three is the count of rows whose kept is false.
  EXPECT_EQ(3, RemoveIncompleteDumps(database.get(), dir.path()));
  for (const Row& row : rows)
    EXPECT_EQ(row.kept, base::PathExists(reports.Append(row.name))) << reports.Append(row.name);
  EXPECT_TRUE(log.Contains(1, "removed the incomplete dump"));
  EXPECT_TRUE(base::PathExists(reports.Append(listed.ToWString() + L".dmp")));
  CrashReport found;
  EXPECT_EQ(DatabaseStatus::kOk, database->FindReport(listed, &found));
}

TEST(IncompleteDumpsTest, ADatabaseWithoutReportsFolderIsLeftAlone) {
  testing_support::ScopedTempDir dir;
  std::unique_ptr<CrashReportDatabase> database = CrashReportDatabase::Initialize(dir.path());
  ASSERT_TRUE(database);
  testing_support::ScopedLogCapture log;
  // A path without a reports folder yields zero deletions.
  EXPECT_EQ(0, RemoveIncompleteDumps(database.get(), dir.path().Append(L"elsewhere")));
}

}  // namespace
}  // namespace snagwell
