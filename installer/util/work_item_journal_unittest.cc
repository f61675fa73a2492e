// The on-disk undo journal of a work-item list: a list abandoned at any item, as a killed
// process leaves it (no rollback, backups still on disk), is undone by `Recover` to the exact
// files and registry of both views it started from; a damaged journal is refused whole and
// changes nothing.

#include "installer/util/work_item_journal.h"

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/copy_tree_work_item.h"
#include "installer/util/create_dir_work_item.h"
#include "installer/util/create_reg_key_work_item.h"
#include "installer/util/delete_reg_key_work_item.h"
#include "installer/util/delete_reg_value_work_item.h"
#include "installer/util/delete_tree_work_item.h"
#include "installer/util/move_tree_work_item.h"
#include "installer/util/set_reg_value_work_item.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "testing/file_tree_snapshot.h"
#include "testing/host_fifos_and_links.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"
#include "testing/scratch_registry_key.h"

namespace installer {
namespace {

using testing_support::Snapshot;
using testing_support::TreeSnapshot;
using testing_support::Utf16Bytes;
using testing_support::WriteRaw;
using testing_support::WriteTreeFile;
using RecoveryResult = WorkItemJournal::RecoveryResult;

const HKEY kJournalRoot = HKEY_CURRENT_USER;

// A small install: an install directory with an executable and a version directory, a
// temporary directory with the "unpacked" new files, and a scratch key (test parameter's
// view) with values and a subtree, plus a key in the other view.
class WorkItemJournalTest : public testing_support::ScratchKeyTest {
 protected:
  void SetUp() override {
    ScratchKeyTest::SetUp();
    ASSERT_TRUE(root_.IsValid());
    scope_ = root_.path().Append(L"Vorelund");
    target_ = scope_.Append(L"Application");
    temp_ = scope_.Append(L"Temp");
    journal_path_ = temp_.Append(L"setup_journal");
    ASSERT_TRUE(WriteTreeFile(target_.Append(L"vorelund.exe"), "MZ old"));
    ASSERT_TRUE(WriteTreeFile(target_.Append(L"1.0.0.0").Append(L"resources.pak"), "old"));
    ASSERT_TRUE(WriteTreeFile(target_.Append(L"manifest.xml"), "old manifest"));
    ASSERT_TRUE(WriteTreeFile(temp_.Append(L"source").Append(L"vorelund.exe"), "MZ new"));
    ASSERT_TRUE(WriteTreeFile(temp_.Append(L"source").Append(L"2.0.0.0").Append(L"a.pak"), "new"));
    ASSERT_TRUE(WriteTreeFile(
        temp_.Append(L"source").Append(L"2.0.0.0").Append(L"b").Append(L"c.pak"), "new c"));
    ASSERT_TRUE(WriteTreeFile(root_.path().Append(L"setup.exe"), "MZ setup"));
    WriteRaw(kJournalRoot, path_, view_, L"pv", REG_SZ, Utf16Bytes(L"1.0.0.0"));
    WriteRaw(kJournalRoot, path_, view_, L"opv", REG_SZ, Utf16Bytes(L"0.9.0.0"));
    WriteRaw(kJournalRoot, Sub(L"Commands\\cmd"), view_, L"CommandLine", REG_SZ, Utf16Bytes(L"x"));
    WriteRaw(kJournalRoot, Sub(L"Commands\\cmd"), view_, L"", REG_DWORD, {1, 0, 0, 0});
    WriteRaw(kJournalRoot, Sub(L"Other"), other_view(), L"v", REG_BINARY, {1, 2, 3});
  }

  struct World {
    std::map<std::wstring, std::string> files;
    testing_support::RegistrySnapshot registry;
    testing_support::RegistrySnapshot other_view;
    bool operator==(const World&) const = default;
  };
  World Capture() {
    // The temporary directory goes with a recovery; the install and the keys are compared.
    return {TreeSnapshot(target_), Snapshot(kJournalRoot, path_, view_),
            Snapshot(kJournalRoot, path_, other_view())};
  }

