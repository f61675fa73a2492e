#include "installer/setup/uninstall_cleanup.h"

#include <windows.h>
#include <wctype.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/process/process_iterator.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_pending_renames_lock.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

// An install tree Company\Product\Application\1.0.0.0\Installer\setup.exe in a temporary
// directory, and a separate directory that stands in for the temporary directory setup is
// moved to. Deletions scheduled for reboot below the temporary directory are taken back, under
// the lock every test process takes before it changes the machine's pending-rename list.
class UninstallCleanupTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pending_renames_lock_.held());
    ASSERT_TRUE(temp_.IsValid());
    target_ = temp_.path().Append(L"Company\\Product\\Application");
    installer_dir_ = target_.Append(L"1.0.0.0\\Installer");
    moved_to_ = temp_.path().Append(L"moved");
    ASSERT_TRUE(base::CreateDirectoryTree(installer_dir_.Append(L"sub")));
    ASSERT_TRUE(base::CreateDirectoryTree(moved_to_));
    Touch(setup_exe());
    Touch(installer_dir_.Append(L"setup.7z"));
    Touch(installer_dir_.Append(L"sub\\file.txt"));
  }
  void TearDown() override { EXPECT_TRUE(RemoveFromMovesPendingReboot(temp_.path())); }

  static void Touch(const base::FilePath& path) {
    ASSERT_TRUE(base::WriteFileFromView(path, "data"));
  }
  base::FilePath setup_exe() const { return installer_dir_.Append(L"setup.exe"); }

  InstallStatus Run(InstallStatus status, const base::FilePath& setup,
                    InstallDirScope scope = InstallDirScope::kWhole) {
    internal::RemoveInstallerFilesAfterUninstall(target_, setup, moved_to_, scope, &status);
    return status;
  }
  bool Moved() const { return !base::IsDirectoryEmpty(moved_to_); }

  testing_support::ScopedPendingRenamesLock pending_renames_lock_;
  testing_support::ScopedTempDir temp_;
  base::FilePath target_;
  base::FilePath installer_dir_;
  base::FilePath moved_to_;
};

TEST_F(UninstallCleanupTest, OtherOutcomesTouchNothing) {
  for (InstallStatus status : {UNINSTALL_CANCELLED, BROWSER_NOT_INSTALLED, UNINSTALL_FAILED}) {
    EXPECT_EQ(status, Run(status, setup_exe()));
    EXPECT_TRUE(base::PathExists(setup_exe()));
    EXPECT_FALSE(Moved());
  }
}

TEST_F(UninstallCleanupTest, SetupOutsideTheInstallTreeTouchesNothing) {
  const base::FilePath copy = temp_.path().Append(L"setup.exe");
  Touch(copy);
  const base::FilePath sibling = temp_.path().Append(L"Company\\Product\\Application2\\setup.exe");
  ASSERT_TRUE(base::CreateDirectoryTree(sibling.DirName()));
  Touch(sibling);
  const base::FilePath climbing = target_.Append(L"..\\..\\..\\setup.exe");  // resolves to the copy

  for (const base::FilePath& setup : {copy, sibling, climbing}) {
    EXPECT_EQ(UNINSTALL_SUCCESSFUL, Run(UNINSTALL_SUCCESSFUL, setup)) << setup.value();
    EXPECT_TRUE(base::PathExists(setup)) << setup.value();
    EXPECT_TRUE(base::PathExists(setup_exe()));
    EXPECT_FALSE(Moved());
  }
}

TEST_F(UninstallCleanupTest, TargetWithParentReferenceIsRefused) {
  const base::FilePath saved = target_;
  target_ = target_.Append(L"1.0.0.0\\..");
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Run(UNINSTALL_SUCCESSFUL, setup_exe()));
  EXPECT_TRUE(base::PathExists(setup_exe()));
  target_ = saved;
}

TEST_F(UninstallCleanupTest, EmptyTargetFails) {
  target_ = base::FilePath();
  testing_support::ScopedLogCapture log;
  EXPECT_EQ(UNINSTALL_FAILED, Run(UNINSTALL_SUCCESSFUL, setup_exe()));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "No installation destination path."));
  EXPECT_TRUE(base::PathExists(setup_exe()));
}

TEST_F(UninstallCleanupTest, SuccessRemovesTheTreeUpToTheCompanyDirectory) {
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Run(UNINSTALL_SUCCESSFUL, setup_exe()));
  EXPECT_TRUE(Moved());
  EXPECT_FALSE(base::PathExists(temp_.path().Append(L"Company")));
  EXPECT_TRUE(base::PathExists(temp_.path()));
}

