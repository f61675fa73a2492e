/*
 * Builds a small tree of files and folders in a temporary directory and checks what FileEnumerator
 * lists under each type mask, recursion setting, pattern and folder search policy. It also checks
 * the entry info, error reporting and the IsDirectoryEmpty helper. SetUp recreates the tree before
 * every test. Collect drains an enumerator into a set of paths relative to the temporary root, so
 * listing order never matters.
 */
#include "base/files/file_enumerator.h"

#include <set>
#include <string>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/scoped_temp_dir.h"

namespace base {
namespace {

class FileEnumeratorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.IsValid());
    // root: a.tmp, b.txt, one.tmp\ (x.tmp, y.txt, deep\ (z.txt)), two\ (w.tmp)
    for (const wchar_t* dir : {L"one.tmp\\deep", L"two"})
      ASSERT_TRUE(CreateDirectoryTree(PathOf(dir)));
    // Each file holds the five bytes "12345", which InfoOfTheCurrentEntry reads back as a size of
    // 5.
    for (const wchar_t* file : {L"a.tmp", L"b.txt", L"one.tmp\\x.tmp", L"one.tmp\\y.txt",
                                L"one.tmp\\deep\\z.txt", L"two\\w.tmp"}) {
      ASSERT_TRUE(WriteFileFromView(PathOf(file), "12345"));
    }
  }

  FilePath PathOf(std::wstring_view relative) const { return temp_dir_.path().Append(relative); }

  // Drains `e` until Next returns an empty path. Each path must lie under the temporary root, and
  // GetInfo must name the same entry, which checks that the info follows the path just returned;
  // duplicates collapse in the set.
  std::set<std::wstring> Collect(FileEnumerator& e) const {
    std::set<std::wstring> result;
    for (FilePath p = e.Next(); !p.empty(); p = e.Next()) {
      FilePath relative;
      EXPECT_TRUE(temp_dir_.path().AppendRelativePath(p, &relative)) << p.AsUTF8Unsafe();
      EXPECT_EQ(relative.BaseName().value(), e.GetInfo().GetName().value());
      result.insert(relative.value());
    }
    return result;
  }

  testing_support::ScopedTempDir temp_dir_;
};

using Set = std::set<std::wstring>;

// Non-recursive NAMES_ONLY lists both files and folders because the constructor widens it to FILES
// | DIRECTORIES. Recursive DIRECTORIES still reaches one.tmp\deep, since folders are queued for
// descent before the type mask filters them.
TEST_F(FileEnumeratorTest, TypeMasksAndRecursion) {
  const struct {
    bool recursive;
    int32_t types;
    Set expected;
  } kCases[] = {
      {false, FileEnumerator::FILES, {L"a.tmp", L"b.txt"}},
      {false, FileEnumerator::DIRECTORIES, {L"one.tmp", L"two"}},
      {false, FileEnumerator::NAMES_ONLY, {L"a.tmp", L"b.txt", L"one.tmp", L"two"}},
      {true,
       FileEnumerator::FILES,
       {L"a.tmp", L"b.txt", L"one.tmp\\x.tmp", L"one.tmp\\y.txt", L"one.tmp\\deep\\z.txt",
        L"two\\w.tmp"}},
      {true, FileEnumerator::DIRECTORIES, {L"one.tmp", L"one.tmp\\deep", L"two"}},
  };
  for (const auto& c : kCases) {
    FileEnumerator e(temp_dir_.path(), c.recursive, c.types);
    // Streaming the recursion flag and mask names the failing row.
    EXPECT_EQ(c.expected, Collect(e)) << c.recursive << " " << c.types;
  }
}