  // Every kind of change an install list makes, in install order; with `stop` (1-based) a
  // failing step stands before that item, so the list ends there. Returns the item count.
  size_t BuildList(WorkItemList* list, size_t stop = 0) {
    std::vector<std::unique_ptr<WorkItem>> items;
    items.push_back(
        WorkItem::CreateCreateDirWorkItem(target_.Append(L"SetupMetrics").Append(L"deep")));
    items.push_back(WorkItem::CreateMoveTreeWorkItem(
        temp_.Append(L"source").Append(L"vorelund.exe"), target_.Append(L"vorelund.exe"), temp_,
        MoveTreeOptions{.lenient_deletion = true}));
    items.push_back(WorkItem::CreateMoveTreeWorkItem(temp_.Append(L"source").Append(L"2.0.0.0"),
                                                     target_.Append(L"2.0.0.0"), temp_,
                                                     MoveTreeOptions{.lenient_deletion = true}));
    items.push_back(WorkItem::CreateDeleteTreeWorkItem(target_.Append(L"manifest.xml"), temp_));
    items.push_back(
        WorkItem::CreateCreateDirWorkItem(target_.Append(L"2.0.0.0").Append(L"Installer")));
    items.push_back(WorkItem::CreateCopyTreeWorkItem(
        root_.path().Append(L"setup.exe"),
        target_.Append(L"2.0.0.0").Append(L"Installer").Append(L"setup.exe"), temp_));
    items.push_back(WorkItem::CreateSetRegValueWorkItem(kJournalRoot, path_, view_, L"pv",
                                                        std::wstring(L"2.0.0.0"), true));
    items.push_back(
        WorkItem::CreateSetRegValueWorkItem(kJournalRoot, path_, view_, L"new", DWORD{7}, true));
    items.push_back(WorkItem::CreateDeleteRegValueWorkItem(kJournalRoot, path_, view_, L"opv"));
    items.push_back(WorkItem::CreateDeleteRegKeyWorkItem(kJournalRoot, Sub(L"Commands"), view_));
    items.push_back(
        WorkItem::CreateCreateRegKeyWorkItem(kJournalRoot, Sub(L"Commands\\cmd2\\deeper"), view_));
    items.push_back(WorkItem::CreateSetRegValueWorkItem(
        kJournalRoot, Sub(L"Commands\\cmd2\\deeper"), view_, L"x", std::wstring(L"y"), true));
    items.push_back(
        WorkItem::CreateDeleteRegKeyWorkItem(kJournalRoot, Sub(L"Other"), other_view()));
    for (size_t i = 0; i <= items.size(); ++i) {
      if (i + 1 == stop) {
        list->AddCallbackWorkItem(base::BindOnce([](const CallbackWorkItem&) { return false; }),
                                  base::BindOnce([](const CallbackWorkItem&) {}));
      }
      if (i < items.size())
        list->AddWorkItem(std::move(items[i]));
    }
    return items.size();
  }

  // Runs the list under a journal until it ends at `stop`, then leaves it as a killed process
  // would: no rollback, no commit, the backups on disk (the items are never destroyed).
  void RunAndAbandon(size_t stop) {
    WorkItemList* list = WorkItem::CreateWorkItemList().release();
    BuildList(list, stop);
    std::unique_ptr<WorkItemJournal> journal =
        WorkItemJournal::Create(journal_path_, scope_, temp_);
    ASSERT_TRUE(journal);
    WorkItemJournal::ScopedCurrent current(journal.get());
    EXPECT_FALSE(list->Do());
    abandoned_.push_back(list);
  }