TEST_F(UninstallCleanupTest, ParentsWithOtherContentStay) {
  Touch(temp_.path().Append(L"Company\\other.txt"));
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Run(UNINSTALL_SUCCESSFUL, setup_exe()));
  EXPECT_FALSE(base::PathExists(temp_.path().Append(L"Company\\Product")));
  EXPECT_TRUE(base::PathExists(temp_.path().Append(L"Company\\other.txt")));
}

TEST_F(UninstallCleanupTest, LeftoverInVersionDirectoryFailsTheUninstall) {
  Touch(target_.Append(L"1.0.0.0\\leftover.dll"));
  EXPECT_EQ(UNINSTALL_FAILED, Run(UNINSTALL_SUCCESSFUL, setup_exe()));
  EXPECT_FALSE(base::PathExists(installer_dir_));
  EXPECT_TRUE(base::PathExists(target_.Append(L"1.0.0.0\\leftover.dll")));
}

TEST_F(UninstallCleanupTest, InstallerEntryThatCannotBeDeletedFailsButOthersGo) {
  const base::FilePath locked = installer_dir_.Append(L"locked.dll");
  Touch(locked);
  // Open without delete sharing: the file cannot be deleted while the handle lives.
  HANDLE handle = ::CreateFileW(locked.value().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);

  testing_support::ScopedLogCapture log;
  const InstallStatus status = Run(UNINSTALL_SUCCESSFUL, setup_exe());
  ::CloseHandle(handle);

  EXPECT_EQ(UNINSTALL_FAILED, status);
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Failed to delete path: "));
  EXPECT_TRUE(base::PathExists(locked));
  EXPECT_FALSE(base::PathExists(installer_dir_.Append(L"setup.7z")));
  EXPECT_FALSE(base::PathExists(installer_dir_.Append(L"sub")));
  EXPECT_TRUE(Moved());
}

TEST_F(UninstallCleanupTest, RebootPendingSchedulesInstallDirAndParents) {
  Touch(target_.Append(L"1.0.0.0\\in_use.dll"));
  EXPECT_EQ(UNINSTALL_REQUIRES_REBOOT, Run(UNINSTALL_REQUIRES_REBOOT, setup_exe()));
  EXPECT_FALSE(base::PathExists(installer_dir_));

  std::vector<PendingMove> moves;
  ASSERT_EQ(S_OK, ReadPendingMoves(&moves));
  std::vector<std::wstring> sources;
  for (const PendingMove& move : moves) {
    if (move.second.empty() && move.first.find(L':') != std::wstring::npos)
      sources.push_back(GetShortPathOrSame(move.first.substr(move.first.find(L':') - 1)));
  }
  auto scheduled = [&sources](const base::FilePath& path) {
    return std::find(sources.begin(), sources.end(), GetShortPathOrSame(path.value())) !=
           sources.end();
  };
  EXPECT_TRUE(scheduled(target_));
  EXPECT_TRUE(scheduled(target_.DirName()));
  EXPECT_TRUE(scheduled(target_.DirName().DirName()));
}

// An install moved elsewhere: its emptied directory goes, the folders it lies in stay even
// when empty, and a directory that is no install is never touched.
TEST_F(UninstallCleanupTest, InstallElsewhereNeverClimbsToItsParents) {
  EXPECT_EQ(UNINSTALL_SUCCESSFUL,
            Run(UNINSTALL_SUCCESSFUL, setup_exe(), InstallDirScope::kSetupLayoutOnly));
  EXPECT_TRUE(Moved());
  EXPECT_FALSE(base::PathExists(target_));
  EXPECT_TRUE(base::DirectoryExists(target_.DirName()));

  // A folder with other contents keeps them and is no failure.
  ASSERT_TRUE(base::CreateDirectoryTree(installer_dir_));
  Touch(setup_exe());
  Touch(target_.Append(L"notes.txt"));
  EXPECT_EQ(UNINSTALL_SUCCESSFUL,
            Run(UNINSTALL_SUCCESSFUL, setup_exe(), InstallDirScope::kSetupLayoutOnly));
  EXPECT_FALSE(base::PathExists(target_.Append(L"1.0.0.0")));
  EXPECT_TRUE(base::PathExists(target_.Append(L"notes.txt")));
}

TEST_F(UninstallCleanupTest, NoInstallDirectoryTouchesNothingAndFails) {
  testing_support::ScopedLogCapture log;
  EXPECT_EQ(UNINSTALL_FAILED, Run(UNINSTALL_SUCCESSFUL, setup_exe(), InstallDirScope::kNothing));
  EXPECT_TRUE(base::PathExists(setup_exe()));
  EXPECT_FALSE(Moved());
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "it is no install directory of Brelto"));
}

