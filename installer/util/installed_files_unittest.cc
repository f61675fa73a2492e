// What is setup's own on disk: proven by an executable naming the product's maker, or by the
// record a run wrote into its working folder; never by a name alone.

#include "installer/util/installed_files.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "testing/directory_link.h"
#include "testing/file_write_time.h"
#include "testing/recorded_install.h"
#include "testing/scoped_path_override.h"
#include "testing/scoped_temp_dir.h"
#include "testing/versioned_file.h"

namespace installer {
namespace {

class InstalledFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.IsValid());
    // This program's own install directories lie in the test's folder.
    local_ = std::make_unique<testing_support::ScopedPathOverride>(base::LOCAL_APP_DATA_DIR,
                                                                   temp_.path());
    ASSERT_TRUE(local_->ok());
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    SetInstallDetails(std::move(details));
  }
  void TearDown() override { SetInstallDetails(nullptr); }

  base::FilePath PathOf(const wchar_t* relative) const { return temp_.path().Append(relative); }

  testing_support::ScopedTempDir temp_;
  std::unique_ptr<testing_support::ScopedPathOverride> local_;
};

// A PE whose version resource holds exactly `strings`.
bool WritePe(const base::FilePath& path, testing_support::VersionResourceBuilder::Strings strings) {
  testing_support::VersionResourceBuilder builder;
  builder.SetTranslation(0x0409, 0x04B0);
  builder.AddStringTable(0x0409, 0x04B0, std::move(strings));
  return testing_support::CopyUnversionedPe(path) &&
         testing_support::WriteVersionResource(path, builder.Build());
}

TEST_F(InstalledFilesTest, OnlyAnExecutableNamingTheMakerIsTheProducts) {
  ASSERT_TRUE(base::WriteFileFromView(PathOf(L"text.exe"), "MZ a text file called an exe"));
  ASSERT_TRUE(testing_support::CopyUnversionedPe(PathOf(L"unversioned.exe")));
  ASSERT_TRUE(WritePe(PathOf(L"other.exe"),
                      {{L"CompanyName", L"Someone Else"}, {L"FileVersion", L"1.2.3.4"}}));
  ASSERT_TRUE(WritePe(PathOf(L"product_name_only.exe"), {{L"ProductName", L"Vorelund"}}));
  ASSERT_TRUE(testing_support::WriteProductExecutable(PathOf(L"own.exe"), L"1.2.3.4"));
  ASSERT_TRUE(base::CreateDirectoryTree(PathOf(L"folder.exe")));
  const struct {
    const wchar_t* name;
    bool own;
  } kCases[] = {
      {L"text.exe", false},    {L"unversioned.exe", false},
      {L"other.exe", false},   {L"product_name_only.exe", false},
      {L"own.exe", true},      {L"folder.exe", false},
      {L"missing.exe", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.own, IsProductExecutable(PathOf(c.name))) << c.name;
  EXPECT_FALSE(IsProductExecutable(base::FilePath()));
}

// The stale-record look-alike: a user's folder holding a text file called "vorelund.exe"
// and a version-named folder with a text "Installer\setup.exe".
TEST_F(InstalledFilesTest, LookAlikeInstallIsNotOne) {
  const base::FilePath photos = PathOf(L"Photos");
  ASSERT_TRUE(base::CreateDirectoryTree(photos.Append(L"1.2.3.4\\Installer")));
  ASSERT_TRUE(base::WriteFileFromView(photos.Append(L"vorelund.exe"), "my notes"));
  ASSERT_TRUE(base::WriteFileFromView(photos.Append(L"1.2.3.4\\Installer\\setup.exe"), "setup"));
  EXPECT_FALSE(HoldsBrowserInstall(photos, L""));
  EXPECT_FALSE(HoldsBrowserInstall(photos, L"1.2.3.4"));
  EXPECT_FALSE(IsInstalledVersionDirectory(photos.Append(L"1.2.3.4")));

  // setup's own copy proves the version folder; the product's browser proves the directory.
  ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(photos, L"1.2.3.4"));
  EXPECT_TRUE(IsInstalledVersionDirectory(photos.Append(L"1.2.3.4")));
  EXPECT_TRUE(HoldsBrowserInstall(photos, L"1.2.3.4"));
  EXPECT_FALSE(HoldsBrowserInstall(photos, L""));
  EXPECT_FALSE(HoldsBrowserInstall(photos, L"..\\Photos\\1.2.3.4"));
  ASSERT_TRUE(testing_support::WriteProductExecutable(photos.Append(L"vorelund.exe"), L"1.2.3.4"));
  EXPECT_TRUE(HoldsBrowserInstall(photos, L""));
}

