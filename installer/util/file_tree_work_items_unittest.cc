// The file-tree work items: copy, move, delete and create-directory, each Do and its
// rollback, compared byte for byte against the tree as it was.

#include <windows.h>

#include <map>
#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "installer/util/copy_tree_work_item.h"
#include "installer/util/create_dir_work_item.h"
#include "installer/util/delete_tree_work_item.h"
#include "installer/util/duplicate_tree_detector.h"
#include "installer/util/move_tree_work_item.h"
#include "installer/util/work_item_list.h"
#include "testing/file_conductor_move_rules.h"
#include "testing/file_tree_snapshot.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

using testing_support::TreeSnapshot;
using testing_support::WriteTreeFile;

// Each test gets a fresh temporary root holding two directories. work_ holds the trees under test.
// temp_ is passed to every work item as the place to park what it moves aside. Snapshots cover
// work_ only, so parked copies never show in the comparisons, and temp_ is checked on its own for
// emptiness after an item is rolled back or destroyed.
class FileTreeWorkItemTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.IsValid());
    temp_ = root_.path().Append(L"temp");
    work_ = root_.path().Append(L"work");
    ASSERT_TRUE(base::CreateDirectoryTree(temp_));
    ASSERT_TRUE(base::CreateDirectoryTree(work_));
  }

  // Only the first file's bytes depend on flavour, so two trees differ in that file's size only
  // when the flavours differ in length: "new" and "old" both give 6 bytes, while "old-and-longer"
  // gives 17.
  void MakeTree(const base::FilePath& dir, const std::string& flavour) {
    ASSERT_TRUE(WriteTreeFile(dir.Append(L"vorelund.exe"), "MZ " + flavour));
    ASSERT_TRUE(WriteTreeFile(dir.Append(L"Installer").Append(L"brlstp.exe"), "setup"));
  }

  testing_support::ScopedTempDir root_;
  base::FilePath temp_;
  base::FilePath work_;
};

TEST_F(FileTreeWorkItemTest, CopyOntoMissingDestinationAndRollback) {
  const base::FilePath source = work_.Append(L"src");
  MakeTree(source, "new");
  // Taken before Do, while dest does not exist yet, so Rollback must remove the whole dest
  // directory and not just the files in it.
  const auto before = TreeSnapshot(work_);
  std::unique_ptr<WorkItem> item(
      WorkItem::CreateCopyTreeWorkItem(source, work_.Append(L"dest"), temp_));
  ASSERT_TRUE(item->Do());
  EXPECT_EQ(TreeSnapshot(source), TreeSnapshot(work_.Append(L"dest")));
  item->Rollback();
  EXPECT_EQ(before, TreeSnapshot(work_));
  // Nothing existed at dest to park, and Rollback leaves nothing behind in temp_.
  EXPECT_TRUE(base::IsDirectoryEmpty(temp_));
}

// The old dest carries a file the source lacks. The first item checks that Do replaces the tree
// rather than merging into it, and that Rollback brings the extra file back. The second item
// checks that a committed copy keeps the old tree only for the item's lifetime.
TEST_F(FileTreeWorkItemTest, CopyParksTheOldDestinationUntilDestroyed) {
  const base::FilePath source = work_.Append(L"src");
  const base::FilePath dest = work_.Append(L"dest");
  MakeTree(source, "new");
  MakeTree(dest, "old");
  ASSERT_TRUE(WriteTreeFile(dest.Append(L"only_old.txt"), "x"));
  const auto before = TreeSnapshot(work_);
  {
    std::unique_ptr<WorkItem> item(WorkItem::CreateCopyTreeWorkItem(source, dest, temp_));
    ASSERT_TRUE(item->Do());
    EXPECT_EQ(TreeSnapshot(source), TreeSnapshot(dest));  // No leftovers of the old tree.
    item->Rollback();
    EXPECT_EQ(before, TreeSnapshot(work_));
  }
  {
    std::unique_ptr<WorkItem> item(WorkItem::CreateCopyTreeWorkItem(source, dest, temp_));
    ASSERT_TRUE(item->Do());
    // The old tree was moved into temp_ rather than deleted, which is what lets Rollback restore
    // it.
    EXPECT_FALSE(base::IsDirectoryEmpty(temp_));
  }
  EXPECT_TRUE(base::IsDirectoryEmpty(temp_));  // The parked old tree went with the item.
  EXPECT_EQ(TreeSnapshot(source), TreeSnapshot(dest));
}