TEST_F(UninstallCleanupTest, RebootPendingElsewhereSchedulesOnlyTheInstallDirectory) {
  Touch(target_.Append(L"1.0.0.0\\in_use.dll"));
  EXPECT_EQ(UNINSTALL_REQUIRES_REBOOT,
            Run(UNINSTALL_REQUIRES_REBOOT, setup_exe(), InstallDirScope::kSetupLayoutOnly));
  std::vector<PendingMove> moves;
  ASSERT_EQ(S_OK, ReadPendingMoves(&moves));
  const std::wstring parent = GetShortPathOrSame(target_.DirName().value());
  for (const PendingMove& move : moves) {
    if (move.second.empty() && move.first.find(L':') != std::wstring::npos) {
      EXPECT_NE(parent, GetShortPathOrSame(move.first.substr(move.first.find(L':') - 1)));
    }
  }
}

TEST_F(UninstallCleanupTest, FailedMoveOfSetupStillDeletesInstallerFiles) {
  // No temporary directory to move to: the move is only logged.
  moved_to_ = base::FilePath();
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Run(UNINSTALL_SUCCESSFUL, setup_exe()));
  EXPECT_FALSE(base::PathExists(temp_.path().Append(L"Company")));
}

TEST_F(UninstallCleanupTest, DeleteDirIfEmptyAnswers) {
  const base::FilePath empty = temp_.path().Append(L"empty");
  const base::FilePath with_file = temp_.path().Append(L"with_file");
  const base::FilePath with_dir = temp_.path().Append(L"with_dir");
  ASSERT_TRUE(base::CreateDirectoryTree(empty));
  ASSERT_TRUE(base::CreateDirectoryTree(with_dir.Append(L"sub")));
  ASSERT_TRUE(base::CreateDirectoryTree(with_file));
  Touch(with_file.Append(L"f"));

  const struct {
    base::FilePath dir;
    DeleteResult expected;
    bool exists_after;
  } cases[] = {
      {empty, DELETE_SUCCEEDED, false},
      {temp_.path().Append(L"missing"), DELETE_SUCCEEDED, false},
      {with_file, DELETE_NOT_EMPTY, true},
      {with_dir, DELETE_NOT_EMPTY, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, DeleteDirIfEmpty(c.dir)) << c.dir.value();
    EXPECT_EQ(c.exists_after, base::PathExists(c.dir)) << c.dir.value();
  }
}

TEST_F(UninstallCleanupTest, DeleteEmptyInstallParentsStopsAtContent) {
  const base::FilePath install = temp_.path().Append(L"Co\\Prod\\App");
  ASSERT_TRUE(base::CreateDirectoryTree(install));
  Touch(temp_.path().Append(L"Co\\Prod\\keep"));
  EXPECT_EQ(DELETE_SUCCEEDED, DeleteEmptyInstallParents(install));
  EXPECT_FALSE(base::PathExists(install));
  EXPECT_TRUE(base::PathExists(temp_.path().Append(L"Co\\Prod\\keep")));

  ASSERT_TRUE(base::CreateDirectoryTree(install));
  Touch(install.Append(L"busy"));
  EXPECT_EQ(DELETE_SUCCEEDED, DeleteEmptyInstallParents(install));
  EXPECT_TRUE(base::PathExists(install.Append(L"busy")));
}

// The filter judged against this test process, whose image lies in the build's bin dir.
TEST(ProcessesInInstallDirFilterTest, MatchesImagesInsideTheDirectoryIgnoringCase) {
  wchar_t image[MAX_PATH];
  const DWORD size = ::GetModuleFileNameW(nullptr, image, MAX_PATH);
  ASSERT_GT(size, 0u);
  const base::FilePath exe(std::wstring(image, size));
  const std::wstring dir = exe.DirName().value();
  std::wstring upper = dir;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](wchar_t c) { return c < 128 ? static_cast<wchar_t>(::towupper(c)) : c; });

  base::ProcessEntry self = {};
  self.th32ProcessID = ::GetCurrentProcessId();
  base::ProcessEntry gone = {};
  gone.th32ProcessID = 0xFFFFFFF0;

  const struct {
    std::wstring install_dir;
    const base::ProcessEntry* entry;
    bool expected;
  } cases[] = {
      {dir, &self, true},
      {upper, &self, true},
      {dir + L"\\", &self, true},
      {dir.substr(0, dir.size() - 1), &self, false},  // a sibling prefix, not a parent
      {dir + L"\\other", &self, false},
      {L"", &self, false},
      {dir, &gone, false},
  };
  for (const auto& c : cases) {
    const base::FilePath install_dir(c.install_dir);
    const ProcessesInInstallDirFilter filter(install_dir);
    EXPECT_EQ(c.expected, filter.Includes(*c.entry)) << c.install_dir;
  }
}

}  // namespace
}  // namespace installer
