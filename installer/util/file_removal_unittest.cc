// The removal module does only what a proof's kind allows: a directory of which only part is
// setup's is never removed whole, a parent goes only when empty, and a working folder takes
// with it only the "Temp" its run made, once nothing else is left there.

#include "installer/util/file_removal.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/installed_files.h"
#include "testing/recorded_install.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_path_override.h"
#include "testing/scoped_pending_renames_lock.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

class FileRemovalTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pending_renames_lock_.held());
    ASSERT_TRUE(temp_.IsValid());
    local_ = std::make_unique<testing_support::ScopedPathOverride>(base::LOCAL_APP_DATA_DIR,
                                                                   temp_.path());
    ASSERT_TRUE(local_->ok());
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    SetInstallDetails(std::move(details));
  }
  void TearDown() override {
    EXPECT_TRUE(RemoveFromMovesPendingReboot(temp_.path()));
    SetInstallDetails(nullptr);
  }

  base::FilePath PathOf(const wchar_t* relative) const { return temp_.path().Append(relative); }
  static void Write(const base::FilePath& path, const char* text) {
    ASSERT_TRUE(base::CreateDirectoryTree(path.DirName()));
    ASSERT_TRUE(base::WriteFileFromView(path, text));
  }

  // A level a removal made but cannot remove yet is scheduled for the next restart, on the
  // machine-wide list.
  testing_support::ScopedPendingRenamesLock pending_renames_lock_;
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

