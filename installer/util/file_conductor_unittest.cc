/*
 * Tests FileConductor on a scratch root split into temp_, where backup directories go, and work_,
 * where trees are built with MakeTree and compared by TreeSnapshot before and after Undo. HeldFile
 * makes Windows refuse renames and deletions of a file, while WindowsMoveRules objects, some
 * counting tries through CountingMoves, are set up around the conductor with held files or
 * cross-volume moves. Most tests check the immediate result and the journal, then that Undo
 * restores the snapshot exactly.
 */
#include "installer/util/file_conductor.h"

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <variant>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "testing/file_conductor_move_rules.h"
#include "testing/file_tree_snapshot.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

using testing_support::TreeSnapshot;
using testing_support::WriteTreeFile;

// A holder of an open handle on a file, closed when the holder goes.
class HeldFile {
 public:
  // Without FILE_SHARE_DELETE in share, Windows refuses to rename or delete the file while this
  // handle is open; with it both are allowed, as FileOpenWithDeleteSharingStillMoves shows.
  HeldFile(const base::FilePath& path, DWORD share)
      : handle_(::CreateFileW(path.value().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0,
                              nullptr)) {}
  ~HeldFile() {
    if (valid())
      ::CloseHandle(handle_);
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// temp_ and work_ are siblings, so an empty temp_ shows every backup directory is gone without
// touching work_'s snapshot.
class FileConductorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.IsValid());
    temp_ = root_.path().Append(L"temp");
    work_ = root_.path().Append(L"work");
    ASSERT_TRUE(base::CreateDirectoryTree(temp_));
    ASSERT_TRUE(base::CreateDirectoryTree(work_));
  }

  // A small browser-like tree under `dir`.
  void MakeTree(const base::FilePath& dir) {
    // Files at three depths plus an empty directory: the nesting makes a walk recurse two levels,
    // and the empty directory takes ForEachChild's no-child branch.
    ASSERT_TRUE(WriteTreeFile(dir.Append(L"vorelund.exe"), "MZ exe"));
    ASSERT_TRUE(WriteTreeFile(dir.Append(L"1.2.3.4").Append(L"brelto.dll"), "MZ dll"));
    ASSERT_TRUE(WriteTreeFile(dir.Append(L"1.2.3.4").Append(L"Locales").Append(L"en.pak"),
                              std::string(5000, 'p')));
    ASSERT_TRUE(base::CreateDirectoryTree(dir.Append(L"empty")));
  }

  testing_support::ScopedTempDir root_;
  base::FilePath temp_;
  base::FilePath work_;
};

TEST_F(FileConductorTest, DeleteMissingPathJournalsOnlyTheBackupDirectory) {
  {
    FileConductor conductor(temp_);
    // A missing path counts as deleted, yet the backup directory was already made and is
    // journalled as the only entry.
    ASSERT_TRUE(conductor.DeleteEntry(work_.Append(L"missing")));
    ASSERT_EQ(1u, conductor.journal().size());
    EXPECT_TRUE(
        std::holds_alternative<FileConductor::DirectoryCreatedEntry>(conductor.journal()[0]));
    EXPECT_FALSE(base::IsDirectoryEmpty(temp_));
    conductor.Undo();
    EXPECT_TRUE(conductor.journal().empty());
    // Undo removed that backup, so the destructor afterwards has nothing left to delete.
    EXPECT_TRUE(base::IsDirectoryEmpty(temp_));
  }
  EXPECT_TRUE(base::IsDirectoryEmpty(temp_));
}

// Counts the conductor's tries of each move and copy, by source.
class CountingMoves : public testing_support::WindowsMoveRules {
 public:
  // Each try is counted under its source before the rules decide it; std::map's operator[] starts
  // an unseen path at 0.
  bool MoveFileEx(const base::FilePath& source, const base::FilePath& destination,
                  DWORD flags) override {
    ++moves[source.value()];
    return WindowsMoveRules::MoveFileEx(source, destination, flags);
  }
  bool CopyToNewFile(const base::FilePath& source, const base::FilePath& destination) override {
    ++copies[source.value()];
    return WindowsMoveRules::CopyToNewFile(source, destination);
  }
  std::map<std::wstring, int> moves;
  std::map<std::wstring, int> copies;
};

