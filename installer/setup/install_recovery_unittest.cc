// Recovery at the start of a setup run: an interrupted list's journal is undone and the
// temporary folder the ended run left goes; a damaged journal is kept aside with it.

#include "installer/setup/install_recovery.h"

#include <windows.h>

#include <cwchar>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/command_line.h"
#include "base/files/file_util.h"
#include "installer/setup/setup_install_details.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/installed_files.h"
#include "installer/util/self_cleaning_temp_dir.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_journal.h"
#include "installer/util/work_item_list.h"
#include "testing/file_tree_snapshot.h"
#include "testing/file_write_time.h"
#include "testing/host_fifos_and_links.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_path_override.h"
#include "testing/scoped_pending_renames_lock.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

using testing_support::TreeSnapshot;
using testing_support::WriteTreeFile;

std::string ReadText(const base::FilePath& path) {
  std::string text;
  return base::ReadFileToString(path, &text) ? text : std::string("<unreadable>");
}

// A snapshot of a kept-aside folder without the record the keeping run adds.
std::map<std::wstring, std::string> WithoutKeptAsideRecord(
    std::map<std::wstring, std::string> snapshot) {
  EXPECT_EQ(1u, snapshot.erase(L"setup_kept_aside"));
  return snapshot;
}

class InstallRecoveryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pending_renames_lock_.held());
    ASSERT_TRUE(root_.IsValid());
    // The target is the user-level install directory of this program.
    local_ = std::make_unique<testing_support::ScopedPathOverride>(base::LOCAL_APP_DATA_DIR,
                                                                   root_.path());
    ASSERT_TRUE(local_->ok());
    // Which directories are the program's own depends on its install mode, as in setup.
    const base::CommandLine command_line(base::FilePath(L"setup.exe"));
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(command_line);
    ConfigureInstallDetailsForSetup(command_line, prefs);
    target_ = root_.path().Append(L"Vorelund").Append(L"Vorelund").Append(L"Application");
    temp_ = GetInstallTempPath(target_);
    ASSERT_TRUE(WriteTreeFile(target_.Append(L"vorelund.exe"), "MZ old"));
    ASSERT_TRUE(WriteTreeFile(temp_.Append(L"source").Append(L"vorelund.exe"), "MZ new"));
  }

  void TearDown() override {
    EXPECT_TRUE(RemoveFromMovesPendingReboot(root_.path()));
    SetInstallDetails(nullptr);
  }

  // The working folders made here schedule what they cannot delete for the next restart, on
  // the machine-wide list.
  testing_support::ScopedPendingRenamesLock pending_renames_lock_;
  testing_support::ScopedTempDir root_;
  std::unique_ptr<testing_support::ScopedPathOverride> local_;
  base::FilePath target_;
  base::FilePath temp_;
};

TEST_F(InstallRecoveryTest, PathsLieBesideTheTarget) {
  EXPECT_EQ(target_.DirName().Append(L"Temp"), temp_);
  EXPECT_EQ(temp_.Append(L"setup_journal"), GetInstallJournalPath(target_));
  EXPECT_EQ(target_.DirName(), GetInstallJournalScope(target_));
}

TEST_F(InstallRecoveryTest, InterruptedListIsUndoneAndItsLeftoversGo) {
  const auto before = TreeSnapshot(target_);
  {
    std::unique_ptr<WorkItemJournal> journal = WorkItemJournal::Create(
        GetInstallJournalPath(target_), GetInstallJournalScope(target_), temp_);
    ASSERT_TRUE(journal);
    WorkItemJournal::ScopedCurrent current(journal.get());
    // Ended after the swap: the list (and its backups) are left as a killed process leaves
    // them.
    WorkItemList* list = WorkItem::CreateWorkItemList().release();
    list->AddMoveTreeWorkItem(temp_.Append(L"source").Append(L"vorelund.exe"),
                              target_.Append(L"vorelund.exe"), temp_,
                              MoveTreeOptions{.lenient_deletion = true});
    ASSERT_TRUE(list->Do());
    ASSERT_NE(before, TreeSnapshot(target_));
  }
  EXPECT_EQ(InstallRecovery::kRolledBack, RecoverInterruptedInstall(target_));
  EXPECT_EQ(before, TreeSnapshot(target_));
  EXPECT_FALSE(base::PathExists(temp_));
}

TEST_F(InstallRecoveryTest, WithoutJournalOnlyTheLeftoverFolderGoes) {
  const auto before = TreeSnapshot(target_);
  EXPECT_EQ(InstallRecovery::kNothingInterrupted, RecoverInterruptedInstall(target_));
  EXPECT_EQ(before, TreeSnapshot(target_));
  EXPECT_FALSE(base::PathExists(temp_));
  // Nothing at all to do is fine too.
  EXPECT_EQ(InstallRecovery::kNothingInterrupted, RecoverInterruptedInstall(target_));
}