// Copies write over only what their function names: nothing for a copy to a new file, a
// file the run made for a copy onto; a user's file keeps its content either way.
TEST_F(FileRemovalTest, CopiesWriteOverOnlyAFileTheRunMade) {
  const base::FilePath source = PathOf(L"Local State");
  Write(source, "state");
  const base::FilePath users = PathOf(L"users.txt");
  Write(users, "the user's");
  const std::optional<OwnedPath> made = CreateRunTemporaryFile(temp_.path());
  ASSERT_TRUE(made);
  const std::optional<OwnedPath> handed = ProveHandedOverFile(users);
  ASSERT_TRUE(handed);
  {
    testing_support::ScopedLogCapture log;
    EXPECT_FALSE(CopyOnto(source, *handed));
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Refusing to copy over"));
  }
  EXPECT_FALSE(CopyToNewFile(source, users));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), ::GetLastError());
  EXPECT_FALSE(CopyToNewFile(source, made->path()));
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(users, &text));
  EXPECT_EQ("the user's", text);

  // A read-only source leaves no read-only copy, which the run could not remove.
  ASSERT_TRUE(::SetFileAttributesW(source.value().c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(CopyOnto(source, *made));
  ASSERT_TRUE(::SetFileAttributesW(source.value().c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(::GetFileAttributesW(made->path().value().c_str()) & FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(base::ReadFileToString(made->path(), &text));
  EXPECT_EQ("state", text);
  const base::FilePath fresh = PathOf(L"fresh");
  EXPECT_TRUE(CopyToNewFile(source, fresh));
  ASSERT_TRUE(base::ReadFileToString(fresh, &text));
  EXPECT_EQ("state", text);
  EXPECT_TRUE(base::PathExists(source));
}

// The record rewriter leaves the record whole, old or new: a write that cannot finish keeps
// the old content and no temporary file.
TEST_F(FileRemovalTest, ARecordIsRewrittenWholeOrNotAtAll) {
  const base::FilePath record = PathOf(L"setup_journal");
  const base::FilePath write_dir = PathOf(L"work");
  ASSERT_TRUE(base::CreateDirectoryTree(write_dir));
  const uint8_t kOld[] = {'o', 'l', 'd'};
  const uint8_t kNew[] = {'n', 'e', 'w', '!'};
  ASSERT_TRUE(RewriteRecordFile(record, write_dir, kOld));
  ASSERT_TRUE(RewriteRecordFile(record, write_dir, kNew));
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(record, &text));
  EXPECT_EQ("new!", text);
  EXPECT_TRUE(base::IsDirectoryEmpty(write_dir));
  // A record held open without delete sharing cannot be replaced: it stays as it was.
  {
    base::File held(record, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
    ASSERT_TRUE(held.IsValid());
    EXPECT_FALSE(RewriteRecordFile(record, write_dir, kOld));
  }
  ASSERT_TRUE(base::ReadFileToString(record, &text));
  EXPECT_EQ("new!", text);
  EXPECT_TRUE(base::IsDirectoryEmpty(write_dir));
}

// Whatever already stands under a name that a move aside would take is somebody's: it is
// never replaced; the moved file takes the next free name instead.
TEST_F(FileRemovalTest, MovingAsideNeverReplacesWhatStandsThere) {
  const base::FilePath log = PathOf(L"Data\\setup.log");
  struct Case {
    const char* name;
    std::vector<const wchar_t*> taken_files;
    std::vector<const wchar_t*> taken_folders;
    const wchar_t* expected;
  } const cases[] = {
      {"nothing there", {}, {}, L"Data\\setup.log.tmp"},
      {"a user's file", {L"Data\\setup.log.tmp"}, {}, L"Data\\setup.log.tmp.1"},
      {"a file and a folder",
       {L"Data\\setup.log.tmp"},
       {L"Data\\setup.log.tmp.1"},
       L"Data\\setup.log.tmp.2"},
      {"a gap", {L"Data\\setup.log.tmp", L"Data\\setup.log.tmp.2"}, {}, L"Data\\setup.log.tmp.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::DeletePathRecursively(PathOf(L"Data")));
    Write(log, "the old log");
    for (const wchar_t* taken : c.taken_files)
      Write(PathOf(taken), "the user's");
    for (const wchar_t* taken : c.taken_folders)
      ASSERT_TRUE(base::CreateDirectoryTree(PathOf(taken)));
    const std::optional<OwnedPath> moved = MoveAside(*ProveHandedOverFile(log), L".tmp");
    ASSERT_TRUE(moved);
    EXPECT_EQ(PathOf(c.expected), moved->path());
    std::string text;
    ASSERT_TRUE(base::ReadFileToString(moved->path(), &text));
    EXPECT_EQ("the old log", text);
    EXPECT_FALSE(base::PathExists(log));
    for (const wchar_t* taken : c.taken_files) {
      ASSERT_TRUE(base::ReadFileToString(PathOf(taken), &text));
      EXPECT_EQ("the user's", text);
    }
    for (const wchar_t* taken : c.taken_folders)
      EXPECT_TRUE(base::DirectoryExists(PathOf(taken)));
  }
}

// Names that others took never leave a keeping aside without one: as many are tried as are
// taken, plus one.
TEST_F(FileRemovalTest, KeepingAsideFindsAFreeNamePastEveryTakenOne) {
  const base::FilePath file = PathOf(L"Apps\\Temp");
  for (int n = 0; n < 120; ++n)
    Write(base::FilePath(file.value() + L".damaged." + std::to_wstring(n)), "the user's");
  Write(file, "in the way");
  const base::FilePath kept = KeepAsideNumbered(
      *ProveFileInWorkingFolderPlace(PathOf(L"Apps\\Brelto"), file), L".damaged.");
  EXPECT_EQ(PathOf(L"Apps\\Temp.damaged.120"), kept);
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(PathOf(L"Apps\\Temp.damaged.7"), &text));
  EXPECT_EQ("the user's", text);
}

// An entry moves only into a folder this run made, and never over anything there.
TEST_F(FileRemovalTest, MovesIntoOnlyAFolderTheRunMade) {
  const base::FilePath journal = PathOf(L"Apps\\Temp\\setup_journal");
  Write(journal, "BRJ1");
  const std::optional<OwnedPath> from = ProveHandedOverFile(journal);
  ASSERT_TRUE(from);
  const base::FilePath users = PathOf(L"Apps\\Temp\\notes");
  ASSERT_TRUE(base::CreateDirectoryTree(users));
  {
    testing_support::ScopedLogCapture log;
    EXPECT_FALSE(MoveInto(*from, *ProveEmptiableFolder(users)));
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Refusing to move into"));
  }
  bool exists = false;
  const std::optional<OwnedPath> made = CreateRunDirectory(PathOf(L"Apps\\Temp\\kept"), &exists);
  ASSERT_TRUE(made);
  Write(made->path().Append(L"setup_journal"), "already there");
  EXPECT_FALSE(MoveInto(*from, *made));
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(made->path().Append(L"setup_journal"), &text));
  EXPECT_EQ("already there", text);
  ASSERT_TRUE(base::DeletePath(made->path().Append(L"setup_journal")));
  EXPECT_TRUE(MoveInto(*from, *made));
  ASSERT_TRUE(base::ReadFileToString(made->path().Append(L"setup_journal"), &text));
  EXPECT_EQ("BRJ1", text);
  EXPECT_FALSE(base::PathExists(journal));
}

// Deletion by handle is a removal like any other: only of a file the run made or was handed.
TEST_F(FileRemovalTest, RemovesOnCloseOnlyAFileTheRunMadeOrWasHanded) {
  const base::FilePath users = PathOf(L"Apps\\Temp");
  Write(users, "the user's");
  base::File file(users, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ |
                             base::File::FLAG_CAN_DELETE_ON_CLOSE | base::File::FLAG_SHARE_DELETE);
  ASSERT_TRUE(file.IsValid());
  {
    testing_support::ScopedLogCapture log;
    EXPECT_FALSE(
        RemoveOnClose(*ProveFileInWorkingFolderPlace(PathOf(L"Apps\\Brelto"), users), file));
  }
  file.Close();
  EXPECT_TRUE(base::PathExists(users));

  const std::optional<OwnedPath> made = CreateRunTemporaryFile(temp_.path());
  ASSERT_TRUE(made);
  file = base::File(made->path(), base::File::FLAG_OPEN_EXISTING | base::File::FLAG_WRITE |
                                      base::File::FLAG_CAN_DELETE_ON_CLOSE);
  ASSERT_TRUE(file.IsValid());
  EXPECT_TRUE(RemoveOnClose(*made, file));
  file.Close();
  EXPECT_FALSE(base::PathExists(made->path()));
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

  const base::FilePath kept = KeepAsideNumbered(*file, L".damaged.");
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