// Moves are retried only for what a pause can clear: a path that does not exist is tried
// once (each retry costs a 100 ms pause), a directory with a file held open in it three times.
TEST_F(FileConductorTest, OnlyRefusalsThatAPauseCanClearAreRetried) {
  const base::FilePath missing = work_.Append(L"missing");
  const base::FilePath held_dir = work_.Append(L"held");
  MakeTree(held_dir);
  HeldFile held(held_dir.Append(L"vorelund.exe"), FILE_SHARE_READ);
  ASSERT_TRUE(held.valid());
  CountingMoves counter;
  counter.AddHeldFile(held_dir.Append(L"vorelund.exe"));
  FileConductor conductor(temp_);
  // Not-found errors are lasting, so the missing path and the gone source are each tried once.
  EXPECT_TRUE(conductor.DeleteEntry(missing));
  EXPECT_FALSE(conductor.MoveEntry(work_.Append(L"gone"), work_.Append(L"x"), false));
  // The result is not checked; only the three tries on the directory matter, since a held file
  // inside makes a refusal that IsLastingError does not list.
  conductor.MoveEntry(held_dir, work_.Append(L"moved"), /*lenient=*/true);
  EXPECT_EQ(1, counter.moves[missing.value()]);
  EXPECT_EQ(1, counter.moves[work_.Append(L"gone").value()]);
  EXPECT_EQ(3, counter.moves[held_dir.value()]);
}

// A destination that exists, or a directory that would have to cross volumes, refuses every
// try alike: each move or copy is tried once, and the outcome is what it was.
TEST_F(FileConductorTest, RefusalsNoPauseClearsAreTriedOnce) {
  const base::FilePath file = work_.Append(L"new_brelto.exe");
  const base::FilePath other_file = work_.Append(L"vorelund.exe");
  const base::FilePath dir = work_.Append(L"unpacked");
  const base::FilePath other_dir = work_.Append(L"Application");
  ASSERT_TRUE(WriteTreeFile(file, "new"));
  ASSERT_TRUE(WriteTreeFile(other_file, "old"));
  MakeTree(dir);
  MakeTree(other_dir);
  enum Operation { kMove, kCopy, kMoveAcrossVolumes };
  const struct {
    const char* name;
    Operation operation;
    base::FilePath source;
    base::FilePath destination;
    bool succeeds;
    int moves;
    int copies;
  } cases[] = {
      {"file moved onto a file", kMove, file, other_file, false, 1, 0},
      {"file moved onto a directory", kMove, file, other_dir, false, 1, 0},
      {"directory moved onto a directory", kMove, dir, other_dir, false, 1, 0},
      {"file copied onto a file", kCopy, file, other_file, false, 0, 1},
      // The walk copies each file once and moves each child once.
      {"directory moved across volumes", kMoveAcrossVolumes, dir, work_.Append(L"moved"), true, 1,
       0},
  };
  // Each case gets a fresh counter and conductor; every source touched, including the children of
  // a walk, must show exactly one try.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = TreeSnapshot(work_);
    CountingMoves counter;
    // Across volumes the directory is tried once, as ERROR_NOT_SAME_DEVICE is lasting, and then
    // moved child by child.
    counter.set_cross_volume(c.operation == kMoveAcrossVolumes);
    FileConductor conductor(temp_);
    const bool done = c.operation == kCopy ? conductor.CopyEntry(c.source, c.destination)
                                           : conductor.MoveEntry(c.source, c.destination, false);
    EXPECT_EQ(c.succeeds, done);
    for (const auto& [path, tries] : counter.moves)
      EXPECT_EQ(1, tries) << path;
    for (const auto& [path, tries] : counter.copies)
      EXPECT_EQ(1, tries) << path;
    // operator[] yields 0 for an untried source, so a copy case also checks that no move was made
    // on it.
    EXPECT_EQ(c.moves, counter.moves[c.source.value()]);
    EXPECT_EQ(c.copies, counter.copies[c.source.value()]);
    // Undo must restore the tree whether the call failed with nothing journalled or succeeded
    // through a walk.
    conductor.Undo();
    EXPECT_EQ(before, TreeSnapshot(work_));
  }
}

TEST_F(FileConductorTest, DeleteTreeIsUndoneExactly) {
  const base::FilePath tree = work_.Append(L"Application");
  MakeTree(tree);
  const auto before = TreeSnapshot(work_);
  FileConductor conductor(temp_);
  ASSERT_TRUE(conductor.DeleteEntry(tree));
  EXPECT_FALSE(base::PathExists(tree));
  // Same volume: the backup directory, then a single rename of the whole tree, with no walk.
  ASSERT_EQ(2u, conductor.journal().size());
  EXPECT_TRUE(std::holds_alternative<FileConductor::MovedEntry>(conductor.journal()[1]));
  conductor.Undo();
  EXPECT_EQ(before, TreeSnapshot(work_));
  // Undo renames the tree back and only then removes the emptied backup.
  EXPECT_TRUE(base::IsDirectoryEmpty(temp_));
  conductor.Undo();  // A second undo finds nothing to do.
  EXPECT_EQ(before, TreeSnapshot(work_));
}