// A DIRECTORIES run over one.tmp returns only deep. Once both files are deleted, a FILES run over
// the same folder finds nothing, as deep is no file and the run does not recurse.
TEST_F(FileEnumeratorTest, OnlySubdirectoriesYieldsNoFiles) {
  FileEnumerator e(PathOf(L"one.tmp"), /*recursive=*/false, FileEnumerator::DIRECTORIES);
  EXPECT_EQ(Set{L"one.tmp\\deep"}, Collect(e));
  ASSERT_TRUE(DeletePath(PathOf(L"one.tmp\\x.tmp")));
  ASSERT_TRUE(DeletePath(PathOf(L"one.tmp\\y.txt")));
  FileEnumerator none(PathOf(L"one.tmp"), false, FileEnumerator::FILES);
  EXPECT_EQ(Set{}, Collect(none));
}

// Under MATCH_ONLY the root search uses *.tmp, giving a.tmp and one.tmp. Once the root is
// exhausted the pattern becomes *, which is why y.txt and deep inside one.tmp are listed too.
TEST_F(FileEnumeratorTest, PatternUnderMatchOnlyFiltersTheRootOnly) {
  FileEnumerator e(temp_dir_.path(), /*recursive=*/true,
                   FileEnumerator::FILES | FileEnumerator::DIRECTORIES, L"*.tmp");
  // two\ did not match at the root, so it is never entered; one.tmp\ is listed whole.
  EXPECT_EQ((Set{L"a.tmp", L"one.tmp", L"one.tmp\\x.tmp", L"one.tmp\\y.txt", L"one.tmp\\deep",
                 L"one.tmp\\deep\\z.txt"}),
            Collect(e));
}

// Under ALL every folder is searched with *, so two and deep are entered, and PathMatchSpecW keeps
// only names matching *.tmp. b.txt, y.txt, deep and z.txt drop out, while two\w.tmp is found.
TEST_F(FileEnumeratorTest, PatternUnderPolicyAllMatchesAtEveryDepth) {
  FileEnumerator e(temp_dir_.path(), /*recursive=*/true,
                   FileEnumerator::FILES | FileEnumerator::DIRECTORIES, L"*.tmp",
                   FileEnumerator::FolderSearchPolicy::ALL,
                   FileEnumerator::ErrorPolicy::IGNORE_ERRORS);
  EXPECT_EQ((Set{L"a.tmp", L"one.tmp", L"one.tmp\\x.tmp", L"two\\w.tmp"}), Collect(e));
}

// Without INCLUDE_DOT_DOT neither . nor .. is returned. With it, .. comes back but . is still
// skipped; names are compared by base name only.
TEST_F(FileEnumeratorTest, DotDotOnlyOnRequestAndDotNever) {
  FileEnumerator without(PathOf(L"two"), false, FileEnumerator::NAMES_ONLY);
  EXPECT_EQ(Set{L"two\\w.tmp"}, Collect(without));
  FileEnumerator with(PathOf(L"two"), false,
                      FileEnumerator::NAMES_ONLY | FileEnumerator::INCLUDE_DOT_DOT);
  std::set<std::wstring> names;
  for (FilePath p = with.Next(); !p.empty(); p = with.Next())
    names.insert(p.BaseName().value());
  EXPECT_EQ((Set{L"..", L"w.tmp"}), names);
}

TEST_F(FileEnumeratorTest, RecursiveWithDotDotDoesNotClimbOut) {
  FileEnumerator e(PathOf(L"two"), /*recursive=*/true,
                   FileEnumerator::NAMES_ONLY | FileEnumerator::INCLUDE_DOT_DOT);
  // The cap of 100 bounds the loop. Next never queues .. for descent, so the count stays at 2.
  int count = 0;
  for (FilePath p = e.Next(); !p.empty() && count < 100; p = e.Next())
    ++count;
  EXPECT_EQ(2, count);  // ".." and w.tmp, nothing above.
}

