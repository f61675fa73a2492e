// Deletion, copying, moving and replacing.

#include <windows.h>

#include <functional>
#include <set>
#include <string>

#include "gtest/gtest.h"

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "testing/base_trace_recorder.h"
#include "testing/histogram_snapshot.h"
#include "testing/scoped_pending_renames_lock.h"
#include "testing/scoped_temp_dir.h"

namespace base {
namespace {

// Fixture for the file-operation tests. Each test gets its own temporary directory, builds its
// entries with Build, and checks the results with Listing and Read. Only the cross-volume,
// reboot-scheduling and histogram tests touch state outside that directory.
class FileOperationsTest : public testing::Test {
 protected:
  // A failed temporary directory stops the test before any PathOf result is used.
  void SetUp() override { ASSERT_TRUE(temp_dir_.IsValid()); }

  FilePath PathOf(std::wstring_view relative) const { return temp_dir_.path().Append(relative); }

  // Builds files and directories from relative names; a name ending in '\' is a directory.
  void Build(std::initializer_list<std::wstring_view> names) {
    for (std::wstring_view name : names) {
      if (name.back() == L'\\') {
        // The trailing backslash is stripped before creating, so "empty\\" makes a directory named
        // "empty".
        ASSERT_TRUE(CreateDirectoryTree(PathOf(name.substr(0, name.size() - 1))));
      } else {
        // The parent is created first, so "full\\sub\\b" works without listing "full\\sub\\"
        // separately. Every file gets the contents "data", which later checks compare against.
        ASSERT_TRUE(CreateDirectoryTree(PathOf(name).DirName()));
        ASSERT_TRUE(WriteFileFromView(PathOf(name), "data"));
      }
    }
  }

  // Every entry under `dir`, relative to it, directories with a trailing '\'.
  std::set<std::wstring> Listing(const FilePath& dir) const {
    std::set<std::wstring> result;
    // Recursive, and lists directories as well as files, so empty directories show up too.
    FileEnumerator e(dir, /*recursive=*/true, FileEnumerator::FILES | FileEnumerator::DIRECTORIES);
    for (FilePath p = e.Next(); !p.empty(); p = e.Next()) {
      FilePath relative;
      EXPECT_TRUE(dir.AppendRelativePath(p, &relative));
      // The trailing backslash lets an expected set tell a directory from a file, as in
      // "sub.log\\" next to "sub.log\\x.log".
      result.insert(relative.value() + (e.GetInfo().IsDirectory() ? L"\\" : L""));
    }
    return result;
  }

  std::string Read(const FilePath& path) const {
    std::string contents;
    // The failing path is added to the message, because callers read many paths.
    EXPECT_TRUE(ReadFileToString(path, &contents)) << path.AsUTF8Unsafe();
    return contents;
  }

  testing_support::ScopedTempDir temp_dir_;
};

// ---- Deletion -------------------------------------------------------------------------

TEST_F(FileOperationsTest, DeleteTrivialCases) {
  // An empty path returns true at once, before the length check or any system call.
  EXPECT_TRUE(DeletePath(FilePath()));
  // GetFileAttributesW fails with file-not-found, or with path-not-found when the parent is
  // missing. DoDeleteFile counts both as success.
  EXPECT_TRUE(DeletePath(PathOf(L"missing")));
  EXPECT_TRUE(DeletePath(PathOf(L"missing_parent\\missing")));
  EXPECT_TRUE(DeletePathRecursively(PathOf(L"missing")));

  // "C:\\" is 3 units, plus 257 gives 260. IsTooLong rejects sizes of 260 and more, so
  // DoDeleteFile sets ERROR_BAD_PATHNAME without touching the disk.
  const FilePath too_long(L"C:\\" + std::wstring(257, L'a'));
  ASSERT_EQ(260u, too_long.value().size());
  EXPECT_FALSE(DeletePath(too_long));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_PATHNAME), ::GetLastError());
}