// A journal that cannot be read back is kept aside whole with the backups beside it, and
// never stops the run: left in place it would refuse every later update and the uninstall.
TEST_F(InstallRecoveryTest, DamagedJournalIsKeptAsideWithItsFolder) {
  ASSERT_TRUE(WriteTreeFile(GetInstallJournalPath(target_), "BRJ1 cut short"));
  const auto install = TreeSnapshot(target_);
  const auto temp = TreeSnapshot(temp_);
  EXPECT_EQ(InstallRecovery::kKeptAside, RecoverInterruptedInstall(target_));
  EXPECT_EQ(install, TreeSnapshot(target_));
  EXPECT_FALSE(base::PathExists(temp_));
  const base::FilePath kept = target_.DirName().Append(L"Temp.damaged.0");
  EXPECT_EQ(temp, WithoutKeptAsideRecord(TreeSnapshot(kept)));
  // The folder carries the proof that setup kept it aside.
  EXPECT_EQ(std::vector<base::FilePath>{kept}, FindOwnKeptAsideFolders(target_));

  // A later damaged journal takes the next name; nothing kept earlier is overwritten.
  ASSERT_TRUE(WriteTreeFile(GetInstallJournalPath(target_), "BRJ1 also damaged"));
  EXPECT_EQ(InstallRecovery::kKeptAside, RecoverInterruptedInstall(target_));
  EXPECT_EQ(temp, WithoutKeptAsideRecord(TreeSnapshot(kept)));
  EXPECT_EQ("BRJ1 also damaged",
            ReadText(target_.DirName().Append(L"Temp.damaged.1").Append(L"setup_journal")));
  // With the journal gone, the next run has nothing to recover.
  EXPECT_EQ(InstallRecovery::kNothingInterrupted, RecoverInterruptedInstall(target_));
}

// Beside a directory that is not the program's own, only the journal moves, into a folder
// the run makes for it in that "Temp" and marks as kept aside: the rest of that "Temp" may be
// anybody's.
TEST_F(InstallRecoveryTest, DamagedJournalBesideAForeignTargetMovesAlone) {
  const base::FilePath foreign = root_.path().Append(L"victim").Append(L"Application");
  const base::FilePath foreign_temp = GetInstallTempPath(foreign);
  ASSERT_TRUE(WriteTreeFile(foreign_temp.Append(L"notes.txt"), "the user's"));
  ASSERT_TRUE(WriteTreeFile(GetInstallJournalPath(foreign), "BRJ1 cut short"));
  EXPECT_EQ(InstallRecovery::kKeptAside, RecoverInterruptedInstall(foreign));
  EXPECT_FALSE(base::PathExists(GetInstallJournalPath(foreign)));
  const base::FilePath kept = foreign_temp.Append(L"setup_journal.damaged.0");
  EXPECT_EQ("BRJ1 cut short", ReadText(kept.Append(L"setup_journal")));
  EXPECT_EQ("the user's", ReadText(foreign_temp.Append(L"notes.txt")));
  // Its record is what lets a later run and the uninstall remove it.
  EXPECT_EQ(std::vector<base::FilePath>{kept}, FindOwnKeptAsideFolders(foreign));
  // Nothing else is left of the recovery: no folder of its own, no temporary file.
  EXPECT_EQ((std::map<std::wstring, std::string>{
                {L"", "<dir>"},
                {L"notes.txt", "the user's"},
                {L"setup_journal.damaged.0", "<dir>"},
                {L"setup_journal.damaged.0\\setup_journal", "BRJ1 cut short"},
                {L"setup_journal.damaged.0\\setup_kept_aside",
                 ReadText(kept.Append(L"setup_kept_aside"))}}),
            TreeSnapshot(foreign_temp));
}