// A version-named link to a real version folder leads outside the install: never setup's.
TEST_F(InstalledFilesTest, LinkedVersionFolderIsNotOne) {
  const base::FilePath install = PathOf(L"Application");
  ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(PathOf(L"elsewhere"), L"1.0.0.0"));
  ASSERT_TRUE(base::CreateDirectoryTree(install));
  if (!testing_support::MakeDirectoryLink(install, L"1.0.0.0", L"../elsewhere/1.0.0.0"))
    GTEST_SKIP() << "directory links cannot be created here";
  ASSERT_TRUE(base::PathExists(install.Append(L"1.0.0.0\\Installer\\setup.exe")));
  EXPECT_FALSE(IsInstalledVersionDirectory(install.Append(L"1.0.0.0")));
  EXPECT_FALSE(HoldsBrowserInstall(install, L"1.0.0.0"));
  EXPECT_TRUE(IsInstalledVersionDirectory(PathOf(L"elsewhere\\1.0.0.0")));
}

TEST_F(InstalledFilesTest, WorkingFolderIsKnownByItsRunsRecord) {
  const base::FilePath target = PathOf(L"Apps\\Brelto");
  const base::FilePath folder = PathOf(L"Apps\\Temp\\setup1");
  ASSERT_TRUE(base::CreateDirectoryTree(folder));
  EXPECT_FALSE(IsWorkingFolderOf(folder, target));
  ASSERT_TRUE(MarkWorkingFolder(folder, target, false));
  EXPECT_TRUE(IsWorkingFolderOf(folder, target));
  // Paths compare as the file system compares them.
  EXPECT_TRUE(IsWorkingFolderOf(PathOf(L"APPS\\temp\\SETUP1"), PathOf(L"apps\\brelto")));
  // Another install's run, or the record copied into another folder, proves nothing.
  EXPECT_FALSE(IsWorkingFolderOf(folder, PathOf(L"Apps\\Other")));
  const base::FilePath copy = PathOf(L"Apps\\Temp\\photos");
  ASSERT_TRUE(base::CreateDirectoryTree(copy));
  ASSERT_TRUE(base::CopyFileToPath(folder.Append(L"setup_working_folder"),
                                   copy.Append(L"setup_working_folder")));
  EXPECT_FALSE(IsWorkingFolderOf(copy, target));
  // A record that is a folder, or one too long to be a record, is none.
  const base::FilePath odd = PathOf(L"Apps\\Temp\\odd");
  ASSERT_TRUE(base::CreateDirectoryTree(odd.Append(L"setup_working_folder")));
  EXPECT_FALSE(IsWorkingFolderOf(odd, target));
  const base::FilePath long_record = PathOf(L"Apps\\Temp\\long");
  ASSERT_TRUE(base::CreateDirectoryTree(long_record));
  ASSERT_TRUE(MarkWorkingFolder(long_record, target, false));
  std::string record;
  ASSERT_TRUE(base::ReadFileToString(long_record.Append(L"setup_working_folder"), &record));
  ASSERT_TRUE(base::WriteFileFromView(long_record.Append(L"setup_working_folder"),
                                      record + std::string(5000, '\n')));
  EXPECT_FALSE(IsWorkingFolderOf(long_record, target));
}

std::vector<base::FilePath> Paths(const std::vector<OwnedPath>& owned) {
  std::vector<base::FilePath> paths;
  for (const OwnedPath& path : owned)
    paths.push_back(path.path());
  return paths;
}

