// How enumeration, size, copying and deletion treat directory links: a link is an entry of
// its own and is never entered.

#include <windows.h>

#include <optional>
#include <set>
#include <string>

#include "gtest/gtest.h"

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/internal/reparse_tag_reader.h"
#include "testing/directory_link.h"
#include "testing/scoped_temp_dir.h"

namespace base {
namespace {

// In the temporary directory:
//   outside\precious        the link's target, outside the tree
//   tree\file
//   tree\sub\inner
//   tree\link -> ..\outside
class FileLinksTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.IsValid());
    ASSERT_TRUE(CreateDirectoryTree(PathOf(L"outside")));
    ASSERT_TRUE(CreateDirectoryTree(PathOf(L"tree\\sub")));
    ASSERT_TRUE(WriteFileFromView(PathOf(L"outside\\precious"), "keep"));
    ASSERT_TRUE(WriteFileFromView(PathOf(L"tree\\file"), "12345"));
    ASSERT_TRUE(WriteFileFromView(PathOf(L"tree\\sub\\inner"), "123"));
    if (!testing_support::MakeDirectoryLink(PathOf(L"tree"), L"link", L"../outside"))
      GTEST_SKIP() << "directory links cannot be created here";
    symlink_tags_.emplace();
  }
  void TearDown() override { symlink_tags_.reset(); }

  FilePath PathOf(std::wstring_view relative) const { return temp_dir_.path().Append(relative); }

  std::set<std::wstring> Listing(const FilePath& dir) const {
    std::set<std::wstring> result;
    FileEnumerator e(dir, /*recursive=*/true, FileEnumerator::NAMES_ONLY);
    for (FilePath p = e.Next(); !p.empty(); p = e.Next()) {
      FilePath relative;
      EXPECT_TRUE(dir.AppendRelativePath(p, &relative));
      result.insert(relative.value() + (e.GetInfo().IsDirectory() ? L"\\" : L""));
    }
    return result;
  }

  testing_support::ScopedTempDir temp_dir_;
  std::optional<testing_support::ScopedSymlinkReparseTag> symlink_tags_;
};

TEST_F(FileLinksTest, EnumerationReturnsTheLinkButNothingBelowIt) {
  EXPECT_EQ((std::set<std::wstring>{L"file", L"link\\", L"sub\\", L"sub\\inner"}),
            Listing(PathOf(L"tree")));
  FileEnumerator policy_all(PathOf(L"tree"), /*recursive=*/true, FileEnumerator::FILES, L"*",
                            FileEnumerator::FolderSearchPolicy::ALL,
                            FileEnumerator::ErrorPolicy::STOP_ENUMERATION);
  std::set<std::wstring> names;
  for (FilePath p = policy_all.Next(); !p.empty(); p = policy_all.Next())
    names.insert(p.BaseName().value());
  EXPECT_EQ((std::set<std::wstring>{L"file", L"inner"}), names);
}

TEST_F(FileLinksTest, DirectorySizeDoesNotCountThroughLinks) {
  EXPECT_EQ(8, ComputeDirectorySize(PathOf(L"tree")));
}

TEST_F(FileLinksTest, CopyCreatesTheLinkAsAnEmptyDirectory) {
  ASSERT_TRUE(DoCopyDirectory(PathOf(L"tree"), PathOf(L"copy"), /*recursive=*/true,
                              /*fail_if_exists=*/false));
  EXPECT_EQ((std::set<std::wstring>{L"file", L"link\\", L"sub\\", L"sub\\inner"}),
            Listing(PathOf(L"copy")));
  EXPECT_FALSE(::GetFileAttributesW(PathOf(L"copy\\link").value().c_str()) &
               FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST_F(FileLinksTest, LinksAreRecognised) {
  EXPECT_TRUE(IsLink(PathOf(L"tree\\link")));
  EXPECT_FALSE(IsLink(PathOf(L"tree\\sub")));
  EXPECT_FALSE(IsLink(PathOf(L"tree\\file")));
}

TEST_F(FileLinksTest, RecursiveDeletionNeverEntersALink) {
  DeletePathRecursively(PathOf(L"tree"));
  std::string contents;
  EXPECT_TRUE(ReadFileToString(PathOf(L"outside\\precious"), &contents));
  EXPECT_EQ("keep", contents);
  EXPECT_FALSE(PathExists(PathOf(L"tree\\file")));
  EXPECT_FALSE(PathExists(PathOf(L"tree\\sub")));
}

// Any reparse point is removed and never entered, whatever its tag says: under Wine a host
// symbolic link has the attribute but no tag, and a junction or mount point is no symbolic
// link either.
TEST_F(FileLinksTest, RecursiveDeletionRemovesALinkOfAnyTagWithoutEnteringIt) {
  struct NoSurrogateTag : internal::ReparseTagApi {
    std::optional<uint32_t> ReadTag(void*) const override { return std::nullopt; }
  };
  symlink_tags_.reset();
  NoSurrogateTag no_tag;
  internal::ScopedReparseTagApiForTesting scope(&no_tag);
  EXPECT_TRUE(IsReparsePoint(PathOf(L"tree\\link")));
  EXPECT_FALSE(IsReparsePoint(PathOf(L"tree\\sub")));
  EXPECT_FALSE(IsReparsePoint(PathOf(L"outside")));

  // Windows removes the link itself; Wine cannot remove a host symbolic link, and the
  // deletion then fails. Either way nothing behind the link is touched.
  const bool removed = DeletePathRecursively(PathOf(L"tree"));
  EXPECT_EQ(removed, !PathExists(PathOf(L"tree\\link")));
  EXPECT_FALSE(PathExists(PathOf(L"tree\\file")));
  EXPECT_FALSE(PathExists(PathOf(L"tree\\sub")));
  std::string contents;
  EXPECT_TRUE(ReadFileToString(PathOf(L"outside\\precious"), &contents));
  EXPECT_EQ("keep", contents);
  // The link alone.
  EXPECT_EQ(removed, DeletePathRecursively(PathOf(L"tree\\link")));
  EXPECT_TRUE(ReadFileToString(PathOf(L"outside\\precious"), &contents));
  EXPECT_EQ("keep", contents);
}

TEST_F(FileLinksTest, WildcardDeletionNeverEntersALink) {
  DeletePathRecursively(PathOf(L"tree\\*"));
  std::string contents;
  EXPECT_TRUE(ReadFileToString(PathOf(L"outside\\precious"), &contents));
  EXPECT_EQ("keep", contents);
}

}  // namespace
}  // namespace base