TEST_F(FileConductorTest, DestructionWithoutUndoDeletesTheParkedTree) {
  const base::FilePath tree = work_.Append(L"Application");
  MakeTree(tree);
  {
    FileConductor conductor(temp_);
    ASSERT_TRUE(conductor.DeleteEntry(tree));
    ASSERT_TRUE(conductor.DeleteEntry(work_.Append(L"missing")));
    // The first backup, the tree parked in it, and a second backup made for the missing path.
    EXPECT_EQ(2u + 1u, conductor.cleanup_paths().size());
  }
  // The destructor deleted the parked tree instead of restoring it.
  EXPECT_FALSE(base::PathExists(tree));
  EXPECT_TRUE(base::IsDirectoryEmpty(temp_));
}

TEST_F(FileConductorTest, MoveOntoAnExistingFileFailsAndJournalsNothing) {
  const base::FilePath source = work_.Append(L"new_brelto.exe");
  const base::FilePath dest = work_.Append(L"vorelund.exe");
  ASSERT_TRUE(WriteTreeFile(source, "new"));
  ASSERT_TRUE(WriteTreeFile(dest, "old"));
  const auto before = TreeSnapshot(work_);
  FileConductor conductor(temp_);
  EXPECT_FALSE(conductor.MoveEntry(source, dest, /*lenient=*/false));
  // An existing destination is a lasting refusal, and MoveImpl fails before walking, so nothing is
  // journalled.
  EXPECT_TRUE(conductor.journal().empty());
  EXPECT_EQ(before, TreeSnapshot(work_));
}

TEST_F(FileConductorTest, MoveTreeAndUndo) {
  const base::FilePath source = work_.Append(L"unpacked");
  MakeTree(source);
  const auto before = TreeSnapshot(work_);
  FileConductor conductor(temp_);
  ASSERT_TRUE(conductor.MoveEntry(source, work_.Append(L"Application"), /*lenient=*/false));
  std::map<std::wstring, std::string> expected;
  // The expected destination snapshot comes from the source's entries: "unpacked" itself becomes
  // the root key "", and the 9-character prefix "unpacked\" is cut from the others.
  for (const auto& [path, content] : before) {
    if (path == L"unpacked")
      expected[L""] = content;
    else if (path.rfind(L"unpacked\\", 0) == 0)
      expected[path.substr(9)] = content;
  }
  EXPECT_EQ(expected, TreeSnapshot(work_.Append(L"Application")));
  EXPECT_FALSE(base::PathExists(source));
  conductor.Undo();
  EXPECT_EQ(before, TreeSnapshot(work_));
}

TEST_F(FileConductorTest, MissingSourcesAndRelativePathsFail) {
  FileConductor conductor(temp_);
  // A missing source gives kSourceMissing, which MoveEntry and CopyEntry do not accept.
  EXPECT_FALSE(conductor.MoveEntry(work_.Append(L"missing"), work_.Append(L"x"), false));
  EXPECT_FALSE(conductor.CopyEntry(work_.Append(L"missing"), work_.Append(L"x")));
  // Relative paths are rejected before a backup directory is made, so temp_ stays empty.
  EXPECT_FALSE(conductor.DeleteEntry(base::FilePath(L"relative\\path")));
  EXPECT_FALSE(conductor.CopyEntry(base::FilePath(L"a"), work_.Append(L"x")));
  EXPECT_FALSE(conductor.MoveEntry(work_, base::FilePath(L"b"), true));
  EXPECT_TRUE(conductor.journal().empty());
  EXPECT_TRUE(base::IsDirectoryEmpty(temp_));
}

TEST_F(FileConductorTest, CopyTreeAndUndo) {
  const base::FilePath source = work_.Append(L"source");
  MakeTree(source);
  const auto before = TreeSnapshot(work_);
  FileConductor conductor(temp_);
  ASSERT_TRUE(conductor.CopyEntry(source, work_.Append(L"copy")));
  EXPECT_EQ(TreeSnapshot(source), TreeSnapshot(work_.Append(L"copy")));
  // Undo deletes the copied files first, then the directories the walk created.
  conductor.Undo();
  EXPECT_EQ(before, TreeSnapshot(work_));
}

