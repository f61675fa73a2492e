/*
 * Checks FilePath's text rules with table-driven gtest cases: each test fills an array of inputs
 * and expected results, loops over it and streams the input into the failure message so a failing
 * row can be identified. The rows pin down the edge behaviour of roots, drive prefixes, network
 * prefixes, embedded 0 units, double extensions and ASCII-only case folding. One death test
 * expects the CHECK in FromWideView to end the process. The CompareIgnoreCase and MatchesExtension
 * tests reach the system's upper-casing, so the test process must allow Win32k calls.
 */
#include "base/files/file_path.h"

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

// One input and its expected output, for the single-argument tables.
struct UnaryCase {
  const wchar_t* input;
  const wchar_t* expected;
};

TEST(FilePathTest, ConstructionStopsAtTheFirstNul) {
  // No terminating 0 follows, so the views get an explicit length of 3, and the embedded 0 must
  // end the value.
  const wchar_t text[] = {L'a', L'\0', L'b'};
  EXPECT_EQ(L"a", FilePath(std::wstring_view(text, 3)).value());
  EXPECT_EQ(L"a", FilePath::FromWideView(text, 3).value());
  // A null pointer is accepted when the length is zero.
  EXPECT_EQ(L"", FilePath::FromWideView(nullptr, 0).value());
  const wchar_t component[] = {L'b', L'\0', L'c'};
  // The component is also cut at its 0 unit, so only "b" is appended.
  EXPECT_EQ(L"x\\b", FilePath(L"x").Append(std::wstring_view(component, 3)).value());
}

TEST(FilePathDeathTest, FromWideViewOfNullWithLengthCrashes) {
  // A null pointer with a non-zero length fails the CHECK.
  EXPECT_IMMEDIATE_CRASH(FilePath::FromWideView(nullptr, 3));
}

TEST(FilePathTest, Utf8AndAsciiConversions) {
  // The bytes are the UTF-8 form of the two accented letters in the next line and must round-trip
  // through the UTF-16 value.
  FilePath path = FilePath::FromUTF8Unsafe("C:\\d\xC3\xA9j\xC3\xA0");
  EXPECT_EQ(L"C:\\d\u00E9j\u00E0", path.value());
  EXPECT_EQ("C:\\d\xC3\xA9j\xC3\xA0", path.AsUTF8Unsafe());
  // Any non-ASCII unit makes MaybeAsASCII return empty.
  EXPECT_EQ("", path.MaybeAsASCII());
  EXPECT_EQ("C:\\plain", FilePath(L"C:\\plain").MaybeAsASCII());
  std::ostringstream out;
  out << path;
  EXPECT_EQ("C:\\d\xC3\xA9j\xC3\xA0", out.str());
}

TEST(FilePathTest, StripTrailingSeparators) {
  const UnaryCase cases[] = {
      {L"", L""},        {L"/", L"/"},        {L"//", L"//"},     {L"///", L"/"},
      {L"////", L"/"},   {L"a/", L"a"},       {L"a//", L"a"},     {L"a\\\\", L"a"},
      {L"C:", L"C:"},    {L"C:/", L"C:/"},    {L"C://", L"C://"}, {L"C:///", L"C:/"},
      {L"C:a/", L"C:a"}, {L"/a/b/", L"/a/b"}, {L"\\\\", L"\\\\"}, {L"1:/", L"1:"},
  };
  for (const UnaryCase& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.input).StripTrailingSeparators().value()) << c.input;
}

TEST(FilePathTest, DirName) {
  // "" and "a/" give "."; the network form steps up one level at a time, "//server/share" to
  // "//server" to "//".
  const UnaryCase cases[] = {
      {L"", L"."},         {L"a", L"."},          {L"a/", L"."},
      {L"C:", L"C:"},      {L"C:foo", L"C:"},     {L"C:/", L"C:/"},
      {L"C:/a", L"C:/"},   {L"C:/a/b/", L"C:/a"}, {L"C:\\a\\b", L"C:\\a"},
      {L"a//b", L"a"},     {L"/", L"/"},          {L"//", L"//"},
      {L"/a", L"/"},       {L"//server", L"//"},  {L"//server/share", L"//server"},
      {L"C://a", L"C://"}, {L"x:/a", L"x:/"},
  };
  for (const UnaryCase& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.input).DirName().value()) << c.input;
}

TEST(FilePathTest, BaseName) {
  // Roots come back whole ("/", "//", "C:/" gives "/"), while a bare drive gives "".
  const UnaryCase cases[] = {
      {L"C:/a/b/", L"b"},
      {L"C:a", L"a"},
      {L"C:", L""},
      {L"C:/", L"/"},
      {L"/", L"/"},
      {L"//", L"//"},
      {L"", L""},
      {L"a", L"a"},
      {L"a\\b.txt", L"b.txt"},
      {L"//server", L"server"},
      {L"a//", L"a"},
  };
  for (const UnaryCase& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.input).BaseName().value()) << c.input;
}