// "old-and-longer" makes dest's exe 17 bytes against the source's 6, so skip_if_identical does not
// apply and Do really swaps the trees; Rollback must then put both source and dest back.
TEST_F(FileTreeWorkItemTest, MoveReplacesTheDestinationAndRollbackRestoresBoth) {
  const base::FilePath source = work_.Append(L"src");
  const base::FilePath dest = work_.Append(L"dest");
  MakeTree(source, "new");
  MakeTree(dest, "old-and-longer");
  const auto before = TreeSnapshot(work_);
  const auto source_tree = TreeSnapshot(source);
  std::unique_ptr<WorkItem> item = WorkItem::CreateMoveTreeWorkItem(
      source, dest, temp_, MoveTreeOptions{.skip_if_identical = true});
  ASSERT_TRUE(item->Do());
  EXPECT_FALSE(base::PathExists(source));
  EXPECT_EQ(source_tree, TreeSnapshot(dest));
  item->Rollback();
  EXPECT_EQ(before, TreeSnapshot(work_));
}

// Both exes are 6 bytes and the identity check ignores entries found only in dest, so the trees
// count as identical. Do leaves dest as it is, including the extra file and the "xyz" bytes, and
// only removes source, which Rollback brings back.
TEST_F(FileTreeWorkItemTest, MoveWithIdenticalDestinationOnlyDeletesTheSource) {
  const base::FilePath source = work_.Append(L"src");
  const base::FilePath dest = work_.Append(L"dest");
  MakeTree(source, "abc");
  MakeTree(dest, "xyz");  // Same sizes, other bytes: counts as identical.
  ASSERT_TRUE(WriteTreeFile(dest.Append(L"only_in_dest.txt"), "x"));
  const auto before = TreeSnapshot(work_);
  const auto dest_tree = TreeSnapshot(dest);
  std::unique_ptr<WorkItem> item = WorkItem::CreateMoveTreeWorkItem(
      source, dest, temp_, MoveTreeOptions{.skip_if_identical = true});
  ASSERT_TRUE(item->Do());
  EXPECT_FALSE(base::PathExists(source));
  EXPECT_EQ(dest_tree, TreeSnapshot(dest));
  item->Rollback();
  EXPECT_EQ(before, TreeSnapshot(work_));
}

