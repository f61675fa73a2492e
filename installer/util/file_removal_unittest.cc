// The removal module does only what a proof's kind allows: a directory of which only part is
// setup's is never removed whole, a parent goes only when empty, and a working folder takes
// with it only the "Temp" its run made, once nothing else is left there.

#include "installer/util/file_removal.h"

#include <memory>
#include <optional>
#include <string>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/files/file_util.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/installed_files.h"
#include "testing/recorded_install.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_path_override.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

class FileRemovalTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.IsValid());
    local_ = std::make_unique<testing_support::ScopedPathOverride>(base::LOCAL_APP_DATA_DIR,
                                                                   temp_.path());
    ASSERT_TRUE(local_->ok());
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    SetInstallDetails(std::move(details));
  }
  void TearDown() override { SetInstallDetails(nullptr); }

  base::FilePath PathOf(const wchar_t* relative) const { return temp_.path().Append(relative); }
  static void Write(const base::FilePath& path, const char* text) {
    ASSERT_TRUE(base::CreateDirectoryTree(path.DirName()));
    ASSERT_TRUE(base::WriteFileFromView(path, text));
  }

  testing_support::ScopedTempDir temp_;
  std::unique_ptr<testing_support::ScopedPathOverride> local_;
};

TEST_F(FileRemovalTest, PartialProofsNeverRemoveAWholeTree) {
  const base::FilePath moved = PathOf(L"Data");
  ASSERT_TRUE(testing_support::WriteInstalledVersionFolder(moved, L"1.0.0.0"));
  Write(moved.Append(L"notes.txt"), "the user's");
  const std::optional<OwnedPath> dir = ProveInstallDirectory(moved, false, L"1.0.0.0");
  ASSERT_TRUE(dir && !dir->whole());
  const std::optional<OwnedPath> installer =
      ProveRunningInstallerFolder(*dir, moved.Append(L"1.0.0.0\\Installer\\setup.exe"), L"1.0.0.0");
  ASSERT_TRUE(installer);
  {
    testing_support::ScopedLogCapture log;
    EXPECT_FALSE(RemoveTree(*dir));
    EXPECT_FALSE(RemoveTree(*installer));
    EXPECT_FALSE(RemoveEntry(*installer));  // A folder that holds something stays.
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Refusing to delete the whole of"));
  }
  EXPECT_EQ(RemovalResult::kNotEmpty, RemoveIfEmpty(*dir));
  EXPECT_TRUE(base::PathExists(moved.Append(L"notes.txt")));
  EXPECT_TRUE(base::PathExists(moved.Append(L"1.0.0.0\\Installer\\setup.exe")));

  // What the proof covers goes.
  const std::optional<OwnedPath> version = ProveEntryOf(*dir, moved.Append(L"1.0.0.0"));
  ASSERT_TRUE(version);
  EXPECT_TRUE(RemoveTree(*version));
  EXPECT_FALSE(base::PathExists(moved.Append(L"1.0.0.0")));
  EXPECT_TRUE(base::PathExists(moved.Append(L"notes.txt")));
}

TEST_F(FileRemovalTest, EmptiedParentsGoOnlyWhenEmpty) {
  const base::FilePath own = PathOf(L"Vorelund\\Vorelund\\Application");
  ASSERT_TRUE(base::CreateDirectoryTree(own));
  Write(PathOf(L"Vorelund\\Vorelund\\kept.txt"), "x");
  const std::optional<OwnedPath> dir = ProveInstallDirectory(own, false, L"");
  ASSERT_TRUE(dir && dir->whole());
  const std::optional<OwnedPath> parent = ProveEmptiedParent(*dir);
  ASSERT_TRUE(parent);
  {
    testing_support::ScopedLogCapture log;
    EXPECT_FALSE(RemoveTree(*parent));
    EXPECT_FALSE(RemoveEntry(*parent));
  }
  EXPECT_EQ(RemovalResult::kRemoved, RemoveIfEmpty(*dir));
  EXPECT_EQ(RemovalResult::kNotEmpty, RemoveIfEmpty(*parent));
  EXPECT_TRUE(base::PathExists(PathOf(L"Vorelund\\Vorelund\\kept.txt")));
}