TEST(FilePathTest, GetComponents) {
  struct Case {
    const wchar_t* input;
    std::vector<std::wstring> expected;
  } cases[] = {
      {L"", {}},
      {L"C:/a/b", {L"C:", L"/", L"a", L"b"}},
      {L"C:a", {L"C:", L"a"}},
      {L"C:", {L"C:"}},
      {L"//server/share", {L"//", L"server", L"share"}},
      {L"a/./b", {L"a", L".", L"b"}},
      {L"a", {L"a"}},
      {L"/a//b/", {L"/", L"a", L"b"}},
      {L"C:\\Program Files\\Brelto", {L"C:", L"\\", L"Program Files", L"Brelto"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.input).GetComponents()) << c.input;
}

TEST(FilePathTest, IsAbsolute) {
  struct Case {
    const wchar_t* input;
    bool expected;
  } cases[] = {
      {L"", false},   {L"a", false},       {L"C:", false},      {L"C:a", false},
      {L"C:/", true}, {L"C:\\a", true},    {L"/", false},       {L"/a", false},
      {L"//", true},  {L"//server", true}, {L"\\\\s\\x", true}, {L"a/b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.input).IsAbsolute()) << c.input;
}

TEST(FilePathTest, ReferencesParent) {
  struct Case {
    const wchar_t* input;
    bool expected;
  } cases[] = {
      {L"..", true},     {L"...", true},       {L".. ", true},   {L" ..", true},
      {L"a/../b", true}, {L"C:\\a\\..", true}, {L"a..b", false}, {L"..a", false},
      {L"a/b..", false}, {L".", false},        {L"", false},     {L"a/ ..\t/b", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.input).ReferencesParent()) << c.input;
}

TEST(FilePathTest, IsParent) {
  struct Case {
    const wchar_t* parent;
    const wchar_t* child;
    bool expected;
  } cases[] = {
      {L"C:/a", L"c:/a/b", true},
      {L"C:/A", L"C:/a/b", false},
      {L"//SERVER/share", L"//server/share/x", true},
      {L"//server/share", L"\\\\server/share/x", false},
      {L"C:/a", L"C:\\a\\b", false},
      {L"C:/a", L"C:/a", false},
      {L"C:/a", L"C:/a/", false},
      {L"", L"a", false},
      {L"a", L"a/b/c", true},
      {L"a/b", L"a/c/d", false},
      {L"C:/a", L"D:/a/b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.parent).IsParent(FilePath(c.child)))
        << c.parent << " / " << c.child;
}

TEST(FilePathTest, AppendRelativePathAppendsTheChildsTail) {
  FilePath out(L"D:\\target");
  // The tail "b", "c.txt" goes onto a path on another drive, joined with backslashes.
  EXPECT_TRUE(FilePath(L"C:\\a").AppendRelativePath(FilePath(L"c:\\a\\b\\c.txt"), &out));
  EXPECT_EQ(L"D:\\target\\b\\c.txt", out.value());

  FilePath untouched(L"keep");
  // On failure the output keeps its value.
  EXPECT_FALSE(FilePath(L"C:\\a").AppendRelativePath(FilePath(L"C:\\b\\c"), &untouched));
  EXPECT_EQ(L"keep", untouched.value());

  FilePath empty;
  // Appending to an empty path starts the result with the first component, so no leading separator
  // appears.
  EXPECT_TRUE(FilePath(L"//s/share").AppendRelativePath(FilePath(L"//S/share/x/y"), &empty));
  EXPECT_EQ(L"x\\y", empty.value());
}

TEST(FilePathTest, Append) {
  struct Case {
    const wchar_t* path;
    const wchar_t* component;
    const wchar_t* expected;
  } cases[] = {
      {L"C:/a", L"b", L"C:/a\\b"},
      {L"C:/a//", L"b", L"C:/a\\b"},
      {L"C:/", L"b", L"C:/b"},
      {L"C:", L"b", L"C:b"},
      {L"", L"b", L"b"},
      {L".", L"b", L"b"},
      {L"//", L"server", L"//server"},
      {L"a//", L"", L"a"},
      {L".", L"", L"."},
      {L"a", L"C:\\abs", L"a\\C:\\abs"},
      {L"a\\", L"b", L"a\\b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.path).Append(c.component).value())
        << c.path << " + " << c.component;
  EXPECT_EQ(L"x\\y", FilePath(L"x").Append(FilePath(L"y")).value());
  EXPECT_EQ(L"x\\\u00E9", FilePath(L"x").AppendUTF8("\xC3\xA9").value());
}

TEST(FilePathTest, Extension) {
  // Double extensions need a listed suffix and a middle part of one to four units: "f.toolong.gz"
  // and "a.bcdef.gz" give only ".gz", "f.tar.txt" gives only ".txt", and "user.js" alone has no
  // middle part and gives ".js".
  const UnaryCase cases[] = {
      {L"foo.tar.gz", L".tar.gz"},
      {L"x.TAR.Z", L".TAR.Z"},
      {L"a.b.user.js", L".user.js"},
      {L"user.js", L".js"},
      {L"f.toolong.gz", L".gz"},
      {L"a..gz", L".gz"},
      {L"f.gz.gz", L".gz.gz"},
      {L"f.tar.txt", L".txt"},
      {L"noext", L""},
      {L".gz", L".gz"},
      {L"a.b.gz", L".b.gz"},
      {L"a.bcdef.gz", L".gz"},
      {L"a.user.JS", L".user.JS"},
      {L".", L""},
      {L"..", L""},
      {L"C:/dir.d/file", L""},
      {L".txt", L".txt"},
      {L"C:\\x\\a.tar.zst", L".tar.zst"},
      {L"a.tar.bz2", L".tar.bz2"},
      {L"a.b.lzma", L".b.lzma"},
  };
  for (const UnaryCase& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.input).Extension()) << c.input;
}

TEST(FilePathTest, FinalExtensionAndRemoval) {
  struct Case {
    const wchar_t* input;
    const wchar_t* final_extension;
    const wchar_t* removed;
  } cases[] = {
      {L"foo.tar.gz", L".gz", L"foo.tar"},
      {L"C:/a.b/", L".b", L"C:/a"},
      {L"C:/a.b.c", L".c", L"C:/a.b"},
      {L"..", L"", L".."},
      {L".", L"", L"."},
      {L"noext", L"", L"noext"},
      {L"dir.d/file", L"", L"dir.d/file"},
      {L".hidden", L".hidden", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.final_extension, FilePath(c.input).FinalExtension()) << c.input;
    EXPECT_EQ(c.removed, FilePath(c.input).RemoveFinalExtension().value()) << c.input;
  }
}

TEST(FilePathTest, AddExtension) {
  struct Case {
    const wchar_t* path;
    const wchar_t* extension;
    const wchar_t* expected;
  } cases[] = {
      {L"a", L"txt", L"a.txt"},
      {L"a", L".txt", L"a.txt"},
      {L"a.", L"txt", L"a.txt"},
      {L"a.", L".txt", L"a..txt"},
      {L"dir/", L"txt", L"dir/.txt"},
      {L"", L"ext", L""},
      {L".", L"ext", L""},
      {L"..", L"ext", L""},
      {L"C:/", L"ext", L"C:/.ext"},
      {L"a", L"", L"a"},
      {L"a", L".", L"a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.path).AddExtension(c.extension).value())
        << c.path << " + " << c.extension;
}

TEST(FilePathTest, MatchesExtension) {
  // The whole double extension must match, ignoring case; its last part alone does not.
  EXPECT_TRUE(FilePath(L"foo.tar.gz").MatchesExtension(L".TAR.GZ"));
  EXPECT_FALSE(FilePath(L"foo.tar.gz").MatchesExtension(L".gz"));
  EXPECT_TRUE(FilePath(L"noext").MatchesExtension(L""));
  EXPECT_TRUE(FilePath(L"setup.EXE").MatchesExtension(L".exe"));
  EXPECT_FALSE(FilePath(L"setup.exe").MatchesExtension(L".ex"));
}

TEST(FilePathTest, CompareIgnoreCase) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    int expected;
  } cases[] = {
      {L"", L"", 0},       {L"abc", L"ABC", 0}, {L"abc", L"abd", -1},      {L"abd", L"abc", 1},
      {L"ab", L"abc", -1}, {L"abc", L"ab", 1},  {L"\u00E9", L"\u00C9", 0}, {L"a", L"", 1},
      {L"", L"a", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, FilePath::CompareIgnoreCase(c.a, c.b)) << c.a << " vs " << c.b;
}

TEST(FilePathTest, EqualityFoldsOnlyTheDriveLetter) {
  // Only the drive letter folds; other letters and the separator kind must match exactly.
  EXPECT_EQ(FilePath(L"C:/a"), FilePath(L"c:/a"));
  EXPECT_NE(FilePath(L"C:/A"), FilePath(L"C:/a"));
  EXPECT_NE(FilePath(L"C:/a"), FilePath(L"C:\\a"));
  EXPECT_EQ(FilePath(L""), FilePath());
  EXPECT_NE(FilePath(L"ab"), FilePath(L"AB"));
}

}  // namespace
}  // namespace base
