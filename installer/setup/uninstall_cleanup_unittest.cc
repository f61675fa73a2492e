#include "installer/setup/uninstall_cleanup.h"

#include <windows.h>
#include <wctype.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/process/process_iterator.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/installed_files.h"
#include "testing/recorded_install.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_path_override.h"
#include "testing/scoped_pending_renames_lock.h"
#include "testing/scoped_temp_dir.h"
#include "testing/versioned_file.h"

namespace installer {
namespace {

// An install tree Vorelund\Vorelund\Application\1.0.0.0\Installer\setup.exe in a temporary
// directory, and a separate directory that stands in for the temporary directory setup is
// moved to. Deletions scheduled for reboot below the temporary directory are taken back, under
// the lock every test process takes before it changes the machine's pending-rename list.
class UninstallCleanupTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pending_renames_lock_.held());
    ASSERT_TRUE(temp_.IsValid());
    // The install tree is this program's own user-level install directory.
    local_ = std::make_unique<testing_support::ScopedPathOverride>(base::LOCAL_APP_DATA_DIR,
                                                                   temp_.path());
    ASSERT_TRUE(local_->ok());
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    SetInstallDetails(std::move(details));
    target_ = temp_.path().Append(L"Vorelund\\Vorelund\\Application");
    install_dir_ = target_;
    installer_dir_ = target_.Append(L"1.0.0.0\\Installer");
    moved_to_ = temp_.path().Append(L"moved");
    ASSERT_TRUE(base::CreateDirectoryTree(installer_dir_));
    ASSERT_TRUE(base::CreateDirectoryTree(moved_to_));
    ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(target_, L"1.0.0.0"));
    Touch(installer_dir_.Append(L"brelto.7z"));
  }
  void TearDown() override {
    EXPECT_TRUE(RemoveFromMovesPendingReboot(temp_.path()));
    SetInstallDetails(nullptr);
  }

  static void Touch(const base::FilePath& path) {
    ASSERT_TRUE(base::WriteFileFromView(path, "data"));
  }
  base::FilePath setup_exe() const { return installer_dir_.Append(L"setup.exe"); }

  // The proof of the install directory as the uninstall makes it: the level's own, or
  // (`elsewhere`) a directory holding the installed version 1.0.0.0, or none.
  std::optional<OwnedPath> Proof(InstallDirScope scope) const {
    if (scope == InstallDirScope::kNothing)
      return std::nullopt;
    if (scope == InstallDirScope::kWhole)
      return ProveInstallDirectory(install_dir_, /*system_level=*/false, L"1.0.0.0");
    // Elsewhere: not the level's own directory.
    return ProveInstallDirectory(install_dir_, /*system_level=*/true, L"1.0.0.0");
  }

  InstallStatus Run(InstallStatus status, const base::FilePath& setup,
                    InstallDirScope scope = InstallDirScope::kWhole) {
    const std::optional<OwnedPath> proof = Proof(scope);
    if (scope != InstallDirScope::kNothing) {
      EXPECT_TRUE(proof);
      EXPECT_EQ(scope == InstallDirScope::kWhole, proof && proof->whole());
    }
    internal::RemoveInstallerFilesAfterUninstall(target_, setup, moved_to_, proof, L"1.0.0.0",
                                                 &status);
    return status;
  }
  bool Moved() const { return !base::IsDirectoryEmpty(moved_to_); }

  testing_support::ScopedPendingRenamesLock pending_renames_lock_;
  testing_support::ScopedTempDir temp_;
  std::unique_ptr<testing_support::ScopedPathOverride> local_;
  // The target path handed to the clean-up (a test may spoil it), and the install directory
  // proven as the uninstall proves it.
  base::FilePath target_;
  base::FilePath install_dir_;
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
  const base::FilePath sibling =
      temp_.path().Append(L"Vorelund\\Vorelund\\Application2\\setup.exe");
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
  EXPECT_FALSE(base::PathExists(temp_.path().Append(L"Vorelund")));
  EXPECT_TRUE(base::PathExists(temp_.path()));
}

TEST_F(UninstallCleanupTest, ParentsWithOtherContentStay) {
  Touch(temp_.path().Append(L"Vorelund\\other.txt"));
  EXPECT_EQ(UNINSTALL_SUCCESSFUL, Run(UNINSTALL_SUCCESSFUL, setup_exe()));
  EXPECT_FALSE(base::PathExists(temp_.path().Append(L"Vorelund\\Vorelund")));
  EXPECT_TRUE(base::PathExists(temp_.path().Append(L"Vorelund\\other.txt")));
}

// A leftover of the install fails the uninstall before setup moves out: the same setup.exe,
// and beside an install elsewhere the proof it is, stays to finish the uninstall.
TEST_F(UninstallCleanupTest, LeftoverInVersionDirectoryFailsTheUninstallAndSetupStays) {
  Touch(target_.Append(L"1.0.0.0\\leftover.dll"));
  for (InstallDirScope scope : {InstallDirScope::kWhole, InstallDirScope::kSetupLayoutOnly}) {
    testing_support::ScopedLogCapture log;
    EXPECT_EQ(UNINSTALL_FAILED, Run(UNINSTALL_SUCCESSFUL, setup_exe(), scope));
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "of the install; keeping its record"));
    EXPECT_TRUE(base::PathExists(setup_exe()));
    EXPECT_FALSE(Moved());
    EXPECT_FALSE(base::PathExists(installer_dir_.Append(L"brelto.7z")));
    EXPECT_TRUE(base::PathExists(target_.Append(L"1.0.0.0\\leftover.dll")));
  }
}