// GetInfo after the first Next describes w.tmp. Its size is joined from the find data's two 32-bit
// halves, and its last write time must equal what GetFileInfo reports for the same file.
TEST_F(FileEnumeratorTest, InfoOfTheCurrentEntry) {
  FileEnumerator e(PathOf(L"two"), false, FileEnumerator::FILES);
  ASSERT_FALSE(e.Next().empty());
  const FileEnumeratorInfo info = e.GetInfo();
  EXPECT_FALSE(info.IsDirectory());
  EXPECT_EQ(FilePath(L"w.tmp"), info.GetName());
  EXPECT_EQ(5, info.GetSize());
  FileInfo file_info;
  ASSERT_TRUE(GetFileInfo(PathOf(L"two\\w.tmp"), &file_info));
  EXPECT_EQ(file_info.last_modified, info.GetLastModifiedTime());
}

// With IGNORE_ERRORS the failed search of the missing folder is passed over, the stack runs empty
// and error() stays FILE_OK. With STOP_ENUMERATION the OS error is converted and kept.
TEST_F(FileEnumeratorTest, MissingRootYieldsNothing) {
  FileEnumerator ignore(PathOf(L"missing"), true, FileEnumerator::NAMES_ONLY);
  EXPECT_TRUE(ignore.Next().empty());
  EXPECT_EQ(File::FILE_OK, ignore.error());

  FileEnumerator stop(PathOf(L"missing"), true, FileEnumerator::NAMES_ONLY, L"",
                      FileEnumerator::FolderSearchPolicy::MATCH_ONLY,
                      FileEnumerator::ErrorPolicy::STOP_ENUMERATION);
  EXPECT_TRUE(stop.Next().empty());
  EXPECT_EQ(File::FILE_ERROR_NOT_FOUND, stop.error());
}

// ShouldSkip always drops . and drops .. unless INCLUDE_DOT_DOT is set; three dots is an ordinary
// name. IsTypeMatched tests the FILES or DIRECTORIES bit for the entry's kind.
TEST_F(FileEnumeratorTest, SkipAndTypeHelpers) {
  FileEnumerator files(temp_dir_.path(), false, FileEnumerator::FILES);
  EXPECT_TRUE(files.ShouldSkip(FilePath(L".")));
  EXPECT_TRUE(files.ShouldSkip(FilePath(L"..")));
  EXPECT_FALSE(files.ShouldSkip(FilePath(L"...")));
  EXPECT_TRUE(files.IsTypeMatched(false));
  EXPECT_FALSE(files.IsTypeMatched(true));
  FileEnumerator dot_dot(temp_dir_.path(), false,
                         FileEnumerator::DIRECTORIES | FileEnumerator::INCLUDE_DOT_DOT);
  EXPECT_TRUE(dot_dot.ShouldSkip(FilePath(L".")));
  EXPECT_FALSE(dot_dot.ShouldSkip(FilePath(L"..")));
  EXPECT_TRUE(dot_dot.IsTypeMatched(true));
  EXPECT_FALSE(dot_dot.IsTypeMatched(false));
}

// The root holds entries. A fresh folder counts as empty because . and .. are skipped, while deep
// holds z.txt.
TEST_F(FileEnumeratorTest, DirectoryEmptiness) {
  EXPECT_FALSE(IsDirectoryEmpty(temp_dir_.path()));
  ASSERT_TRUE(CreateDirectoryTree(PathOf(L"empty")));
  EXPECT_TRUE(IsDirectoryEmpty(PathOf(L"empty")));
  EXPECT_FALSE(IsDirectoryEmpty(PathOf(L"one.tmp\\deep")));
}

// Next found nothing, so has_find_data_ is false and GetInfo must crash at once.
TEST_F(FileEnumeratorTest, GetInfoWithoutEntryIsFatal) {
  FileEnumerator e(PathOf(L"missing"), false, FileEnumerator::FILES);
  ASSERT_TRUE(e.Next().empty());
  EXPECT_IMMEDIATE_CRASH(e.GetInfo());
}

}  // namespace
}  // namespace base