// Both modes run on the same paths; the deletions at the end of each pass let the second pass
// build its trees from nothing.
TEST_F(FileTreeWorkItemTest, MoveOfAFileInUseFailsStrictlyAndSucceedsLeniently) {
  for (const bool lenient : {false, true}) {
    const base::FilePath source = work_.Append(L"src");
    const base::FilePath dest = work_.Append(L"dest");
    MakeTree(source, "new");
    MakeTree(dest, "old");
    const auto before = TreeSnapshot(work_);
    testing_support::WindowsMoveRules rules;
    rules.AddHeldFile(source.Append(L"vorelund.exe"));
    // Sharing only reads keeps the file from being deleted or renamed while the handle is open,
    // which is what blocks the removal of the source.
    HANDLE held = ::CreateFileW(source.Append(L"vorelund.exe").value().c_str(), GENERIC_READ,
                                FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    std::unique_ptr<WorkItem> item(WorkItem::CreateMoveTreeWorkItem(
        source, dest, temp_, MoveTreeOptions{.lenient_deletion = lenient}));
    // Strict mode fails Do. Lenient mode succeeds, and the new exe is already in dest even though
    // the held source file could not be removed.
    EXPECT_EQ(lenient, item->Do());
    if (lenient) {
      std::string exe;
      ASSERT_TRUE(base::ReadFileToString(dest.Append(L"vorelund.exe"), &exe));
      EXPECT_EQ("MZ new", exe);
    }
    // Restoring the tree must succeed while the file is still held open.
    item->Rollback();
    ::CloseHandle(held);
    EXPECT_EQ(before, TreeSnapshot(work_)) << lenient;
    // Destroying the item must clear anything it parked, in either mode.
    item.reset();
    EXPECT_TRUE(base::IsDirectoryEmpty(temp_));
    ASSERT_TRUE(base::DeletePathRecursively(source));
    ASSERT_TRUE(base::DeletePathRecursively(dest));
  }
}

// The tree is deleted and then restored in full from what was parked in temp_.
TEST_F(FileTreeWorkItemTest, DeleteTreeAndRollback) {
  const base::FilePath tree = work_.Append(L"1.0.0.0");
  MakeTree(tree, "old");
  const auto before = TreeSnapshot(work_);
  std::unique_ptr<WorkItem> item(WorkItem::CreateDeleteTreeWorkItem(tree, temp_));
  ASSERT_TRUE(item->Do());
  EXPECT_FALSE(base::PathExists(tree));
  item->Rollback();
  EXPECT_EQ(before, TreeSnapshot(work_));

  // An empty path makes Do succeed without parking anything in temp_.
  std::unique_ptr<WorkItem> nothing(WorkItem::CreateDeleteTreeWorkItem(base::FilePath(), temp_));
  EXPECT_TRUE(nothing->Do());
  EXPECT_TRUE(base::IsDirectoryEmpty(temp_));
}

// Do fails because the held file blocks the deletion. Rollback after that failed Do must still
// leave work_ exactly as it was, whatever part of the tree had already been moved aside.
TEST_F(FileTreeWorkItemTest, DeleteTreeWithAFileInUseFailsAndRollbackRestores) {
  const base::FilePath tree = work_.Append(L"1.0.0.0");
  MakeTree(tree, "old");
  const auto before = TreeSnapshot(work_);
  testing_support::WindowsMoveRules rules;
  rules.AddHeldFile(tree.Append(L"vorelund.exe"));
  HANDLE held = ::CreateFileW(tree.Append(L"vorelund.exe").value().c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  std::unique_ptr<WorkItem> item(WorkItem::CreateDeleteTreeWorkItem(tree, temp_));
  EXPECT_FALSE(item->Do());
  item->Rollback();
  ::CloseHandle(held);
  EXPECT_EQ(before, TreeSnapshot(work_));
}

// Two levels are missing below work_. top_path reports the highest one created, so Rollback
// removes upper and path but keeps work_, which existed before.
TEST_F(FileTreeWorkItemTest, CreateDirMakesMissingLevelsAndRollbackRemovesThem) {
  const base::FilePath upper = work_.Append(L"Vorelund");
  const base::FilePath path = upper.Append(L"Brelto");
  std::unique_ptr<CreateDirWorkItem> item(WorkItem::CreateCreateDirWorkItem(path));
  ASSERT_TRUE(item->Do());
  EXPECT_TRUE(base::DirectoryExists(path));
  EXPECT_EQ(upper, item->top_path());
  item->Rollback();
  EXPECT_FALSE(base::PathExists(upper));
  EXPECT_TRUE(base::DirectoryExists(work_));
}

// A file added under upper after Do makes that directory non-empty, so Rollback removes only the
// empty directory created below it.
TEST_F(FileTreeWorkItemTest, CreateDirRollbackKeepsDirectoriesThatGainedContent) {
  const base::FilePath upper = work_.Append(L"Vorelund");
  std::unique_ptr<CreateDirWorkItem> item(
      WorkItem::CreateCreateDirWorkItem(upper.Append(L"Brelto")));
  ASSERT_TRUE(item->Do());
  ASSERT_TRUE(WriteTreeFile(upper.Append(L"later.txt"), "x"));
  item->Rollback();
  EXPECT_FALSE(base::PathExists(upper.Append(L"Brelto")));
  EXPECT_TRUE(base::PathExists(upper.Append(L"later.txt")));
}

// An existing directory succeeds with nothing created; a file, a relative path and a path below a
// file all fail. In every case top_path stays empty, so the Rollback calls must leave work_ and
// the file untouched.
TEST_F(FileTreeWorkItemTest, CreateDirOnExistingPaths) {
  struct Case {
    base::FilePath path;
    bool result;
  };
  ASSERT_TRUE(WriteTreeFile(work_.Append(L"file"), "x"));
  const Case cases[] = {
      {work_, true},
      {work_.Append(L"file"), false},
      {base::FilePath(L"relative\\dir"), false},
      {work_.Append(L"file").Append(L"below"), false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CreateDirWorkItem> item(WorkItem::CreateCreateDirWorkItem(c.path));
    EXPECT_EQ(c.result, item->Do()) << c.path;
    EXPECT_TRUE(item->top_path().empty()) << c.path;
    item->Rollback();
  }
  EXPECT_TRUE(base::DirectoryExists(work_));
  EXPECT_TRUE(base::PathExists(work_.Append(L"file")));
}

// Every entry of the first path is checked against the second by kind and size only, never the
// other way round. "123" and "456" give equal sizes, so a matches b. b's extra file matters only
// when b comes first. "setup!" makes a's installer file 6 bytes against b's 5. A file compared
// with a directory or with a missing path fails, while two files of equal size match.
TEST_F(FileTreeWorkItemTest, IdenticalHierarchyComparesKindsAndSizesOneWay) {
  const base::FilePath a = work_.Append(L"a");
  const base::FilePath b = work_.Append(L"b");
  MakeTree(a, "123");
  MakeTree(b, "456");
  EXPECT_TRUE(IsIdenticalFileHierarchy(a, b));
  ASSERT_TRUE(WriteTreeFile(b.Append(L"extra"), "only in b"));
  EXPECT_TRUE(IsIdenticalFileHierarchy(a, b));
  EXPECT_FALSE(IsIdenticalFileHierarchy(b, a));
  ASSERT_TRUE(WriteTreeFile(a.Append(L"Installer").Append(L"brlstp.exe"), "setup!"));
  EXPECT_FALSE(IsIdenticalFileHierarchy(a, b));
  EXPECT_FALSE(IsIdenticalFileHierarchy(a.Append(L"vorelund.exe"), b));
  EXPECT_FALSE(IsIdenticalFileHierarchy(a, work_.Append(L"missing")));
  EXPECT_TRUE(IsIdenticalFileHierarchy(a.Append(L"vorelund.exe"), b.Append(L"vorelund.exe")));
}

// The last item copies a missing source, so the list fails only after the first four items have
// changed the trees. Rollback must then undo the directory creation, the move, the copy and the
// deletion together.
TEST_F(FileTreeWorkItemTest, FailedListRestoresEveryTree) {
  const base::FilePath install = work_.Append(L"Application");
  MakeTree(install.Append(L"1.0.0.0"), "old");
  MakeTree(work_.Append(L"unpacked").Append(L"2.0.0.0"), "new");
  const auto before = TreeSnapshot(work_);
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->AddCreateDirWorkItem(install.Append(L"2.0.0.0").Append(L"Installer"));
  list->AddMoveTreeWorkItem(work_.Append(L"unpacked").Append(L"2.0.0.0"),
                            install.Append(L"2.0.0.0"), temp_, MoveTreeOptions{});
  // This copy reads from where the move put the new tree, so it only works when it runs after the
  // move.
  list->AddCopyTreeWorkItem(install.Append(L"2.0.0.0").Append(L"vorelund.exe"),
                            install.Append(L"vorelund.exe"), temp_);
  list->AddDeleteTreeWorkItem(install.Append(L"1.0.0.0"), temp_);
  list->AddCopyTreeWorkItem(work_.Append(L"missing"), install.Append(L"x"), temp_);
  ASSERT_FALSE(list->Do());
  list->Rollback();
  EXPECT_EQ(before, TreeSnapshot(work_));
  list.reset();
  // Destroying the list clears every tree its items parked.
  EXPECT_TRUE(base::IsDirectoryEmpty(temp_));
}

TEST_F(FileTreeWorkItemTest, CreateDirOverAFileSaysWhatIsThere) {
  const base::FilePath file = work_.Append(L"file");
  ASSERT_TRUE(WriteTreeFile(file, "x"));
  // Read before Do so that the expected log line carries the file's attributes as a decimal
  // number.
  const DWORD attributes = ::GetFileAttributesW(file.value().c_str());
  testing_support::ScopedLogCapture capture;
  std::unique_ptr<CreateDirWorkItem> item(WorkItem::CreateCreateDirWorkItem(file));
  EXPECT_FALSE(item->Do());
  EXPECT_TRUE(capture.Contains(
      base::LOGGING_ERROR, file.AsUTF8Unsafe() + " exists but is not a directory (attributes = " +
                               std::to_string(attributes) + ")"));
}

}  // namespace
}  // namespace installer