// Setup moves out only once the rest of its folder went: after a failure it stays in place,
// so that the same setup.exe can be run again to finish the uninstall.
TEST_F(UninstallCleanupTest, InstallerEntryThatCannotBeDeletedFailsAndSetupStays) {
  const base::FilePath locked = installer_dir_.Append(L"brelto.7z");
  Touch(installer_dir_.Append(L"brlstp.exe"));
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
  EXPECT_FALSE(base::PathExists(installer_dir_.Append(L"brlstp.exe")));
  EXPECT_FALSE(Moved());
  EXPECT_TRUE(base::PathExists(setup_exe()));
}

// Of the installer folder only setup's own files go: what a user put there stays, and the
// folders with it; that is no failure (nothing of the install is left).
TEST_F(UninstallCleanupTest, UsersFilesInTheInstallerFolderStay) {
  Touch(installer_dir_.Append(L"tax_2023.pdf"));
  ASSERT_TRUE(base::CreateDirectoryTree(installer_dir_.Append(L"photos")));
  Touch(installer_dir_.Append(L"photos\\beach.jpg"));
  testing_support::ScopedLogCapture log;
  EXPECT_EQ(UNINSTALL_SUCCESSFUL,
            Run(UNINSTALL_SUCCESSFUL, setup_exe(), InstallDirScope::kSetupLayoutOnly));
  EXPECT_TRUE(Moved());
  EXPECT_FALSE(base::PathExists(installer_dir_.Append(L"brelto.7z")));
  EXPECT_TRUE(base::PathExists(installer_dir_.Append(L"tax_2023.pdf")));
  EXPECT_TRUE(base::PathExists(installer_dir_.Append(L"photos\\beach.jpg")));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "it is none of setup's installer files"));
}

// A copy of setup run from any other folder inside the install (a user's downloads, a
// folder merely named like a version) leaves that folder and everything in it alone.
TEST_F(UninstallCleanupTest, SetupCopyInAUsersFolderOfTheInstallTouchesNothing) {
  for (InstallDirScope scope : {InstallDirScope::kWhole, InstallDirScope::kSetupLayoutOnly}) {
    for (const wchar_t* folder :
         {L"Downloads", L"2024.1.15.3\\Installer", L"Downloads\\2024.1.15.3\\Installer"}) {
      const base::FilePath dir = target_.Append(folder);
      ASSERT_TRUE(base::CreateDirectoryTree(dir.Append(L"photos")));
      ASSERT_TRUE(testing_support::WriteProductExecutable(dir.Append(L"setup.exe"), L"1.0.0.0"));
      Touch(dir.Append(L"tax_2023.pdf"));
      Touch(dir.Append(L"photos\\beach.jpg"));
      // Only the level's own directory may hold setup in any installed version's folder.
      const bool own_version =
          scope == InstallDirScope::kWhole && std::wstring(folder) == L"2024.1.15.3\\Installer";
      if (own_version)
        continue;
      EXPECT_EQ(UNINSTALL_SUCCESSFUL, Run(UNINSTALL_SUCCESSFUL, dir.Append(L"setup.exe"), scope))
          << folder;
      EXPECT_TRUE(base::PathExists(dir.Append(L"setup.exe"))) << folder;
      EXPECT_TRUE(base::PathExists(dir.Append(L"tax_2023.pdf"))) << folder;
      EXPECT_TRUE(base::PathExists(dir.Append(L"photos\\beach.jpg"))) << folder;
      EXPECT_FALSE(Moved()) << folder;
      EXPECT_TRUE(base::PathExists(installer_dir_.Append(L"brelto.7z")));
    }
  }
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
  ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(target_, L"1.0.0.0"));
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
  EXPECT_FALSE(base::PathExists(temp_.path().Append(L"Vorelund")));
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

// Only the level's own install directory takes its emptied parents with it; any other
// directory goes alone.
TEST_F(UninstallCleanupTest, DeleteEmptyInstallParentsClimbsOnlyFromTheOwnDirectory) {
  const base::FilePath other = temp_.path().Append(L"Co\\Prod\\App");
  ASSERT_TRUE(base::CreateDirectoryTree(other));
  EXPECT_EQ(DELETE_SUCCEEDED, DeleteEmptyInstallParents(other));
  EXPECT_FALSE(base::PathExists(other));
  EXPECT_TRUE(base::DirectoryExists(other.DirName()));

  ASSERT_TRUE(base::DeletePathRecursively(target_));
  ASSERT_TRUE(base::CreateDirectoryTree(target_));
  EXPECT_EQ(DELETE_SUCCEEDED, DeleteEmptyInstallParents(target_));
  EXPECT_FALSE(base::PathExists(temp_.path().Append(L"Vorelund")));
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