// A run that made the "Temp" beside a moved install: its folder goes, and the "Temp" with it
// only while nothing else came there.
TEST_F(FileRemovalTest, WorkingFolderTakesOnlyAnEmptyTempItMade) {
  const base::FilePath target = PathOf(L"Apps\\Brelto");
  const base::FilePath temp = PathOf(L"Apps\\Temp");
  for (bool others_came : {false, true}) {
    SCOPED_TRACE(others_came);
    const base::FilePath folder = temp.Append(L"setup1_2");
    ASSERT_TRUE(base::CreateDirectoryTree(folder.Append(L"source")));
    ASSERT_TRUE(MarkWorkingFolder(folder, target, /*made_temp=*/true));
    if (others_came) {
      Write(temp.Append(L"OtherApp\\cache.db"), "another program's");
      Write(temp.Append(L"report_draft.txt"), "the user's");
    }
    const std::vector<OwnedPath> found = FindOwnWorkingFolders(target);
    ASSERT_EQ(1u, found.size());
    EXPECT_TRUE(RemoveWorkingFolder(found[0]));
    EXPECT_FALSE(base::PathExists(folder));
    EXPECT_EQ(others_came, base::PathExists(temp));
    EXPECT_EQ(others_came, base::PathExists(temp.Append(L"OtherApp\\cache.db")));
    EXPECT_EQ(others_came, base::PathExists(temp.Append(L"report_draft.txt")));
  }
  // A folder the run did not make is not its working folder.
  EXPECT_FALSE(ProveProductDataFolder(temp));
  {
    testing_support::ScopedLogCapture log;
    EXPECT_FALSE(RemoveWorkingFolder(*ProveEmptiableFolder(temp)));
  }
  EXPECT_TRUE(base::PathExists(temp.Append(L"report_draft.txt")));
}

TEST_F(FileRemovalTest, SetupMovesOnlyOntoAFileTheRunMade) {
  const base::FilePath file = PathOf(L"copy.exe");
  Write(file, "setup");
  const base::FilePath other = PathOf(L"other.txt");
  Write(other, "the user's");
  const std::optional<OwnedPath> from = ProveHandedOverFile(file);
  ASSERT_TRUE(from);
  {
    testing_support::ScopedLogCapture log;
    EXPECT_FALSE(MoveOnto(*from, *ProveHandedOverFile(other)));
  }
  std::string kept;
  ASSERT_TRUE(base::ReadFileToString(other, &kept));
  EXPECT_EQ("the user's", kept);
  const std::optional<OwnedPath> onto = CreateRunTemporaryFile(temp_.path());
  ASSERT_TRUE(onto);
  EXPECT_TRUE(MoveOnto(*from, *onto));
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(onto->path(), &text));
  EXPECT_EQ("setup", text);
  EXPECT_FALSE(base::PathExists(file));
}

// A file standing where the working folder goes is somebody else's: it may be moved aside,
// and nothing removes it.
TEST_F(FileRemovalTest, AFileWhereTheWorkingFolderGoesIsOnlyMovedAside) {
  const base::FilePath target = PathOf(L"Apps\\Brelto");
  const base::FilePath temp = PathOf(L"Apps\\Temp");
  Write(temp, "the user's file");
  Write(PathOf(L"Apps\\Other"), "another file");
  // Only the place of the working folder, and only a plain file there.
  EXPECT_FALSE(ProveFileInWorkingFolderPlace(target, PathOf(L"Apps\\Other")));
  EXPECT_FALSE(ProveFileInWorkingFolderPlace(base::FilePath(), temp));
  const std::optional<OwnedPath> file = ProveFileInWorkingFolderPlace(target, temp);
  ASSERT_TRUE(file);
  {
    testing_support::ScopedLogCapture log;
    EXPECT_FALSE(RemoveEntry(*file));
    EXPECT_FALSE(RemoveTree(*file));
    EXPECT_FALSE(RemoveAtRestart(*file));
    EXPECT_FALSE(RemoveTreeAtRestart(*file));
    EXPECT_EQ(RemovalResult::kFailed, RemoveIfEmpty(*file));
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Refusing to"));
  }
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(temp, &text));
  EXPECT_EQ("the user's file", text);

  const base::FilePath kept = KeepAsideNumbered(*file, L".damaged.", 100);
  EXPECT_EQ(PathOf(L"Apps\\Temp.damaged.0"), kept);
  ASSERT_TRUE(base::ReadFileToString(kept, &text));
  EXPECT_EQ("the user's file", text);
  EXPECT_FALSE(base::PathExists(temp));

  // A folder there is no such file.
  ASSERT_TRUE(base::CreateDirectoryTree(temp));
  EXPECT_FALSE(ProveFileInWorkingFolderPlace(target, temp));
}

}  // namespace
}  // namespace installer