TEST_F(InstalledFilesTest, OwnWorkingFoldersAreOnlyTheMarkedOnes) {
  const base::FilePath target = PathOf(L"Apps\\Brelto");
  const base::FilePath temp = PathOf(L"Apps\\Temp");
  EXPECT_TRUE(FindOwnWorkingFolders(target).empty());  // No "Temp" at all.

  // A "Temp" of the user's: only the folders runs marked in it are setup's.
  ASSERT_TRUE(base::CreateDirectoryTree(temp.Append(L"setup_mine")));
  ASSERT_TRUE(base::CreateDirectoryTree(temp.Append(L"setup_users")));
  ASSERT_TRUE(base::WriteFileFromView(temp.Append(L"notes.txt"), "the user's"));
  ASSERT_TRUE(MarkWorkingFolder(temp.Append(L"setup_mine"), target, false));
  EXPECT_FALSE(IsOwnTempFolder(target));
  std::vector<OwnedPath> found = FindOwnWorkingFolders(target);
  EXPECT_EQ(std::vector<base::FilePath>{temp.Append(L"setup_mine")}, Paths(found));
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(OwnedPath::Kind::kWorkingFolder, found[0].kind());
  EXPECT_TRUE(found[0].made_from().empty());

  // A run that made the "Temp" says so: the "Temp" may go with its folder once empty.
  ASSERT_TRUE(MarkWorkingFolder(temp.Append(L"setup_mine"), target, true));
  found = FindOwnWorkingFolders(target);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(temp, found[0].made_from());

  // A record naming the "Temp" itself covers nothing of what others put there later: such
  // a "Temp" is never setup's whole.
  ASSERT_TRUE(MarkWorkingFolder(temp, target, false));
  EXPECT_FALSE(IsOwnTempFolder(target));
  EXPECT_EQ(std::vector<base::FilePath>{temp.Append(L"setup_mine")},
            Paths(FindOwnWorkingFolders(target)));
  // Beside this program's own install directory "Temp" is setup's without a record.
  const base::FilePath own = PathOf(L"Vorelund\\Vorelund\\Application");
  ASSERT_TRUE(base::CreateDirectoryTree(own.DirName().Append(L"Temp")));
  EXPECT_TRUE(IsOwnTempFolder(own));
  found = FindOwnWorkingFolders(own);
  EXPECT_EQ(std::vector<base::FilePath>{own.DirName().Append(L"Temp")}, Paths(found));
  ASSERT_EQ(1u, found.size());
  EXPECT_TRUE(found[0].whole());

  // Another install's run marked nothing here.
  const base::FilePath other = PathOf(L"Apps\\Other");
  EXPECT_FALSE(IsOwnTempFolder(other));
  EXPECT_TRUE(FindOwnWorkingFolders(other).empty());
}

// The running setup's folder is setup's to empty only when it is an installed version's
// "Installer" folder of the install: a copy of setup anywhere else in it, a user's folder
// named like a version included, proves nothing of its folder.
TEST_F(InstalledFilesTest, RunningInstallerFolderIsOnlyAnInstalledVersionsOwn) {
  const base::FilePath own = PathOf(L"Vorelund\\Vorelund\\Application");
  const base::FilePath moved = PathOf(L"Data");
  for (const base::FilePath& dir : {own, moved})
    ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(dir, L"1.0.0.0"));
  auto copy_setup = [](const base::FilePath& folder) {
    return base::CreateDirectoryTree(folder) &&
           testing_support::WriteProductExecutable(folder.Append(L"setup.exe"), L"2024.1.15.3");
  };
  for (const wchar_t* folder : {L"Downloads", L"2024.1.15.3\\Installer",
                                L"Downloads\\2024.1.15.3\\Installer", L"1.0.0.0\\Other"}) {
    ASSERT_TRUE(copy_setup(own.Append(folder)));
    ASSERT_TRUE(copy_setup(moved.Append(folder)));
  }
  const std::optional<OwnedPath> own_dir = ProveInstallDirectory(own, false, L"1.0.0.0");
  const std::optional<OwnedPath> moved_dir = ProveInstallDirectory(moved, false, L"1.0.0.0");
  ASSERT_TRUE(own_dir && own_dir->whole());
  ASSERT_TRUE(moved_dir && !moved_dir->whole());

  const struct {
    const OwnedPath& dir;
    const wchar_t* setup;
    bool proven;
  } cases[] = {
      {*own_dir, L"1.0.0.0\\Installer\\setup.exe", true},
      {*moved_dir, L"1.0.0.0\\Installer\\setup.exe", true},
      // Any installed version of the level's own directory; elsewhere only the installed one.
      {*own_dir, L"2024.1.15.3\\Installer\\setup.exe", true},
      {*moved_dir, L"2024.1.15.3\\Installer\\setup.exe", false},
      {*own_dir, L"Downloads\\setup.exe", false},
      {*moved_dir, L"Downloads\\setup.exe", false},
      {*own_dir, L"Downloads\\2024.1.15.3\\Installer\\setup.exe", false},
      {*moved_dir, L"Downloads\\2024.1.15.3\\Installer\\setup.exe", false},
      {*moved_dir, L"1.0.0.0\\Other\\setup.exe", false},
  };
  for (const auto& c : cases) {
    const base::FilePath setup = c.dir.path().Append(c.setup);
    const std::optional<OwnedPath> folder = ProveRunningInstallerFolder(c.dir, setup, L"1.0.0.0");
    EXPECT_EQ(c.proven, folder.has_value()) << setup.value();
    if (folder) {
      EXPECT_EQ(setup.DirName(), folder->path());
      EXPECT_FALSE(folder->whole());
    }
  }

  // Of an installer folder only setup's own files are setup's.
  const base::FilePath installer = moved.Append(L"1.0.0.0\\Installer");
  const std::optional<OwnedPath> folder =
      ProveRunningInstallerFolder(*moved_dir, installer.Append(L"setup.exe"), L"1.0.0.0");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(base::WriteFileFromView(installer.Append(L"brelto.7z"), "7z"));
  ASSERT_TRUE(base::WriteFileFromView(installer.Append(L"tax_2023.pdf"), "mine"));
  ASSERT_TRUE(base::CreateDirectoryTree(installer.Append(L"photos")));
  ASSERT_TRUE(base::WriteFileFromView(installer.Append(L"vorelund.exe"), "text, no product"));
  EXPECT_TRUE(ProveInstallerFolderEntry(*folder, installer.Append(L"setup.exe")));
  EXPECT_TRUE(ProveInstallerFolderEntry(*folder, installer.Append(L"brelto.7z")));
  EXPECT_FALSE(ProveInstallerFolderEntry(*folder, installer.Append(L"tax_2023.pdf")));
  EXPECT_FALSE(ProveInstallerFolderEntry(*folder, installer.Append(L"photos")));
  EXPECT_FALSE(ProveInstallerFolderEntry(*folder, installer.Append(L"vorelund.exe")));
  EXPECT_FALSE(ProveInstallerFolderEntry(*moved_dir, installer.Append(L"setup.exe")));
}