TEST_F(FileConductorTest, CopyNeverOverwrites) {
  ASSERT_TRUE(WriteTreeFile(work_.Append(L"a"), "a"));
  ASSERT_TRUE(WriteTreeFile(work_.Append(L"b"), "b"));
  FileConductor conductor(temp_);
  // The existing b stops the copy; a file source cannot be listed, so no walk runs, nothing is
  // journalled and Undo leaves b untouched.
  EXPECT_FALSE(conductor.CopyEntry(work_.Append(L"a"), work_.Append(L"b")));
  conductor.Undo();
  std::string b;
  ASSERT_TRUE(base::ReadFileToString(work_.Append(L"b"), &b));
  EXPECT_EQ("b", b);
}

// A file held open without delete sharing cannot be moved or deleted. Strict deletion then
// fails (leaving a journalled copy that undo removes); the tree is restored exactly.
TEST_F(FileConductorTest, StrictDeleteOfATreeWithAFileInUseFailsAndUndoRestores) {
  const base::FilePath tree = work_.Append(L"Application");
  MakeTree(tree);
  const auto before = TreeSnapshot(work_);
  testing_support::WindowsMoveRules rules;
  rules.AddHeldFile(tree.Append(L"vorelund.exe"));
  HeldFile held(tree.Append(L"vorelund.exe"), FILE_SHARE_READ);
  ASSERT_TRUE(held.valid());
  FileConductor conductor(temp_);
  // The tree's rename is refused, so its children are moved into the backup one by one; the held
  // file is copied but its source cannot be deleted, and strict mode fails with the copy
  // journalled.
  EXPECT_FALSE(conductor.DeleteEntry(tree));
  // Undo moves back the children already moved, deletes the copy and removes the directories the
  // walk created.
  conductor.Undo();
  EXPECT_EQ(before, TreeSnapshot(work_));
}

TEST_F(FileConductorTest, LenientMoveOfAFileInUseLeavesACopyBehind) {
  const base::FilePath tree = work_.Append(L"unpacked");
  MakeTree(tree);
  const auto before = TreeSnapshot(work_);
  const base::FilePath dest = work_.Append(L"Application");
  {
    testing_support::WindowsMoveRules rules;
    rules.AddHeldFile(tree.Append(L"vorelund.exe"));
    HeldFile held(tree.Append(L"vorelund.exe"), FILE_SHARE_READ);
    ASSERT_TRUE(held.valid());
    FileConductor conductor(temp_);
    // Lenient: the held file is copied and left in place, so its source directory stays and its
    // failed removal is accepted.
    ASSERT_TRUE(conductor.MoveEntry(tree, dest, /*lenient=*/true));
    std::string exe;
    ASSERT_TRUE(base::ReadFileToString(dest.Append(L"vorelund.exe"), &exe));
    EXPECT_EQ("MZ exe", exe);
    EXPECT_TRUE(base::PathExists(tree.Append(L"vorelund.exe")));  // Still held.
    EXPECT_TRUE(base::PathExists(dest.Append(L"1.2.3.4").Append(L"brelto.dll")));
    // Undo runs while the file is still held and deletes only the copy; the snapshot is compared
    // after the handle closes.
    conductor.Undo();
  }
  EXPECT_EQ(before, TreeSnapshot(work_));
}

TEST_F(FileConductorTest, StrictMoveOfAFileInUseFails) {
  const base::FilePath tree = work_.Append(L"unpacked");
  MakeTree(tree);
  const auto before = TreeSnapshot(work_);
  testing_support::WindowsMoveRules rules;
  rules.AddHeldFile(tree.Append(L"vorelund.exe"));
  HeldFile held(tree.Append(L"vorelund.exe"), FILE_SHARE_READ);
  ASSERT_TRUE(held.valid());
  FileConductor conductor(temp_);
  // Same tree and held file as the lenient test, but the undeletable source now fails the move.
  EXPECT_FALSE(conductor.MoveEntry(tree, work_.Append(L"Application"), /*lenient=*/false));
  conductor.Undo();
  EXPECT_EQ(before, TreeSnapshot(work_));
}