  testing_support::ScopedTempDir root_;
  base::FilePath scope_;
  base::FilePath target_;
  base::FilePath temp_;
  base::FilePath journal_path_;
  // Lists a test "killed": kept alive (and leaked) like the backups of a dead process.
  std::vector<WorkItemList*> abandoned_;
};

INSTANTIATE_TEST_SUITE_P(BothViews, WorkItemJournalTest,
                         testing::Values(KEY_WOW64_32KEY, KEY_WOW64_64KEY));

// The main promise: wherever the run ends, recovery restores the install and both registry
// views byte for byte, and removes the journal. Past the last item is the end after the whole
// list but before the commit.
TEST_P(WorkItemJournalTest, ListEndedAtAnyItemIsUndoneExactly) {
  const size_t items = 13;
  const World before = Capture();
  for (size_t stop = 1; stop <= items + 1; ++stop) {
    SCOPED_TRACE("ended before item " + std::to_string(stop));
    RunAndAbandon(stop);
    if (stop > 2) {
      EXPECT_NE(before, Capture()) << "the list changed nothing";
    }
    EXPECT_EQ(RecoveryResult::kRolledBack, WorkItemJournal::Recover(journal_path_, scope_, temp_));
    EXPECT_FALSE(base::PathExists(journal_path_));
    EXPECT_EQ(before, Capture());
    // The next round starts from the same unpacked files.
    ASSERT_TRUE(base::PathExists(temp_.Append(L"source").Append(L"vorelund.exe")));
    ASSERT_TRUE(base::PathExists(temp_.Append(L"source").Append(L"2.0.0.0")));
  }
}

// A process ended while recovering is recovered again by the next run: every undo holds
// whether or not it was already applied.
TEST_P(WorkItemJournalTest, RecoveryRunTwiceGivesTheSameState) {
  const World before = Capture();
  RunAndAbandon(/*stop=*/14);
  std::string journal;
  ASSERT_TRUE(base::ReadFileToString(journal_path_, &journal));
  ASSERT_EQ(RecoveryResult::kRolledBack, WorkItemJournal::Recover(journal_path_, scope_, temp_));
  ASSERT_TRUE(base::WriteFileFromView(journal_path_, journal));
  EXPECT_EQ(RecoveryResult::kRolledBack, WorkItemJournal::Recover(journal_path_, scope_, temp_));
  EXPECT_EQ(before, Capture());
}

// The list's own rollback marks what it undid, so the journal on disk shrinks with it; a
// rollback ended before its marks reached the disk leaves records whose undo was already
// done, and a recovery applying them again still gives the state from before.
TEST_P(WorkItemJournalTest, RollbackMarksItsUndoAndAReplayedJournalChangesNothing) {
  const World before = Capture();
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  BuildList(list.get(), /*stop=*/14);
  std::unique_ptr<WorkItemJournal> journal = WorkItemJournal::Create(journal_path_, scope_, temp_);
  ASSERT_TRUE(journal);
  WorkItemJournal::ScopedCurrent current(journal.get());
  ASSERT_FALSE(list->Do());
  std::string full;
  ASSERT_TRUE(base::ReadFileToString(journal_path_, &full));
  list->Rollback();
  EXPECT_EQ(before, Capture());
  std::string rolled_back;
  ASSERT_TRUE(base::ReadFileToString(journal_path_, &rolled_back));
  std::vector<WorkItemJournal::Record> left;
  std::string reason;
  ASSERT_TRUE(WorkItemJournal::Parse(std::vector<uint8_t>(rolled_back.begin(), rolled_back.end()),
                                     scope_, &left, &reason))
      << reason;
  EXPECT_TRUE(left.empty());

  ASSERT_TRUE(base::WriteFileFromView(journal_path_, full));
  EXPECT_EQ(RecoveryResult::kRolledBack, WorkItemJournal::Recover(journal_path_, scope_, temp_));
  EXPECT_EQ(before, Capture());
}

TEST_P(WorkItemJournalTest, CommittedListIsFinalAndNothingIsRecovered) {
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  BuildList(list.get());
  std::unique_ptr<WorkItemJournal> journal = WorkItemJournal::Create(journal_path_, scope_, temp_);
  ASSERT_TRUE(journal);
  {
    WorkItemJournal::ScopedCurrent current(journal.get());
    ASSERT_TRUE(list->Do());
  }
  EXPECT_GT(journal->records().size(), 13u);
  ASSERT_TRUE(journal->Commit());
  EXPECT_FALSE(base::PathExists(journal_path_));
  const World after = Capture();
  EXPECT_EQ(RecoveryResult::kNothingToRecover,
            WorkItemJournal::Recover(journal_path_, scope_, temp_));
  EXPECT_EQ(after, Capture());
}

// What a rollback would not undo is not journalled, so a recovery leaves it too.
TEST_P(WorkItemJournalTest, ItemsWithRollbackDisabledRecordNothing) {
  std::unique_ptr<WorkItemJournal> journal = WorkItemJournal::Create(journal_path_, scope_, temp_);
  ASSERT_TRUE(journal);
  WorkItemJournal::ScopedCurrent current(journal.get());
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->AddSetRegValueWorkItem(kJournalRoot, path_, view_, L"pv", std::wstring(L"3"), true)
      ->set_rollback_enabled(false);
  list->AddDeleteTreeWorkItem(target_.Append(L"manifest.xml"), temp_)->set_rollback_enabled(false);
  ASSERT_TRUE(list->Do());
  EXPECT_TRUE(journal->records().empty());
  list->AddSetRegValueWorkItem(kJournalRoot, path_, view_, L"pv", std::wstring(L"4"), true);
  ASSERT_TRUE(list->Do());
  EXPECT_EQ(1u, journal->records().size());
}

// A record that cannot be put on disk stops the item before its change.
TEST_P(WorkItemJournalTest, UnpersistableRecordFailsTheItemWithoutChange) {
  std::unique_ptr<WorkItemJournal> journal = WorkItemJournal::Create(journal_path_, scope_, temp_);
  ASSERT_TRUE(journal);
  // A directory where the journal file must go: its replacement fails.
  ASSERT_TRUE(::DeleteFileW(journal_path_.value().c_str()));
  ASSERT_TRUE(base::CreateDirectoryTree(journal_path_));
  const World before = Capture();
  WorkItemJournal::ScopedCurrent current(journal.get());
  std::unique_ptr<WorkItem> value(WorkItem::CreateSetRegValueWorkItem(
      kJournalRoot, path_, view_, L"pv", std::wstring(L"3"), true));
  EXPECT_FALSE(value->Do());
  std::unique_ptr<WorkItem> move(WorkItem::CreateMoveTreeWorkItem(
      temp_.Append(L"source").Append(L"2.0.0.0"), target_.Append(L"2.0.0.0"), temp_,
      MoveTreeOptions{.lenient_deletion = true}));
  EXPECT_FALSE(move->Do());
  // Changes recorded as a chain (the missing keys or directories of a path) fail whole.
  const size_t recorded = journal->records().size();
  std::unique_ptr<WorkItem> key(
      WorkItem::CreateCreateRegKeyWorkItem(kJournalRoot, Sub(L"New\\Deeper\\Key"), view_));
  EXPECT_FALSE(key->Do());
  std::unique_ptr<WorkItem> dir(
      WorkItem::CreateCreateDirWorkItem(target_.Append(L"a").Append(L"b").Append(L"c")));
  EXPECT_FALSE(dir->Do());
  EXPECT_EQ(before, Capture());
  EXPECT_EQ(recorded, journal->records().size());
  EXPECT_TRUE(base::PathExists(temp_.Append(L"source").Append(L"2.0.0.0").Append(L"a.pak")));
}

// Paths outside the journal's scope are never recorded (so never acted on by a recovery).
// Each write of the journal goes through a temporary file in the folder it is given (the
// run's own working folder), never beside the journal in a "Temp" that may be anybody's: a
// run ended in the middle of a write leaves that file where the next run's clean-up of its
// folder takes it.
TEST_P(WorkItemJournalTest, WritesGoThroughTheRunsOwnFolder) {
  const base::FilePath own = temp_.Append(L"setup7_1");
  EXPECT_FALSE(WorkItemJournal::Create(journal_path_, scope_, own));  // No folder to write in.
  EXPECT_FALSE(base::PathExists(journal_path_));
  EXPECT_FALSE(WorkItemJournal::Create(journal_path_, scope_, base::FilePath()));
  ASSERT_TRUE(base::CreateDirectoryTree(own));
  const auto temp_before = TreeSnapshot(temp_);
  std::unique_ptr<WorkItemJournal> journal = WorkItemJournal::Create(journal_path_, scope_, own);
  ASSERT_TRUE(journal);
  {
    WorkItemJournal::ScopedCurrent current(journal.get());
    ASSERT_TRUE(WorkItemJournal::WillWriteFile(target_.Append(L"written.xml")));
    ASSERT_TRUE(WorkItemJournal::WillSetRegistryValue(kJournalRoot, path_, view_, L"pv"));
    ASSERT_TRUE(journal->MarkUndone(0, 1));
  }
  EXPECT_TRUE(base::IsDirectoryEmpty(own));
  auto temp_now = TreeSnapshot(temp_);
  EXPECT_EQ(1u, temp_now.erase(L"setup_journal"));
  EXPECT_EQ(temp_before, temp_now);
  EXPECT_TRUE(journal->Commit());
}

TEST_P(WorkItemJournalTest, PathsOutsideTheScopeAreRefused) {
  std::unique_ptr<WorkItemJournal> journal = WorkItemJournal::Create(journal_path_, scope_, temp_);
  ASSERT_TRUE(journal);
  for (const base::FilePath& path :
       {root_.path().Append(L"setup.exe"), scope_.Append(L"..").Append(L"x"),
        base::FilePath(L"relative\\x"), scope_}) {
    SCOPED_TRACE(path.AsUTF8Unsafe());
    EXPECT_FALSE(journal->Append(WorkItemJournal::FileWrittenRecord{path, false}));
  }
  EXPECT_TRUE(journal->records().empty());
  EXPECT_FALSE(WorkItemJournal::Create(root_.path().Append(L"journal"), scope_, root_.path()));
}

// An install directly under a drive root has the root as its journal's scope: everything
// on that drive is inside it, so the journal and its records are accepted there.
TEST_P(WorkItemJournalTest, ScopeAtADriveRootHoldsThePathsOfItsDrive) {
  const base::FilePath drive_root(journal_path_.value().substr(0, 3));
  ASSERT_TRUE(drive_root.IsAbsolute());
  std::unique_ptr<WorkItemJournal> journal =
      WorkItemJournal::Create(journal_path_, drive_root, temp_);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->Append(WorkItemJournal::FileWrittenRecord{target_.Append(L"a.dll"), false}));
  EXPECT_FALSE(journal->Append(WorkItemJournal::FileWrittenRecord{drive_root, false}));
  EXPECT_EQ(1u, journal->records().size());
}

// Records whose change never happened (the process ended between the record and the
// change) undo to nothing.
TEST_P(WorkItemJournalTest, RecordsOfChangesNeverMadeUndoToNothing) {
  const World before = Capture();
  const auto temp_before = TreeSnapshot(temp_);
  std::unique_ptr<WorkItemJournal> journal = WorkItemJournal::Create(journal_path_, scope_, temp_);
  ASSERT_TRUE(journal);
  WorkItemJournal::ScopedCurrent current(journal.get());
  ASSERT_TRUE(WorkItemJournal::WillMovePath(temp_.Append(L"source").Append(L"2.0.0.0"),
                                            target_.Append(L"2.0.0.0")));
  ASSERT_TRUE(WorkItemJournal::WillMovePath(temp_.Append(L"source").Append(L"vorelund.exe"),
                                            target_.Append(L"vorelund.exe")));
  ASSERT_TRUE(WorkItemJournal::WillSetRegistryValue(kJournalRoot, path_, view_, L"pv"));
  ASSERT_TRUE(WorkItemJournal::WillSetRegistryValue(kJournalRoot, Sub(L"Missing"), view_, L"pv"));
  ASSERT_TRUE(WorkItemJournal::WillCreateRegistryKey(kJournalRoot, Sub(L"New\\Key"), view_));
  ASSERT_TRUE(WorkItemJournal::WillDeleteRegistryKey(kJournalRoot, Sub(L"Commands"), view_));
  ASSERT_TRUE(WorkItemJournal::WillCreateDirectory(target_.Append(L"a").Append(L"b")));
  ASSERT_TRUE(WorkItemJournal::WillWriteFile(target_.Append(L"written.xml")));
  ASSERT_TRUE(WorkItemJournal::WillWriteFile(target_.Append(L"manifest.xml")));
  EXPECT_EQ(RecoveryResult::kRolledBack, WorkItemJournal::Recover(journal_path_, scope_, temp_));
  EXPECT_EQ(before, Capture());
  EXPECT_EQ(temp_before, TreeSnapshot(temp_));
}

// A written file's completion reaches the disk only with the next change's record: a run
// ended before that leaves the record pending, and its undo still deletes the written file.
TEST_P(WorkItemJournalTest, WrittenFileIsUndoneBeforeItsCompletionReachesTheDisk) {
  const World before = Capture();
  std::unique_ptr<WorkItemJournal> journal = WorkItemJournal::Create(journal_path_, scope_, temp_);
  ASSERT_TRUE(journal);
  WorkItemJournal::ScopedCurrent current(journal.get());
  const base::FilePath written = target_.Append(L"written.xml");
  ASSERT_TRUE(WorkItemJournal::WillWriteFile(written));
  ASSERT_TRUE(WriteTreeFile(written, "<xml/>"));
  ASSERT_TRUE(WorkItemJournal::DidWriteFile(written, true));
  EXPECT_EQ(RecoveryResult::kRolledBack, WorkItemJournal::Recover(journal_path_, scope_, temp_));
  EXPECT_EQ(before, Capture());
}

// A damaged journal is refused as a whole: a clear log line, nothing undone, the file stays.
TEST_P(WorkItemJournalTest, DamagedJournalIsRefusedAndLosesNothing) {
  RunAndAbandon(/*stop=*/14);
  std::string good;
  ASSERT_TRUE(base::ReadFileToString(journal_path_, &good));
  const World killed = Capture();
  // The temporary directory apart from the journal itself: the backups stay untouched.
  auto backups = [&] {
    auto tree = TreeSnapshot(temp_);
    tree.erase(L"setup_journal");
    return tree;
  };
  const auto killed_temp = backups();

  std::vector<WorkItemJournal::Record> records;
  std::string reason;
  ASSERT_TRUE(WorkItemJournal::Parse(std::vector<uint8_t>(good.begin(), good.end()), scope_,
                                     &records, &reason))
      << reason;
  std::vector<WorkItemJournal::Record> outside = records;
  outside.push_back(WorkItemJournal::FileWrittenRecord{root_.path().Append(L"setup.exe")});
  const std::vector<uint8_t> outside_bytes = WorkItemJournal::Serialize(scope_, outside);
  const std::vector<uint8_t> other_scope = WorkItemJournal::Serialize(target_, records);
  std::vector<WorkItemJournal::Record> bad_root = records;
  bad_root.push_back(WorkItemJournal::RegistryValueRecord{HKEY_CLASSES_ROOT, 0, L"k", L"v"});
  const std::vector<uint8_t> bad_root_bytes = WorkItemJournal::Serialize(scope_, bad_root);

  struct Damage {
    const char* name;
    std::string bytes;
  };
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x20;
  const Damage damages[] = {
      {"truncated by one byte", good.substr(0, good.size() - 1)},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"one byte flipped", flipped},
      {"a path outside the install", std::string(outside_bytes.begin(), outside_bytes.end())},
      {"another install's journal", std::string(other_scope.begin(), other_scope.end())},
      {"an unknown registry root", std::string(bad_root_bytes.begin(), bad_root_bytes.end())},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    ASSERT_TRUE(base::WriteFileFromView(journal_path_, damage.bytes));
    testing_support::ScopedLogCapture log;
    EXPECT_EQ(RecoveryResult::kRefused, WorkItemJournal::Recover(journal_path_, scope_, temp_));
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Refusing the install journal"));
    std::string left;
    ASSERT_TRUE(base::ReadFileToString(journal_path_, &left));
    EXPECT_EQ(damage.bytes, left);
    EXPECT_EQ(killed, Capture());
    EXPECT_EQ(killed_temp, backups());
  }
  // The intact journal still recovers everything afterwards.
  ASSERT_TRUE(base::WriteFileFromView(journal_path_, good));
  EXPECT_EQ(RecoveryResult::kRolledBack, WorkItemJournal::Recover(journal_path_, scope_, temp_));
}