TEST_F(FileOperationsTest, DeleteFilesAndDirectories) {
  Build({L"f", L"empty\\", L"full\\a", L"full\\sub\\b"});
  EXPECT_TRUE(DeletePath(PathOf(L"f")));
  EXPECT_FALSE(PathExists(PathOf(L"f")));
  EXPECT_TRUE(DeletePath(PathOf(L"empty")));
  EXPECT_FALSE(PathExists(PathOf(L"empty")));

  // A non-empty directory needs recursion.
  EXPECT_FALSE(DeletePath(PathOf(L"full")));
  // RemoveDirectoryW fails on a non-empty directory. That error is neither not-found code, so
  // DoDeleteFile returns false and leaves it as the last error.
  EXPECT_EQ(static_cast<DWORD>(ERROR_DIR_NOT_EMPTY), ::GetLastError());
  EXPECT_TRUE(DeletePathRecursively(PathOf(L"full")));
  EXPECT_FALSE(PathExists(PathOf(L"full")));
}

TEST_F(FileOperationsTest, ReadOnlyEntriesAreDeleted) {
  Build({L"ro", L"tree\\ro_inner"});
  ASSERT_TRUE(::SetFileAttributesW(PathOf(L"ro").value().c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(
      ::SetFileAttributesW(PathOf(L"tree\\ro_inner").value().c_str(), FILE_ATTRIBUTE_READONLY));
  // DoDeleteFile clears the read-only bit before DeleteFileW. For the nested file,
  // DeleteDirectoryContents clears it the same way.
  EXPECT_TRUE(DeletePath(PathOf(L"ro")));
  EXPECT_FALSE(PathExists(PathOf(L"ro")));
  EXPECT_TRUE(DeletePathRecursively(PathOf(L"tree")));
  EXPECT_FALSE(PathExists(PathOf(L"tree")));
}

TEST_F(FileOperationsTest, WildcardDeletesMatchingEntriesOfTheParent) {
  Build({L"dir\\a.log", L"dir\\b.log", L"dir\\keep.txt", L"dir\\sub.log\\x.log",
         L"dir\\sub.log\\y.txt"});
  // The '*' in the base name sends DoDeleteFile to DeleteDirectoryContents on "dir" with the
  // pattern "*.log". Without recursion that skips directories, so sub.log and its x.log survive.
  EXPECT_TRUE(DeletePath(PathOf(L"dir\\*.log")));
  // Without recursion a matching directory is skipped.
  EXPECT_EQ(
      (std::set<std::wstring>{L"keep.txt", L"sub.log\\", L"sub.log\\x.log", L"sub.log\\y.txt"}),
      Listing(PathOf(L"dir")));
}

TEST_F(FileOperationsTest, RecursiveWildcardEmptiesMatchingSubdirectoriesWithThePattern) {
  Build({L"dir\\a.log", L"dir\\keep.txt", L"dir\\sub.log\\x.log", L"dir\\sub.log\\y.txt"});
  // sub.log still holds y.txt, which does not match, so it cannot be removed.
  EXPECT_FALSE(DeletePathRecursively(PathOf(L"dir\\*.log")));
  EXPECT_EQ((std::set<std::wstring>{L"keep.txt", L"sub.log\\", L"sub.log\\y.txt"}),
            Listing(PathOf(L"dir")));
  ASSERT_TRUE(DeletePath(PathOf(L"dir\\sub.log\\y.txt")));
  // With y.txt gone, the same call empties sub.log and then removes it.
  EXPECT_TRUE(DeletePathRecursively(PathOf(L"dir\\*.log")));
  EXPECT_EQ((std::set<std::wstring>{L"keep.txt"}), Listing(PathOf(L"dir")));
}

TEST_F(FileOperationsTest, QuestionMarkIsAWildcardToo) {
  Build({L"dir\\a1", L"dir\\a2", L"dir\\a10"});
  // "?" stands for a single character here, so a1 and a2 match and a10 does not.
  EXPECT_TRUE(DeletePath(PathOf(L"dir\\a?")));
  EXPECT_EQ((std::set<std::wstring>{L"a10"}), Listing(PathOf(L"dir")));
}

TEST_F(FileOperationsTest, NonRecursiveWildcardLeavesDirectories) {
  Build({L"dir\\subdir\\x", L"dir\\file"});
  // Files matching "*" go, but without recursion the subdirectory is skipped entirely, contents
  // and all.
  EXPECT_TRUE(DeletePath(PathOf(L"dir\\*")));
  EXPECT_EQ((std::set<std::wstring>{L"subdir\\", L"subdir\\x"}), Listing(PathOf(L"dir")));
}

TEST_F(FileOperationsTest, DeleteDirectoryContentsReportsTheFirstErrorAndGoesOn) {
  Build({L"dir\\locked", L"dir\\other1", L"dir\\other2"});
  // Exclusive read and write sharing makes DeleteFileW on this file fail with a sharing violation
  // while the handle stays open.
  File locked(PathOf(L"dir\\locked"), File::FLAG_OPEN_EXISTING | File::FLAG_READ |
                                          File::FLAG_EXCLUSIVE_READ | File::FLAG_EXCLUSIVE_WRITE);
  ASSERT_TRUE(locked.IsValid());
  // DeleteDirectoryContents goes on after an error: other1 and other2 are still deleted, and only
  // the first nonzero error is returned.
  const uint32_t error = DeleteDirectoryContents(PathOf(L"dir"), L"*", /*recursive=*/true);
  EXPECT_EQ(static_cast<uint32_t>(ERROR_SHARING_VIOLATION), error);
  EXPECT_EQ((std::set<std::wstring>{L"locked"}), Listing(PathOf(L"dir")));
  locked.Close();
  EXPECT_EQ(0u, DeleteDirectoryContents(PathOf(L"dir"), L"*", /*recursive=*/true));
  // Under IGNORE_ERRORS a missing directory enumerates nothing, so there is no error to report.
  EXPECT_EQ(0u, DeleteDirectoryContents(PathOf(L"missing"), L"*", /*recursive=*/true));
}

TEST_F(FileOperationsTest, DeleteAfterRebootRefusesLongPaths) {
  // 303 units is over the 260 limit, so the call fails before MoveFileExW and nothing is
  // scheduled.
  EXPECT_FALSE(DeleteFileAfterReboot(FilePath(L"C:\\" + std::wstring(300, L'a'))));
}

// ---- Copying --------------------------------------------------------------------------

TEST_F(FileOperationsTest, CopyFileOverwritesOrNot) {
  Build({L"src", L"dst"});
  ASSERT_TRUE(WriteFileFromView(PathOf(L"src"), "new"));
  // fail_if_exists is passed on to CopyFileW, which refuses the existing target. dst keeps "data".
  EXPECT_FALSE(DoCopyFile(PathOf(L"src"), PathOf(L"dst"), /*fail_if_exists=*/true));
  EXPECT_EQ("data", Read(PathOf(L"dst")));
  // CopyFileToPath is DoCopyFile with fail_if_exists false, so the existing target is overwritten.
  EXPECT_TRUE(CopyFileToPath(PathOf(L"src"), PathOf(L"dst")));
  EXPECT_EQ("new", Read(PathOf(L"dst")));
  // CopyFileW fails on a missing source, and DoCopyFile returns before checking any attributes.
  EXPECT_FALSE(CopyFileToPath(PathOf(L"missing"), PathOf(L"dst2")));
}

TEST_F(FileOperationsTest, CopyOfAReadOnlyFileIsWritable) {
  Build({L"src"});
  ASSERT_TRUE(::SetFileAttributesW(PathOf(L"src").value().c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CopyFileToPath(PathOf(L"src"), PathOf(L"dst")));
  // After copying, DoCopyFile reads the destination's attributes and clears the read-only bit, so
  // the write below succeeds.
  EXPECT_FALSE(::GetFileAttributesW(PathOf(L"dst").value().c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(WriteFileFromView(PathOf(L"dst"), "changed"));
}

TEST_F(FileOperationsTest, CopyFileRefusesParentReferencesAndLongPaths) {
  Build({L"src", L"sub\\"});
  // ReferencesParent rejects any ".." component, even though "sub\\..\\src" names an existing file
  // inside the temp directory.
  EXPECT_FALSE(CopyFileToPath(PathOf(L"sub\\..\\src"), PathOf(L"dst")));
  EXPECT_FALSE(CopyFileToPath(PathOf(L"src"), PathOf(L"sub\\..\\dst")));
  // Neither refused call created the destination.
  EXPECT_FALSE(PathExists(PathOf(L"dst")));
  EXPECT_FALSE(CopyFileToPath(PathOf(L"src"), FilePath(L"C:\\" + std::wstring(300, L'a'))));
}

TEST_F(FileOperationsTest, CopyDirectoryIntoANewDirectory) {
  Build({L"src\\a", L"src\\sub\\b", L"src\\empty\\"});
  // dst does not exist, so base stays src and each entry keeps its relative name under dst. The
  // empty directory is copied because a recursive copy also enumerates DIRECTORIES.
  EXPECT_TRUE(DoCopyDirectory(PathOf(L"src"), PathOf(L"dst"), /*recursive=*/true,
                              /*fail_if_exists=*/false));
  EXPECT_EQ(Listing(PathOf(L"src")), Listing(PathOf(L"dst")));
  EXPECT_EQ("data", Read(PathOf(L"dst\\sub\\b")));
}

TEST_F(FileOperationsTest, CopyDirectoryIntoAnExistingDirectoryKeepsItsName) {
  Build({L"src\\a", L"src\\sub\\b", L"dst\\"});
  // dst exists and the copy is recursive, so base becomes src's parent and the relative names keep
  // their "src\\" prefix. For example, src\\sub\\b lands at dst\\src\\sub\\b.
  EXPECT_TRUE(DoCopyDirectory(PathOf(L"src"), PathOf(L"dst"), /*recursive=*/true,
                              /*fail_if_exists=*/false));
  EXPECT_EQ((std::set<std::wstring>{L"src\\", L"src\\a", L"src\\sub\\", L"src\\sub\\b"}),
            Listing(PathOf(L"dst")));
}

TEST_F(FileOperationsTest, NonRecursiveCopyTakesTheTopLevelFilesOnly) {
  Build({L"src\\a", L"src\\sub\\b", L"dst\\"});
  // A non-recursive copy enumerates only top-level files. base stays src even though dst exists,
  // so a lands at dst\\a and sub is never created.
  EXPECT_TRUE(DoCopyDirectory(PathOf(L"src"), PathOf(L"dst"), /*recursive=*/false,
                              /*fail_if_exists=*/false));
  EXPECT_EQ((std::set<std::wstring>{L"a"}), Listing(PathOf(L"dst")));
}

TEST_F(FileOperationsTest, CopyDirectoryIntoItselfFailsWithNothingWritten) {
  Build({L"src\\a", L"src\\sub\\b"});
  const std::set<std::wstring> before = Listing(PathOf(L"src"));
  // For a target that does not exist, the check resolves its parent instead. "src\\new" resolves
  // to src itself, and "src\\sub\\new" to src\\sub, whose parent is src. FoldCase makes "SRC" and
  // "Src" compare equal to "src".
  const FilePath kTargets[] = {
      PathOf(L"src"),               // Itself (existing).
      PathOf(L"src\\sub"),          // An existing subdirectory.
      PathOf(L"src\\new"),          // A new directory inside it.
      PathOf(L"src\\sub\\new"),     // A new directory deeper inside.
      PathOf(L"src\\sub\\.\\new"),  // The same, spelled with a ".".
      PathOf(L"src/sub/new"),       // The same, with forward slashes.
      PathOf(L"SRC\\Sub\\new"),     // The same, in other letter case.
      PathOf(L"Src"),               // Itself, in other letter case.
  };
  for (const FilePath& target : kTargets) {
    EXPECT_FALSE(DoCopyDirectory(PathOf(L"src"), target, /*recursive=*/true,
                                 /*fail_if_exists=*/false))
        << target.AsUTF8Unsafe();
    // The refusal comes before the first CreateDirectoryW, so src is left exactly as before.
    EXPECT_EQ(before, Listing(PathOf(L"src"))) << target.AsUTF8Unsafe();
  }
}

TEST_F(FileOperationsTest, CopyDirectoryFailures) {
  Build({L"src\\a", L"dst\\a"});
  // A missing source fails before any directory is created: either its absolute path cannot be
  // resolved or PathExists is false.
  EXPECT_FALSE(DoCopyDirectory(PathOf(L"missing"), PathOf(L"out"), true, false));
  EXPECT_FALSE(PathExists(PathOf(L"out")));
  // fail_if_exists stops at the first existing file.
  EXPECT_FALSE(DoCopyDirectory(PathOf(L"src"), PathOf(L"dst"), /*recursive=*/false,
                               /*fail_if_exists=*/true));
  // IsTooLong rejects the 303-unit target before either path is resolved.
  EXPECT_FALSE(
      DoCopyDirectory(PathOf(L"src"), FilePath(L"C:\\" + std::wstring(300, L'a')), true, false));
}

TEST_F(FileOperationsTest, CopyASingleFileThroughTheDirectoryCopy) {
  Build({L"file"});
  // On the first pass current equals base, so target is "copy" itself. A file source has
  // is_directory false and goes straight to DoCopyFile.
  EXPECT_TRUE(DoCopyDirectory(PathOf(L"file"), PathOf(L"copy"), /*recursive=*/false,
                              /*fail_if_exists=*/false));
  EXPECT_EQ("data", Read(PathOf(L"copy")));
}

// ---- Moving ---------------------------------------------------------------------------

TEST_F(FileOperationsTest, MoveFilesAndDirectories) {
  Build({L"f", L"target", L"dir\\inner"});
  ASSERT_TRUE(WriteFileFromView(PathOf(L"f"), "moved"));
  // MoveUnsafe passes MOVEFILE_REPLACE_EXISTING, so the existing "target" file is overwritten.
  EXPECT_TRUE(Move(PathOf(L"f"), PathOf(L"target")));
  EXPECT_FALSE(PathExists(PathOf(L"f")));
  EXPECT_EQ("moved", Read(PathOf(L"target")));

  // A rename on the same volume succeeds in MoveFileExW, so no copy fallback runs.
  EXPECT_TRUE(Move(PathOf(L"dir"), PathOf(L"renamed")));
  EXPECT_FALSE(PathExists(PathOf(L"dir")));
  EXPECT_EQ("data", Read(PathOf(L"renamed\\inner")));
}

TEST_F(FileOperationsTest, MoveFailuresKeepTheSource) {
  Build({L"f", L"sub\\"});
  // Move rejects ".." in either path before calling MoveUnsafe.
  EXPECT_FALSE(Move(PathOf(L"sub\\..\\f"), PathOf(L"g")));
  EXPECT_FALSE(Move(PathOf(L"f"), PathOf(L"sub\\..\\g")));
  // MoveUnsafe skips the ".." check but still refuses paths of 260 units or more.
  EXPECT_FALSE(MoveUnsafe(PathOf(L"f"), FilePath(L"C:\\" + std::wstring(300, L'a'))));
  // None of the three refusals touched the source.
  EXPECT_TRUE(PathExists(PathOf(L"f")));
  ::SetLastError(0);
  // The last error was cleared first, so the check proves this call set it. MoveFileExW fails, the
  // source is not a directory so no copy is tried, and MoveFileExW's error is restored before
  // returning.
  EXPECT_FALSE(MoveUnsafe(PathOf(L"missing"), PathOf(L"g")));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());
}

// Another volume for cross-volume moves: under Wine, Z:\dev\shm is a tmpfs, a different
// device from the prefix's C: drive. Empty when there is none.
FilePath OtherVolumeDir() {
  const FilePath shm(L"Z:\\dev\\shm");
  if (!DirectoryExists(shm) || !PathIsWritable(shm))
    return FilePath();
  // A per-process name keeps test processes that run at once out of each other's directories.
  return shm.Append(L"brelto_move_" + std::to_wstring(::GetCurrentProcessId()));
}

TEST_F(FileOperationsTest, MoveAcrossVolumes) {
  const FilePath other = OtherVolumeDir();
  if (other.empty())
    GTEST_SKIP() << "no second volume";
  ASSERT_TRUE(CreateDirectoryTree(other));
  Build({L"tree\\a", L"tree\\sub\\b", L"file"});

  // A directory cannot be renamed across volumes: it is copied, then deleted.
  EXPECT_TRUE(MoveUnsafe(PathOf(L"tree"), other.Append(L"tree")));
  // The source is gone only because the copy-and-delete fallback finished both steps.
  EXPECT_FALSE(PathExists(PathOf(L"tree")));
  EXPECT_EQ((std::set<std::wstring>{L"a", L"sub\\", L"sub\\b"}), Listing(other.Append(L"tree")));
  // A file moves through the system's copy-allowed move.
  EXPECT_TRUE(Move(PathOf(L"file"), other.Append(L"file")));
  EXPECT_FALSE(PathExists(PathOf(L"file")));
  EXPECT_EQ("data", Read(other.Append(L"file")));
  // And back.
  EXPECT_TRUE(MoveUnsafe(other.Append(L"tree"), PathOf(L"back")));
  EXPECT_EQ("data", Read(PathOf(L"back\\sub\\b")));
  // Removes the per-process directory, so nothing is left on the other volume.
  EXPECT_TRUE(DeletePathRecursively(other));
}

TEST_F(FileOperationsTest, DeleteAfterRebootIsScheduled) {
  // The list is machine-wide: restoring it below must not drop another test process's entries.
  testing_support::ScopedPendingRenamesLock pending_renames_lock;
  // The lock must be held from the first read to the restore, because the restore writes back
  // exactly what was read.
  ASSERT_TRUE(pending_renames_lock.held());
  Build({L"pending"});
  HKEY key = nullptr;
  const wchar_t kSessionManager[] = L"System\\CurrentControlSet\\Control\\Session Manager";
  // KEY_SET_VALUE is needed for the restore at the end.
  ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0,
                                           KEY_QUERY_VALUE | KEY_SET_VALUE, &key));
  auto read_pending = [key] {
    DWORD type = 0, size = 0;
    // The first query passes no buffer and only fetches the size. A missing value returns an empty
    // string, which the restore later treats as "delete the value".
    if (::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
      return std::wstring();
    }
    // size is in bytes, so it is divided into wchar_t units. The string keeps the embedded null
    // separators of the multi-string, and the restore writes the same bytes back.
    std::wstring value(size / sizeof(wchar_t), L'\0');
    ::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                       reinterpret_cast<BYTE*>(value.data()), &size);
    return value;
  };
  const std::wstring before = read_pending();
  ASSERT_TRUE(DeleteFileAfterReboot(PathOf(L"pending")));
  const std::wstring after = read_pending();
  // find scans across the embedded nulls, so the entry may sit anywhere in the list.
  EXPECT_NE(std::wstring::npos, after.find(PathOf(L"pending").BaseName().value()));
  EXPECT_TRUE(PathExists(PathOf(L"pending")));  // Nothing happens before the reboot.
  // Leave the prefix as it was.
  if (before.empty()) {
    ::RegDeleteValueW(key, L"PendingFileRenameOperations");
  } else {
    ::RegSetValueExW(key, L"PendingFileRenameOperations", 0, REG_MULTI_SZ,
                     reinterpret_cast<const BYTE*>(before.data()),
                     static_cast<DWORD>(before.size() * sizeof(wchar_t)));
  }
  ::RegCloseKey(key);
}

// ---- Replacing ------------------------------------------------------------------------

int32_t ReplaceSampleCount(int32_t sample) {
  testing_support::HistogramSnapshot snapshot;
  // Returns 0 when the histogram has no samples yet. Tests compare before and after, because
  // earlier tests in the process also record samples.
  if (!testing_support::GetHistogramSnapshot("Windows.ReplaceFileResult", &snapshot))
    return 0;
  auto it = snapshot.counts.find(sample);
  return it == snapshot.counts.end() ? 0 : it->second;
}

TEST_F(FileOperationsTest, ReplaceSwapsTheContentsAndLeavesNoBackup) {
  Build({L"dir\\from", L"dir\\to"});
  ASSERT_TRUE(WriteFileFromView(PathOf(L"dir\\from"), "replacement"));
  // Bucket 0 is what RecordReplaceFileResult records when ::ReplaceFileW succeeds.
  const int32_t before = ReplaceSampleCount(0);
  File::Error error = File::FILE_OK;
  EXPECT_TRUE(ReplaceFileW(PathOf(L"dir\\from"), PathOf(L"dir\\to"), &error));
  EXPECT_EQ("replacement", Read(PathOf(L"dir\\to")));
  EXPECT_FALSE(PathExists(PathOf(L"dir\\from")));
  // The temporary backup name was deleted on close and again after the swap, so only "to" remains.
  EXPECT_EQ((std::set<std::wstring>{L"to"}), Listing(PathOf(L"dir")));
  EXPECT_EQ(before + 1, ReplaceSampleCount(0));
}

TEST_F(FileOperationsTest, ReplaceOntoAMissingTargetFallsBackToAMove) {
  Build({L"dir\\from"});
  // With the target missing, an ERROR_FILE_NOT_FOUND from ::ReplaceFileW records 6, or 7 if the
  // fallback MoveFileW worked. Summing both buckets counts the call either way.
  const int32_t before = ReplaceSampleCount(6) + ReplaceSampleCount(7);
  // A null error pointer is accepted; it is only written on failure.
  EXPECT_TRUE(ReplaceFileW(PathOf(L"dir\\from"), PathOf(L"dir\\to"), nullptr));
  EXPECT_EQ("data", Read(PathOf(L"dir\\to")));
  EXPECT_EQ((std::set<std::wstring>{L"to"}), Listing(PathOf(L"dir")));
  EXPECT_EQ(before + 1, ReplaceSampleCount(6) + ReplaceSampleCount(7));
}

TEST_F(FileOperationsTest, ReplaceWithAMissingSourceKeepsTheTarget) {
  Build({L"dir\\to"});
  File::Error error = File::FILE_OK;
  // ::ReplaceFileW and the fallback MoveFileW both fail. If the replace error maps to not-found,
  // the reported error is taken from the last file error after the move instead.
  EXPECT_FALSE(ReplaceFileW(PathOf(L"dir\\missing"), PathOf(L"dir\\to"), &error));
  EXPECT_NE(File::FILE_OK, error);
  EXPECT_EQ("data", Read(PathOf(L"dir\\to")));
  // The target is untouched and no backup name is left behind.
  EXPECT_EQ((std::set<std::wstring>{L"to"}), Listing(PathOf(L"dir")));
}

TEST(ReplaceFileResultTest, Samples) {
  const struct {
    bool backup_used;
    std::optional<uint32_t> error;
    std::optional<bool> moved;
    int32_t expected;
  } kCases[] = {
      {true, std::nullopt, std::nullopt, 0},
      {true, ERROR_UNABLE_TO_REMOVE_REPLACED, false, 2},
      {true, ERROR_UNABLE_TO_REMOVE_REPLACED, true, 3},
      {true, ERROR_UNABLE_TO_MOVE_REPLACEMENT, false, 4},
      {true, ERROR_UNABLE_TO_MOVE_REPLACEMENT, true, 5},
      {false, ERROR_FILE_NOT_FOUND, false, 6},
      {false, ERROR_FILE_NOT_FOUND, true, 7},
      {true, ERROR_ACCESS_DENIED, false, 8},
      {true, ERROR_ACCESS_DENIED, true, 9},
      {false, ERROR_UNABLE_TO_MOVE_REPLACEMENT, false, 10},
      {false, ERROR_UNABLE_TO_MOVE_REPLACEMENT, true, 11},
  };
  for (const auto& c : kCases) {
    const int32_t before = ReplaceSampleCount(c.expected);
    // Example: backup used with ERROR_UNABLE_TO_MOVE_REPLACEMENT gives 4, and a successful move
    // adds one, giving 5. The same error without a backup gives 10. ERROR_ACCESS_DENIED falls to
    // the default, 8.
    RecordReplaceFileResult(c.backup_used, c.error, c.moved);
    EXPECT_EQ(before + 1, ReplaceSampleCount(c.expected)) << c.expected;
  }
  // Bucket 1 is never recorded. Success gives 0, the increment happens only with an error, and
  // every error case starts from an even value from 2 to 10.
  EXPECT_EQ(0, ReplaceSampleCount(1));
}

// ---- Tracing --------------------------------------------------------------------------

TEST_F(FileOperationsTest, EachOperationOpensItsNamedBlockingScope) {
  // The cases run in order on shared files: the copy case creates g, which the MoveUnsafe case
  // then renames to h.
  Build({L"f", L"dir\\a"});
  const struct {
    const char* name;
    std::function<void()> operation;
  } kCases[] = {
      {"DoDeleteFile", [&] { DeletePath(PathOf(L"missing")); }},
      {"DoCopyFile", [&] { CopyFileToPath(PathOf(L"f"), PathOf(L"g")); }},
      {"DoCopyDirectory", [&] { DoCopyDirectory(PathOf(L"missing"), PathOf(L"x"), true, false); }},
      {"MoveUnsafe", [&] { MoveUnsafe(PathOf(L"g"), PathOf(L"h")); }},
      {"IsLink", [&] { IsLink(PathOf(L"f")); }},
      {"DeleteFileAfterReboot",
       [&] { DeleteFileAfterReboot(FilePath(L"C:\\" + std::wstring(300, L'a'))); }},
      {"ReplaceFileW", [&] { ReplaceFileW(PathOf(L"missing"), PathOf(L"f"), nullptr); }},
  };
  for (const auto& c : kCases) {
    // A fresh recorder for each case keeps slices from earlier cases out.
    testing_support::BaseTraceRecorder recorder;
    c.operation();
    const std::vector<std::string> names = recorder.FunctionsOfSlices("ScopedBlockingCall");
    ASSERT_FALSE(names.empty()) << c.name;
    // The first scope must be the called function's own. DeletePath and CopyFileToPath open none
    // themselves, so their scopes carry the names DoDeleteFile and DoCopyFile.
    EXPECT_EQ(c.name, names.front());
  }
}

// ---- Links ----------------------------------------------------------------------------

TEST_F(FileOperationsTest, PlainEntriesAreNoLinks) {
  Build({L"f", L"d\\"});
  // A plain file or directory lacks the reparse-point attribute, so IsLink returns false without
  // opening it.
  EXPECT_FALSE(IsLink(PathOf(L"f")));
  EXPECT_FALSE(IsLink(PathOf(L"d")));
  // GetFileAttributesW fails on a missing path, and IsLink returns false at its first check.
  EXPECT_FALSE(IsLink(PathOf(L"missing")));
}

}  // namespace
}  // namespace base