TEST_F(FileConductorTest, FileOpenWithDeleteSharingStillMoves) {
  const base::FilePath file = work_.Append(L"vorelund.exe");
  ASSERT_TRUE(WriteTreeFile(file, "MZ"));
  HeldFile held(file, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(held.valid());
  FileConductor conductor(temp_);
  // Delete sharing permits the rename, so no rules object is needed and the move is a plain
  // rename.
  EXPECT_TRUE(conductor.MoveEntry(file, work_.Append(L"old_brelto.exe"), /*lenient=*/false));
  EXPECT_FALSE(base::PathExists(file));
}

TEST_F(FileConductorTest, HeldFileItselfCannotBeMovedStrictly) {
  const base::FilePath file = work_.Append(L"vorelund.exe");
  ASSERT_TRUE(WriteTreeFile(file, "MZ"));
  const auto before = TreeSnapshot(work_);
  HeldFile held(file, FILE_SHARE_READ);
  ASSERT_TRUE(held.valid());
  FileConductor conductor(temp_);
  // The file's rename is refused on all three tries; the copy fallback then cannot delete the
  // source, so strict fails and Undo deletes the copy.
  EXPECT_FALSE(conductor.MoveEntry(file, work_.Append(L"old_brelto.exe"), /*lenient=*/false));
  conductor.Undo();
  EXPECT_EQ(before, TreeSnapshot(work_));
}

// Across volumes a directory cannot be renamed: it is rebuilt at the destination child by
// child and the emptied source removed; undo reverses each step.
TEST_F(FileConductorTest, DirectoryMovedAcrossVolumesChildByChild) {
  testing_support::WindowsMoveRules rules;
  rules.set_cross_volume(true);
  const base::FilePath source = work_.Append(L"unpacked");
  MakeTree(source);
  const auto source_tree = TreeSnapshot(source);
  const auto before = TreeSnapshot(work_);
  FileConductor conductor(temp_);
  ASSERT_TRUE(conductor.MoveEntry(source, work_.Append(L"Application"), /*lenient=*/false));
  EXPECT_FALSE(base::PathExists(source));
  EXPECT_EQ(source_tree, TreeSnapshot(work_.Append(L"Application")));
  // Removing the emptied source is the walk's last step, so it is the newest entry and the first
  // one Undo reverses.
  EXPECT_TRUE(
      std::holds_alternative<FileConductor::DirectoryRemovedEntry>(conductor.journal().back()));
  conductor.Undo();
  EXPECT_EQ(before, TreeSnapshot(work_));
}

TEST_F(FileConductorTest, ReadOnlyFileMovedAcrossVolumesHasItsSourceDeleted) {
  testing_support::WindowsMoveRules rules;
  rules.set_cross_volume(true);
  const base::FilePath file = work_.Append(L"readonly.dll");
  ASSERT_TRUE(WriteTreeFile(file, "MZ ro"));
  ASSERT_TRUE(::SetFileAttributesW(file.value().c_str(), FILE_ATTRIBUTE_READONLY));
  FileConductor conductor(temp_);
  ASSERT_TRUE(conductor.MoveEntry(file, work_.Append(L"moved.dll"), /*lenient=*/false));
  EXPECT_FALSE(base::PathExists(file));
  ASSERT_EQ(1u, conductor.journal().size());
  // The read-only source is refused with access denied until DeleteFileAndClearReadOnly clears the
  // attribute, so the move ends as one CopiedAndMovedEntry.
  EXPECT_TRUE(std::holds_alternative<FileConductor::CopiedAndMovedEntry>(conductor.journal()[0]));
  // Undo copies the file back to its source and deletes the destination.
  conductor.Undo();
  std::string content;
  ASSERT_TRUE(base::ReadFileToString(file, &content));
  EXPECT_EQ("MZ ro", content);
  EXPECT_FALSE(base::PathExists(work_.Append(L"moved.dll")));
  ::SetFileAttributesW(file.value().c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileConductorTest, HeldFileAcrossVolumesIsCopiedOnlyWhenLenient) {
  testing_support::WindowsMoveRules rules;
  rules.set_cross_volume(true);
  const base::FilePath file = work_.Append(L"vorelund.exe");
  ASSERT_TRUE(WriteTreeFile(file, "MZ"));
  const auto before = TreeSnapshot(work_);
  HeldFile held(file, FILE_SHARE_READ);
  ASSERT_TRUE(held.valid());
  // Strict fails and lenient succeeds, yet each leaves one CopiedEntry and the copy; Undo deletes
  // it, so the next pass starts from the same tree.
  for (const bool lenient : {false, true}) {
    FileConductor conductor(temp_);
    EXPECT_EQ(lenient, conductor.MoveEntry(file, work_.Append(L"copy.exe"), lenient));
    ASSERT_EQ(1u, conductor.journal().size());
    EXPECT_TRUE(std::holds_alternative<FileConductor::CopiedEntry>(conductor.journal()[0]));
    EXPECT_TRUE(base::PathExists(work_.Append(L"copy.exe")));
    conductor.Undo();
    EXPECT_EQ(before, TreeSnapshot(work_)) << lenient;
  }
}

}  // namespace
}  // namespace installer
