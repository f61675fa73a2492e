/*
 * Tests SelfCleaningTempDir against a real scratch directory. Each case creates paths under it,
 * runs Initialize and Delete or lets the object leave scope, then checks the disk and the list of
 * moves pending reboot. The fixture locks that shared list for the whole test, so other test
 * processes cannot change it between a test's reads and TearDown. TearDown then withdraws whatever
 * a test scheduled under the scratch directory. Pending entries and expected paths both go through
 * GetShortPathOrSame before they are compared, so long and short spellings of one path match.
 */
#include "installer/util/self_cleaning_temp_dir.h"

#include <windows.h>

#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "base/logging.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_pending_renames_lock.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

using testing_support::ScopedLogCapture;

class SelfCleaningTempDirTest : public ::testing::Test {
 protected:
  // Asserting here stops a test that could not get the lock or a scratch directory before it
  // touches the shared list.
  void SetUp() override {
    ASSERT_TRUE(pending_renames_lock_.held());
    ASSERT_TRUE(temp_.IsValid());
  }
  // Whatever a test scheduled for reboot under its scratch directory is taken back.
  void TearDown() override { EXPECT_TRUE(RemoveFromMovesPendingReboot(temp_.path())); }

  // The short forms of the pending deletions under the scratch directory.
  std::vector<std::wstring> PendingUnderTemp() const {
    std::vector<PendingMove> moves;
    ReadPendingMoves(&moves);
    // Converted once so that every pending entry is matched against the same spelling of the
    // scratch path.
    const std::wstring short_temp = GetShortPathOrSame(temp_.path().value());
    std::vector<std::wstring> sources;
    for (const PendingMove& move : moves) {
      if (IsPendingMoveUnderPath(short_temp, move.first))
        sources.push_back(GetShortPathOrSame(move.first.substr(move.first.find(L':') - 1)));
    }
    return sources;
  }
  // True when `path`, in short form, is the source of a pending deletion under the scratch
  // directory.
  bool IsPending(const base::FilePath& path) const {
    const std::wstring short_path = GetShortPathOrSame(path.value());
    for (const std::wstring& source : PendingUnderTemp()) {
      if (source == short_path)
        return true;
    }
    return false;
  }

  // Held for the whole test and its TearDown: the list is shared with other test processes.
  testing_support::ScopedPendingRenamesLock pending_renames_lock_;
  testing_support::ScopedTempDir temp_;
};

// x exists, so nothing is returned. Both a\b\c and a stop at a, because x exists. Under a file,
// the walk stops at x\file because PathExists is true there, so file\g comes back with a warning.
TEST_F(SelfCleaningTempDirTest, TopDirectoryToCreate) {
  const base::FilePath x = temp_.path();
  EXPECT_TRUE(SelfCleaningTempDir::FindTopDirectoryToCreate(x).empty());
  EXPECT_EQ(x.Append(L"a"), SelfCleaningTempDir::FindTopDirectoryToCreate(x.Append(L"a\\b\\c")));
  EXPECT_EQ(x.Append(L"a"), SelfCleaningTempDir::FindTopDirectoryToCreate(x.Append(L"a")));

  ASSERT_TRUE(base::WriteFileFromView(x.Append(L"file"), "x"));
  ScopedLogCapture log;
  EXPECT_EQ(x.Append(L"file\\g"),
            SelfCleaningTempDir::FindTopDirectoryToCreate(x.Append(L"file\\g\\h")));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "A non-directory is at the base of the path"));
}

// The scratch directory already exists, so only Temp and everything written into it are removed,
// and nothing is left for reboot.
TEST_F(SelfCleaningTempDirTest, UnderExistingParentOnlyTheDirectoryGoes) {
  const base::FilePath expected = temp_.path().Append(L"Temp");
  {
    SelfCleaningTempDir dir;
    EXPECT_TRUE(dir.path().empty());
    ASSERT_TRUE(dir.Initialize(temp_.path(), L"Temp"));
    EXPECT_EQ(expected, dir.path());
    ASSERT_TRUE(base::WriteFileFromView(expected.Append(L"payload"), "data"));
    ASSERT_TRUE(base::CreateDirectoryTree(expected.Append(L"nested\\deeper")));
  }
  EXPECT_FALSE(base::PathExists(expected));
  EXPECT_TRUE(base::DirectoryExists(temp_.path()));
  EXPECT_TRUE(PendingUnderTemp().empty());
}