// Below an install elsewhere only setup's layout is its own; below the level's own directory
// and below a version folder, everything.
TEST_F(InstalledFilesTest, EntriesOfAnInstallDirectoryFollowItsProof) {
  const base::FilePath own = PathOf(L"Vorelund\\Vorelund\\Application");
  const base::FilePath moved = PathOf(L"Data");
  for (const base::FilePath& dir : {own, moved})
    ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(dir, L"1.0.0.0"));
  const std::optional<OwnedPath> own_dir = ProveInstallDirectory(own, false, L"1.0.0.0");
  const std::optional<OwnedPath> moved_dir = ProveInstallDirectory(moved, false, L"1.0.0.0");
  ASSERT_TRUE(own_dir && moved_dir);
  EXPECT_FALSE(ProveInstallDirectory(moved, false, L"9.9.9.9"));
  EXPECT_FALSE(ProveInstallDirectory(PathOf(L"Data\\..\\Data"), false, L"1.0.0.0"));
  EXPECT_FALSE(ProveInstallDirectory(base::FilePath(L"C:\\"), false, L"1.0.0.0"));

  const struct {
    const wchar_t* entry;
    bool in_own;
    bool in_moved;
  } cases[] = {
      {L"vorelund.exe", true, true},
      {L"old_brelto_3.exe", true, true},
      {L"1.0.0.0\\brelto.dll", true, true},
      {L"notes.txt", true, false},
      {L"Downloads\\tax_2023.pdf", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.in_own, ProveEntryOf(*own_dir, own.Append(c.entry)).has_value()) << c.entry;
    EXPECT_EQ(c.in_moved, ProveEntryOf(*moved_dir, moved.Append(c.entry)).has_value()) << c.entry;
  }
  ASSERT_TRUE(base::CreateDirectoryTree(moved.Append(L"SetupMetrics")));
  EXPECT_TRUE(ProveEntryOf(*moved_dir, moved.Append(L"SetupMetrics")));
  // Never the directory itself, nor anything outside it.
  EXPECT_FALSE(ProveEntryOf(*own_dir, own));
  EXPECT_FALSE(ProveEntryOf(*own_dir, PathOf(L"elsewhere.txt")));
  EXPECT_FALSE(ProveEntryOf(*own_dir, own.Append(L"..\\x")));
  // Only the level's own directory and product data have parents that may go once empty.
  EXPECT_TRUE(ProveEmptiedParent(*own_dir));
  EXPECT_FALSE(ProveEmptiedParent(*moved_dir));
}