// A FIFO or a link to a device in the journal's place is never read (the read would wait for
// ever or never end): it is refused like a damaged journal, so that it is kept aside, and
// never taken for no journal at all, which would leave it to fail the next journal's writing.
TEST_P(WorkItemJournalTest, SpecialFileInTheJournalsPlaceIsRefused) {
  ASSERT_TRUE(base::CreateDirectoryTree(temp_));
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/zero");
    testing_support::ScopedHostSpecialFiles special(temp_);
    ASSERT_TRUE(fifo ? special.MakeFifo(L"setup_journal")
                     : special.MakeLink(L"setup_journal", L"/dev/zero"));
    const World before = Capture();
    testing_support::ScopedLogCapture log;
    RecoveryResult result = RecoveryResult::kRolledBack;
    testing_support::RunWithDeadline("recovering from the journal", [&] {
      result = WorkItemJournal::Recover(journal_path_, scope_, temp_);
    });
    EXPECT_EQ(RecoveryResult::kRefused, result);
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "it is a device, not a file"));
    EXPECT_EQ(before, Capture());
  }
}

TEST_P(WorkItemJournalTest, NoJournalNothingToRecover) {
  const World before = Capture();
  EXPECT_EQ(RecoveryResult::kNothingToRecover,
            WorkItemJournal::Recover(journal_path_, scope_, temp_));
  EXPECT_EQ(before, Capture());
}

}  // namespace
}  // namespace installer