// Initialize creates both a and b, so Delete removes up to a. The file keep shows that the scratch
// directory above it is not touched.
TEST_F(SelfCleaningTempDirTest, CreatedParentsGoUpToTheFirstCreatedOne) {
  const base::FilePath a = temp_.path().Append(L"a");
  SelfCleaningTempDir dir;
  ASSERT_TRUE(dir.Initialize(a.Append(L"b"), L"Temp"));
  EXPECT_TRUE(base::DirectoryExists(a.Append(L"b\\Temp")));
  // Written after Initialize so that the scratch directory holds something that is not Delete's
  // own.
  ASSERT_TRUE(base::WriteFileFromView(temp_.path().Append(L"keep"), "x"));
  EXPECT_TRUE(dir.Delete());
  EXPECT_FALSE(base::PathExists(a));
  EXPECT_TRUE(base::PathExists(temp_.path().Append(L"keep")));
  EXPECT_TRUE(dir.path().empty());
  EXPECT_TRUE(PendingUnderTemp().empty());
}

// Delete before Initialize, a second Initialize and a second Delete each return false and log. The
// first directory stays as it was, and second is never created.
TEST_F(SelfCleaningTempDirTest, MisuseIsReportedAndChangesNothing) {
  SelfCleaningTempDir dir;
  {
    ScopedLogCapture log;
    EXPECT_FALSE(dir.Delete());
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR,
                             "Attempting to Delete an uninitialized SelfCleaningTempDir."));
  }
  ASSERT_TRUE(dir.Initialize(temp_.path(), L"first"));
  {
    ScopedLogCapture log;
    EXPECT_FALSE(dir.Initialize(temp_.path(), L"second"));
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Attempting to re-initialize"));
  }
  EXPECT_EQ(temp_.path().Append(L"first"), dir.path());
  EXPECT_FALSE(base::PathExists(temp_.path().Append(L"second")));
  EXPECT_TRUE(dir.Delete());
  EXPECT_FALSE(dir.Delete());
}

// A file stands where the parent should be, so no directory can be created, Initialize fails and
// path() stays empty.
TEST_F(SelfCleaningTempDirTest, FailedCreationLeavesItUninitialised) {
  ASSERT_TRUE(base::WriteFileFromView(temp_.path().Append(L"file"), "x"));
  SelfCleaningTempDir dir;
  EXPECT_FALSE(dir.Initialize(temp_.path().Append(L"file"), L"Temp"));
  EXPECT_TRUE(dir.path().empty());
}

// Initialize creates a, b and c. A foreign file in b stops b from being removed now, so b and its
// parent a are scheduled for reboot, while the empty c goes at once.
TEST_F(SelfCleaningTempDirTest, ParentFilledByOthersIsScheduledWithEverythingAbove) {
  const base::FilePath a = temp_.path().Append(L"a");
  const base::FilePath b = a.Append(L"b");
  const base::FilePath c = b.Append(L"c");
  SelfCleaningTempDir dir;
  ASSERT_TRUE(dir.Initialize(c, L"Temp"));
  // Written after Initialize, as another process would, so that b is not empty when Delete reaches
  // it.
  ASSERT_TRUE(base::WriteFileFromView(b.Append(L"other"), "x"));
  EXPECT_TRUE(dir.Delete());
  EXPECT_FALSE(base::PathExists(c));
  EXPECT_TRUE(base::PathExists(b.Append(L"other")));
  // b could not go now, so it and a are left to the reboot; c went at once.
  EXPECT_TRUE(IsPending(b));
  EXPECT_TRUE(IsPending(a));
  EXPECT_FALSE(IsPending(c));
}

// The open handle keeps locked.bin from being deleted now. Delete still succeeds by scheduling the
// file, Temp and a for reboot, and it logs the scheduling warning.
TEST_F(SelfCleaningTempDirTest, LockedFileSchedulesTheTreeAndCreatedParents) {
  const base::FilePath a = temp_.path().Append(L"a");
  SelfCleaningTempDir dir;
  ASSERT_TRUE(dir.Initialize(a, L"Temp"));
  const base::FilePath locked = dir.path().Append(L"locked.bin");
  ASSERT_TRUE(base::WriteFileFromView(locked, "busy"));
  // Without FILE_SHARE_DELETE this handle blocks deletion until CloseHandle.
  HANDLE handle = ::CreateFileW(locked.value().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  const base::FilePath temp_dir = dir.path();
  {
    ScopedLogCapture log;
    EXPECT_TRUE(dir.Delete());
    EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "Scheduling for deletion at reboot."));
  }
  ::CloseHandle(handle);
  EXPECT_TRUE(dir.path().empty());
  EXPECT_TRUE(IsPending(locked));
  EXPECT_TRUE(IsPending(temp_dir));
  EXPECT_TRUE(IsPending(a));
}

}  // namespace
}  // namespace installer