// Copies kept aside in a "Temp" that is not setup's pile up one for each killed update whose
// journal was torn: only the newest three of setup's own stay, and names that others took
// (a user's files, folders without the record, copies of a journal of another install),
// however many, never stop a run; none of those is touched.
TEST_F(InstallRecoveryTest, DamagedJournalCopiesInAForeignTempStayFewAndNeverStopARun) {
  const base::FilePath moved = root_.path().Append(L"Apps").Append(L"Brelto");
  const base::FilePath moved_temp = GetInstallTempPath(moved);
  const base::FilePath other = root_.path().Append(L"Apps").Append(L"Other");
  for (int n = 0; n < 100; ++n) {
    const base::FilePath name = moved_temp.Append(L"setup_journal.damaged." + std::to_wstring(n));
    switch (n % 4) {
      case 0:  // A plain file, as an older setup kept one aside: nobody's proof.
        ASSERT_TRUE(WriteTreeFile(name, "BRJ1 old copy"));
        break;
      case 1:  // A folder without the record.
        ASSERT_TRUE(WriteTreeFile(name.Append(L"notes.txt"), "the user's"));
        break;
      case 2:  // A record naming another install.
        ASSERT_TRUE(WriteTreeFile(name.Append(L"setup_journal"), "BRJ1 other"));
        ASSERT_TRUE(MarkKeptAsideFolder(name, other));
        break;
      case 3:  // Setup's own, kept earlier for this install.
        ASSERT_TRUE(WriteTreeFile(name.Append(L"setup_journal"), "BRJ1 earlier"));
        ASSERT_TRUE(MarkKeptAsideFolder(name, moved));
        ASSERT_TRUE(
            testing_support::SetWriteTimeHoursAfter2020(name.Append(L"setup_kept_aside"), n));
        break;
    }
  }
  std::map<std::wstring, std::string> others = TreeSnapshot(moved_temp);
  // Setup's own go, each entry of theirs by the number of the top folder it lies in.
  std::erase_if(others, [](const auto& entry) {
    const std::wstring prefix = L"setup_journal.damaged.";
    const std::wstring& name = entry.first;
    if (!name.starts_with(prefix))
      return false;
    return std::wcstol(name.c_str() + prefix.size(), nullptr, 10) % 4 == 3;
  });
  ASSERT_EQ(25u, FindOwnKeptAsideFolders(moved).size());

  for (int run = 1; run <= 4; ++run) {
    const std::string journal = "BRJ1 damaged " + std::to_string(run);
    ASSERT_TRUE(WriteTreeFile(GetInstallJournalPath(moved), journal));
    ASSERT_EQ(InstallRecovery::kKeptAside, RecoverInterruptedInstall(moved)) << run;
    const std::vector<base::FilePath> kept = FindOwnKeptAsideFolders(moved);
    ASSERT_EQ(3u, kept.size()) << run;
    ASSERT_EQ(journal, ReadText(kept.back().Append(L"setup_journal")));
    ASSERT_TRUE(testing_support::SetWriteTimeHoursAfter2020(kept.back().Append(L"setup_kept_aside"),
                                                            1000 + run));
  }
  const std::vector<base::FilePath> kept = FindOwnKeptAsideFolders(moved);
  for (size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ("BRJ1 damaged " + std::to_string(i + 2), ReadText(kept[i].Append(L"setup_journal")));
  // Everything of others' is as it was.
  std::map<std::wstring, std::string> after = TreeSnapshot(moved_temp);
  for (const base::FilePath& folder : kept) {
    const std::wstring name = folder.BaseName().value();
    std::erase_if(after, [&](const auto& entry) {
      return entry.first == name || entry.first.starts_with(name + L"\\");
    });
  }
  EXPECT_EQ(others, after);
}

// The target can come from the registry (an existing install's recorded directory): the
// "Temp" folder beside a directory that is not one of this program's install directories
// may be anybody's, and stays whole.
TEST_F(InstallRecoveryTest, TempBesideAForeignTargetIsKept) {
  const base::FilePath victim = root_.path().Append(L"victim");
  const base::FilePath foreign_temp = GetInstallTempPath(victim.Append(L"Application"));
  ASSERT_TRUE(WriteTreeFile(foreign_temp.Append(L"notes.txt"), "the user's"));
  const auto before = TreeSnapshot(victim);
  EXPECT_EQ(InstallRecovery::kNothingInterrupted,
            RecoverInterruptedInstall(victim.Append(L"Application")));
  EXPECT_EQ(before, TreeSnapshot(victim));
  // Beside the program's own directory the leftover still goes.
  EXPECT_EQ(InstallRecovery::kNothingInterrupted, RecoverInterruptedInstall(target_));
  EXPECT_FALSE(base::PathExists(temp_));
}

// The run's temporary directory is the "Temp" beside the target; beside a directory of
// someone else's whose "Temp" exists already, it is a new folder inside that one, and the
// clean-up takes only it.
TEST_F(InstallRecoveryTest, TemporaryDirectoryNeverTakesSomebodyElsesFolder) {
  {
    SelfCleaningTempDir own;
    ASSERT_TRUE(InitializeInstallTempDir(target_, &own));
    EXPECT_EQ(temp_, own.path());
  }
  EXPECT_FALSE(base::PathExists(temp_));

  const base::FilePath foreign = root_.path().Append(L"Apps").Append(L"Brelto");
  const base::FilePath foreign_temp = GetInstallTempPath(foreign);
  {
    // No "Temp" there yet: it is made with a folder of the run's own inside, and goes again.
    SelfCleaningTempDir fresh;
    ASSERT_TRUE(InitializeInstallTempDir(foreign, &fresh));
    EXPECT_EQ(foreign_temp, fresh.path().DirName());
  }
  EXPECT_FALSE(base::PathExists(foreign_temp));

  ASSERT_TRUE(WriteTreeFile(foreign_temp.Append(L"notes.txt"), "the user's"));
  const auto before = TreeSnapshot(foreign_temp);
  {
    SelfCleaningTempDir inside;
    ASSERT_TRUE(InitializeInstallTempDir(foreign, &inside));
    EXPECT_EQ(foreign_temp, inside.path().DirName());
    ASSERT_TRUE(WriteTreeFile(inside.path().Append(L"source").Append(L"vorelund.exe"), "MZ"));
  }
  EXPECT_EQ(before, TreeSnapshot(foreign_temp));
}

// A run ended before its clean-up leaves its working folder, wherever the install stands; the
// next run knows the folder by the record the run wrote into it and removes it, and nothing
// else of a "Temp" that was there before.
TEST_F(InstallRecoveryTest, WorkingFoldersOfAnEndedRunGoBesideAMovedInstall) {
  const base::FilePath moved = root_.path().Append(L"Apps").Append(L"Brelto");
  const base::FilePath moved_temp = GetInstallTempPath(moved);
  ASSERT_TRUE(base::CreateDirectoryTree(moved));
  {
    // No "Temp" there before: the run made it, and all of it goes.
    auto ended = std::make_unique<SelfCleaningTempDir>();
    ASSERT_TRUE(InitializeInstallTempDir(moved, ended.get()));
    ASSERT_TRUE(WriteTreeFile(ended->path().Append(L"source\\Brelto-bin\\vorelund.exe"), "MZ"));
    EXPECT_EQ(InstallRecovery::kNothingInterrupted, RecoverInterruptedInstall(moved));
    EXPECT_FALSE(base::PathExists(moved_temp));
  }
  ASSERT_TRUE(WriteTreeFile(moved_temp.Append(L"notes.txt"), "the user's"));
  ASSERT_TRUE(WriteTreeFile(moved_temp.Append(L"setup_users\\keep.txt"), "the user's too"));
  const auto before = TreeSnapshot(moved_temp);
  {
    // A "Temp" of the user's: the run's own folder inside it goes, the rest stays.
    auto ended = std::make_unique<SelfCleaningTempDir>();
    ASSERT_TRUE(InitializeInstallTempDir(moved, ended.get()));
    ASSERT_EQ(moved_temp, ended->path().DirName());
    ASSERT_TRUE(WriteTreeFile(ended->path().Append(L"source\\Brelto-bin\\vorelund.exe"), "MZ"));
    EXPECT_EQ(InstallRecovery::kNothingInterrupted, RecoverInterruptedInstall(moved));
    EXPECT_FALSE(base::PathExists(ended->path()));
  }
  EXPECT_EQ(before, TreeSnapshot(moved_temp));
}

// A run's record proves what that run made, never what others put beside it later: in a
// "Temp" the ended run made, another program's and the user's files stay, and so does the
// "Temp" holding them.
TEST_F(InstallRecoveryTest, RecordOfAnEndedRunCoversOnlyWhatItMade) {
  const base::FilePath moved = root_.path().Append(L"Apps").Append(L"Brelto");
  const base::FilePath moved_temp = GetInstallTempPath(moved);
  ASSERT_TRUE(base::CreateDirectoryTree(moved));
  ASSERT_FALSE(base::PathExists(moved_temp));
  // A killed run never gets to its clean-up: its object is dropped without running it.
  auto ended = std::make_unique<SelfCleaningTempDir>();
  ASSERT_TRUE(InitializeInstallTempDir(moved, ended.get()));
  const base::FilePath folder = ended->path();
  static_cast<void>(ended.release());
  ASSERT_TRUE(WriteTreeFile(folder.Append(L"source\\Brelto-bin\\vorelund.exe"), "MZ"));
  ASSERT_TRUE(WriteTreeFile(moved_temp.Append(L"OtherApp\\cache.db"), "another program's"));
  ASSERT_TRUE(WriteTreeFile(moved_temp.Append(L"report_draft.txt"), "the user's"));

  EXPECT_EQ(InstallRecovery::kNothingInterrupted, RecoverInterruptedInstall(moved));
  EXPECT_FALSE(base::PathExists(folder));
  EXPECT_EQ("another program's", ReadText(moved_temp.Append(L"OtherApp\\cache.db")));
  EXPECT_EQ("the user's", ReadText(moved_temp.Append(L"report_draft.txt")));
}

// Every damaged journal keeps a whole working folder aside (an unpacked archive, the backups
// of its list): only the newest three of setup's own stay, and a folder merely named like
// one, with no record of a run of setup, is never taken for one.
TEST_F(InstallRecoveryTest, KeptAsideFoldersStayFewAndOnlySetupsOwnGo) {
  const base::FilePath users = target_.DirName().Append(L"Temp.damaged.0");
  ASSERT_TRUE(WriteTreeFile(users.Append(L"notes.txt"), "the user's"));
  const auto users_before = TreeSnapshot(users);
  for (int run = 1; run <= 5; ++run) {
    const std::string journal = "BRJ1 damaged " + std::to_string(run);
    ASSERT_TRUE(WriteTreeFile(GetInstallJournalPath(target_), journal));
    ASSERT_EQ(InstallRecovery::kKeptAside, RecoverInterruptedInstall(target_)) << run;
    // Each later keeping must find its record the newest.
    const std::vector<base::FilePath> kept = FindOwnKeptAsideFolders(target_);
    ASSERT_FALSE(kept.empty());
    ASSERT_EQ(journal, ReadText(kept.back().Append(L"setup_journal")));
    ASSERT_TRUE(
        testing_support::SetWriteTimeHoursAfter2020(kept.back().Append(L"setup_kept_aside"), run));
  }
  const std::vector<base::FilePath> kept = FindOwnKeptAsideFolders(target_);
  ASSERT_EQ(3u, kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ("BRJ1 damaged " + std::to_string(i + 3), ReadText(kept[i].Append(L"setup_journal")));
  }
  EXPECT_EQ(users_before, TreeSnapshot(users));
}

// A file named "Temp" where the working folder goes would fail every update for good: it is
// kept aside, as a damaged journal is, and the run works in a folder of its own. A link, a
// device or a FIFO there is never moved (Wine would move a link's target); the run stops and
// says why.
TEST_F(InstallRecoveryTest, WhatStandsWhereTheWorkingFolderGoesIsKeptAsideOrNamed) {
  ASSERT_TRUE(base::DeletePathRecursively(temp_));
  ASSERT_TRUE(base::WriteFileFromView(temp_, "the user's file"));
  {
    SelfCleaningTempDir temp_dir;
    testing_support::ScopedLogCapture log;
    ASSERT_TRUE(InitializeInstallTempDir(target_, &temp_dir));
    EXPECT_EQ(temp_, temp_dir.path());
    EXPECT_TRUE(base::DirectoryExists(temp_));
    EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "was a file, not a folder: kept it aside"));
  }
  const base::FilePath kept = target_.DirName().Append(L"Temp.damaged.0");
  EXPECT_EQ("the user's file", ReadText(kept));
  // It is the user's: neither the uninstall nor a later run takes it for a folder of setup's.
  EXPECT_TRUE(FindOwnKeptAsideFolders(target_).empty());

  const base::FilePath dir = target_.DirName();
  const base::FilePath elsewhere = root_.path().Append(L"elsewhere");
  ASSERT_TRUE(WriteTreeFile(elsewhere.Append(L"precious.txt"), "keep"));
  struct Case {
    const char* name;
    bool fifo;
    std::wstring link_target;
    const char* reason;
  } const cases[] = {
      {"a FIFO", true, L"", "is a device, a FIFO or otherwise unreadable"},
      {"a link to a folder", false, L"../../elsewhere", "is a link, not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::DeletePathRecursively(temp_));
    testing_support::ScopedHostSpecialFiles special(dir);
    ASSERT_TRUE(c.fifo ? special.MakeFifo(L"Temp") : special.MakeLink(L"Temp", c.link_target));
    SelfCleaningTempDir temp_dir;
    testing_support::ScopedLogCapture log;
    EXPECT_FALSE(InitializeInstallTempDir(target_, &temp_dir));
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, c.reason)) << c.reason;
    EXPECT_TRUE(temp_dir.path().empty());
    EXPECT_FALSE(base::PathExists(dir.Append(L"Temp.damaged.1")));
    EXPECT_EQ("keep", ReadText(elsewhere.Append(L"precious.txt")));
  }
}

}  // namespace
}  // namespace installer