// A folder kept aside after a damaged journal is setup's only by the record the keeping run
// wrote into it, naming that folder and the target: a folder merely named "Temp.damaged.<n>",
// the record of another install, or a record carried into a renamed folder prove nothing.
TEST_F(InstalledFilesTest, KeptAsideFoldersAreKnownByTheirRecord) {
  const base::FilePath target = PathOf(L"Apps\\Brelto");
  EXPECT_TRUE(FindOwnKeptAsideFolders(target).empty());  // Nothing beside it at all.
  const base::FilePath older = PathOf(L"Apps\\Temp.damaged.2");
  const base::FilePath newer = PathOf(L"Apps\\Temp.damaged.0");
  const base::FilePath users = PathOf(L"Apps\\Temp.damaged.3");
  const base::FilePath others = PathOf(L"Apps\\Temp.damaged.4");
  const base::FilePath renamed = PathOf(L"Apps\\Temp.damaged.5");
  for (const base::FilePath& folder : {older, newer, users, others, renamed})
    ASSERT_TRUE(base::CreateDirectoryTree(folder));
  ASSERT_TRUE(base::WriteFileFromView(users.Append(L"notes.txt"), "the user's"));
  ASSERT_TRUE(MarkKeptAsideFolder(older, target));
  ASSERT_TRUE(MarkKeptAsideFolder(newer, target));
  // The records' times order the folders, whatever their numbers.
  ASSERT_TRUE(testing_support::SetWriteTimeHoursAfter2020(older.Append(L"setup_kept_aside"), 1));
  ASSERT_TRUE(testing_support::SetWriteTimeHoursAfter2020(newer.Append(L"setup_kept_aside"), 2));
  ASSERT_TRUE(MarkKeptAsideFolder(others, PathOf(L"Apps\\Other")));
  ASSERT_TRUE(
      base::CopyFileToPath(older.Append(L"setup_kept_aside"), renamed.Append(L"setup_kept_aside")));
  // A working folder's record is not a kept-aside folder's.
  ASSERT_TRUE(MarkWorkingFolder(users, target, /*made_temp=*/false));
  // Neither is a file of the name, or a kept-aside record under another name.
  ASSERT_TRUE(base::WriteFileFromView(PathOf(L"Apps\\Temp.damaged.6"), "a file"));
  const base::FilePath other_name = PathOf(L"Apps\\Kept");
  ASSERT_TRUE(base::CreateDirectoryTree(other_name));
  ASSERT_TRUE(MarkKeptAsideFolder(other_name, target));

  EXPECT_EQ((std::vector<base::FilePath>{older, newer}), FindOwnKeptAsideFolders(target));
  EXPECT_EQ(std::vector<base::FilePath>{others}, FindOwnKeptAsideFolders(PathOf(L"Apps\\Other")));
  // A record only goes into a plain folder.
  EXPECT_FALSE(MarkKeptAsideFolder(PathOf(L"Apps\\missing"), target));
}

// In a "Temp" that is not wholly setup's, a damaged journal is kept aside in a folder made new
// for it there, never one that exists; it counts among the target's kept-aside folders once
// marked, in the order of the records.
TEST_F(InstalledFilesTest, KeptAsideJournalFoldersAreMadeNewAndKnownByTheirRecord) {
  const base::FilePath target = PathOf(L"Apps\\Brelto");
  EXPECT_FALSE(CreateKeptAsideJournalFolder(target));  // No "Temp" to make it in.
  const base::FilePath temp = PathOf(L"Apps\\Temp");
  ASSERT_TRUE(base::CreateDirectoryTree(temp));
  ASSERT_TRUE(base::WriteFileFromView(temp.Append(L"setup_journal.damaged.0"), "a file"));
  ASSERT_TRUE(base::CreateDirectoryTree(temp.Append(L"setup_journal.damaged.1")));
  const base::FilePath beside = PathOf(L"Apps\\Temp.damaged.0");
  ASSERT_TRUE(base::CreateDirectoryTree(beside));
  ASSERT_TRUE(MarkKeptAsideFolder(beside, target));
  ASSERT_TRUE(testing_support::SetWriteTimeHoursAfter2020(beside.Append(L"setup_kept_aside"), 5));

  const std::optional<OwnedPath> made = CreateKeptAsideJournalFolder(target);
  ASSERT_TRUE(made);
  EXPECT_EQ(temp.Append(L"setup_journal.damaged.2"), made->path());
  EXPECT_TRUE(base::IsDirectoryEmpty(made->path()));
  // Unmarked, it is nobody's kept-aside folder yet.
  EXPECT_EQ(std::vector<base::FilePath>{beside}, FindOwnKeptAsideFolders(target));
  ASSERT_TRUE(MarkKeptAsideFolder(made->path(), target));
  ASSERT_TRUE(
      testing_support::SetWriteTimeHoursAfter2020(made->path().Append(L"setup_kept_aside"), 1));
  EXPECT_EQ((std::vector<base::FilePath>{made->path(), beside}), FindOwnKeptAsideFolders(target));
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(temp.Append(L"setup_journal.damaged.0"), &text));
  EXPECT_EQ("a file", text);
  EXPECT_TRUE(base::IsDirectoryEmpty(temp.Append(L"setup_journal.damaged.1")));
}

}  // namespace
}  // namespace installer
