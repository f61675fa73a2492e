/*
 * Checks the narrow and wide string helpers against fixed rows of inputs and expected results, one
 * test per group of helpers. Trimming, collapsing, prefix and suffix, and placeholder cases are
 * small structs run in a loop, and a trace or streamed message names the failing row. Several
 * loops check two forms of one helper on the same row: the writing and view trim forms, narrow and
 * wide prefix tests, and wide and 16-bit placeholder forms. Other tests pass one string as both
 * the input view and the output, to show that in-place use works.
 */
#include "base/strings/string_util.h"

#include <cstring>
#include <cwchar>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(CaseMappingTest, OnlyAsciiLettersChange) {
  // '@', '[', '`' and '{' are the bytes just outside A..Z and a..z, so a range test that is off by
  // one would change them.
  EXPECT_EQ("brelto-1.0 @[`{", ToLowerAscii("BrElTo-1.0 @[`{"));
  EXPECT_EQ("BRELTO-1.0 @[`{", ToUpperAscii("BrElTo-1.0 @[`{"));
  // Bytes above 0x7F (here UTF-8 for U+00C9) are untouched.
  EXPECT_EQ("\xC3\x89x", ToLowerAscii("\xC3\x89X"));
  EXPECT_EQ(L"\x00C9\x0130z", ToLowerAsciiWide(L"\x00C9\x0130Z"));
  EXPECT_EQ(L"\x00E9\x0131Z", ToUpperAsciiWide(L"\x00E9\x0131z"));
  EXPECT_EQ(u"switch-name", ToLowerAsciiWide(std::u16string_view(u"Switch-NAME")));
  // Every byte maps through the table: only A..Z move.
  for (int b = 0; b < 256; ++b) {
    // Example: 'A' (65) maps to 97, while '@' (64) and '[' (91) map to themselves.
    const int expected = (b >= 'A' && b <= 'Z') ? b + 32 : b;
    EXPECT_EQ(expected, kToLowerTable[b]) << b;
  }
}

TEST(WhitespaceTablesTest, Contents) {
  // A view built from the array stops at its terminating 0, so 25 counts only the whitespace
  // units.
  EXPECT_EQ(25u, std::wstring_view(kWhitespaceWide).size());
  EXPECT_EQ(6u, std::string_view(kWhitespaceASCII).size());
  EXPECT_EQ(std::wstring_view(kWhitespaceWide).size(),
            std::u16string_view(kWhitespaceUTF16).size());
}

struct TrimCase {
  std::wstring input;
  TrimSides sides;
  std::wstring expected;
  TrimSides expected_result;
};

TEST(TrimTest, TrimWhitespaceWideReportsTrimmedSides) {
  // The all-space rows show that a fully consumed input reports only the requested sides. The last
  // row is built with an explicit length because a NUL would end the literal, and NUL is not in
  // the whitespace list.
  const std::vector<TrimCase> cases = {
      {L"  ab ", kTrimBoth, L"ab", kTrimBoth},
      {L"ab", kTrimBoth, L"ab", kTrimNone},
      {L"   ", kTrimBoth, L"", kTrimBoth},
      {L"   ", kTrimLeading, L"", kTrimLeading},
      {L"   ", kTrimTrailing, L"", kTrimTrailing},
      {L"", kTrimBoth, L"", kTrimNone},
      {L"  ab ", kTrimLeading, L"ab ", kTrimLeading},
      {L"  ab ", kTrimTrailing, L"  ab", kTrimTrailing},
      {L"  ab ", kTrimNone, L"  ab ", kTrimNone},
      {L"ab  ", kTrimBoth, L"ab", kTrimTrailing},
      {L"\x00A0\x3000x\x2028", kTrimBoth, L"x", kTrimBoth},
      {L"\x200Bx", kTrimBoth, L"\x200Bx", kTrimNone},  // Zero-width space is no whitespace.
      {std::wstring(L"\0x", 2), kTrimBoth, std::wstring(L"\0x", 2), kTrimNone},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.input << "] sides " << c.sides);
    // The non-empty start value shows that the output is replaced, not appended to.
    std::wstring out = L"stale";
    EXPECT_EQ(c.expected_result, TrimWhitespaceWide(c.input, c.sides, &out));
    EXPECT_EQ(c.expected, out);
    EXPECT_EQ(c.expected, TrimWhitespacePieceWide(c.input, c.sides));
  }
}

TEST(TrimTest, TrimsInPlaceWhenInputViewsOutput) {
  std::wstring s = L"--key--";
  // The input view reads `s` while the output writes `s`, and the middle part must still come out
  // intact.
  EXPECT_EQ(kTrimBoth, TrimStringCore(s, L"-", kTrimBoth, &s));
  EXPECT_EQ(L"key", s);
}

TEST(TrimTest, PieceFormsViewTheInput) {
  const std::string input = "\t key=value \r\n";
  const std::string_view trimmed = TrimWhitespaceASCII(input, kTrimBoth);
  EXPECT_EQ("key=value", trimmed);
  // Two bytes ("\t ") were cut in front, so the view starts inside `input`'s own storage rather
  // than in a copy.
  EXPECT_EQ(input.data() + 2, trimmed.data());

  EXPECT_EQ("xx", TrimStringPiece("--xx--", "-", kTrimBoth));
  // Both '\\' and '/' are in the set, so the trailing run "\\/" goes while the inner slashes stay.
  EXPECT_EQ(L"/a/b", TrimStringPieceWide(L"/a/b\\/", L"\\/", kTrimTrailing));

  // An input consumed by trimming gives an empty view at its end when leading trimming
  // consumed it, at its start otherwise.
  const std::string spaces = "   ";
  EXPECT_EQ(spaces.data() + 3, TrimWhitespaceASCII(spaces, kTrimBoth).data());
  EXPECT_EQ(spaces.data() + 3, TrimWhitespaceASCII(spaces, kTrimLeading).data());
  EXPECT_EQ(spaces.data(), TrimWhitespaceASCII(spaces, kTrimTrailing).data());
  EXPECT_TRUE(TrimWhitespaceASCII(spaces, kTrimTrailing).empty());
}

TEST(TrimTest, AsciiFormLeavesNonAsciiWhitespace) {
  // U+00A0 in UTF-8 and a lone 0xA0 byte both stay.
  EXPECT_EQ("\xC2\xA0x\xA0", TrimWhitespaceASCII(" \xC2\xA0x\xA0\v", kTrimBoth));
  // The lone byte 0x85 stays in the ASCII form. The wide form below drops U+0085 and U+00A0
  // because both are in kWhitespaceWide.
  EXPECT_EQ("\x85", TrimWhitespaceASCII("\x85", kTrimBoth));
  EXPECT_EQ(L"x", TrimWhitespacePieceWide(L"\x0085x\x00A0", kTrimBoth));
}

TEST(CollapseWhitespaceTest, Cases) {
  struct Case {
    std::wstring input;
    bool drop_line_break_runs;
    std::wstring expected;
  };
  // Trace of the first row: the outer runs go, the inner run " \r\n " holds a line break and
  // vanishes, and the two spaces before c become one, giving "ab c". With the flag off, that inner
  // run becomes one space.
  const std::vector<Case> cases = {
      {L"  a \r\n b  c ", true, L"ab c"},
      {L"  a \r\n b  c ", false, L"a b c"},
      {L"\r\n", true, L""},
      {L"a\r\nb", true, L"ab"},
      {L"a\r\nb", false, L"a b"},
      {L"", true, L""},
      {L"   ", false, L""},
      {L"a\t\x3000\x00A0"
       L"b",
       false, L"a b"},
      {L"\na b\n", true, L"a b"},
      {L"a \n", true, L"a"},
      {L"abc", true, L"abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, CollapseWhitespaceWide(c.input, c.drop_line_break_runs))
        << "[" << c.input << "] " << c.drop_line_break_runs;
  }
}

TEST(RemoveCharsWideTest, RemovesEveryListedUnit) {
  std::wstring out;
  EXPECT_TRUE(RemoveCharsWide(L"a-b-c", L"-", &out));
  EXPECT_EQ(L"abc", out);
  // With no '-' removed the result is false, but `out` is still overwritten with a copy of the
  // input.
  EXPECT_FALSE(RemoveCharsWide(L"a-b-c", L"x", &out));
  EXPECT_EQ(L"a-b-c", out);
  EXPECT_TRUE(RemoveCharsWide(L"\"C:\\Program Files\\\"", L"\"", &out));
  EXPECT_EQ(L"C:\\Program Files\\", out);
  EXPECT_TRUE(RemoveCharsWide(L"xxx", L"x", &out));
  EXPECT_EQ(L"", out);
  // An empty removal set removes nothing, so the result is false.
  EXPECT_FALSE(RemoveCharsWide(L"abc", L"", &out));
  EXPECT_EQ(L"abc", out);

  // In place, the input viewing the output's own text.
  std::wstring s = L"1,2,,3,";
  EXPECT_TRUE(RemoveCharsWide(s, L",", &s));
  EXPECT_EQ(L"123", s);
}

TEST(PrefixSuffixTest, CaseSensitiveAndFolded) {
  struct Case {
    std::string text;
    std::string search;
    CompareCase compare_case;
    bool starts;
    bool ends;
  };
  // Each row runs through all four functions. The wide forms get the same text through UTF8ToWide,
  // so the last row compares U+00C9 with U+00E9 there.
  const std::vector<Case> cases = {
      {"Hello", "hE", CompareCase::kSensitive, false, false},
      {"Hello", "hE", CompareCase::kInsensitiveAscii, true, false},
      {"Hello", "LLO", CompareCase::kInsensitiveAscii, false, true},
      {"Hello", "llo", CompareCase::kSensitive, false, true},
      {"ab", "abc", CompareCase::kSensitive, false, false},
      {"ab", "abc", CompareCase::kInsensitiveAscii, false, false},
      {"anything", "", CompareCase::kSensitive, true, true},
      {"", "", CompareCase::kInsensitiveAscii, true, true},
      {"", "a", CompareCase::kInsensitiveAscii, false, false},
      // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a' but differ.
      {"@x", "`x", CompareCase::kInsensitiveAscii, false, false},
      {"\xC3\x89", "\xC3\xA9", CompareCase::kInsensitiveAscii, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.search);
    EXPECT_EQ(c.starts, StartsWith(c.text, c.search, c.compare_case));
    EXPECT_EQ(c.ends, EndsWith(c.text, c.search, c.compare_case));
    const std::wstring wtext = UTF8ToWide(c.text);
    const std::wstring wsearch = UTF8ToWide(c.search);
    EXPECT_EQ(c.starts, StartsWithWide(wtext, wsearch, c.compare_case));
    EXPECT_EQ(c.ends, EndsWithWide(wtext, wsearch, c.compare_case));
  }
  // Wide folding leaves non-ASCII units alone (U+0130 is not 'i').
  EXPECT_FALSE(StartsWithWide(L"\x0130x", L"ix", CompareCase::kInsensitiveAscii));
  EXPECT_TRUE(StartsWithWide(L"C:\\Program", L"c:\\", CompareCase::kInsensitiveAscii));
}

TEST(JoinTest, JoinsWithSeparator) {
  // No parts give "". An empty last part still gets a separator before it, as "a, b, " shows.
  EXPECT_EQ("", JoinString({}, ","));
  EXPECT_EQ("a", JoinString({"a"}, ","));
  EXPECT_EQ("a, b, ", JoinString({"a", "b", ""}, ", "));
  const std::vector<std::string> owned = {"x", "y"};
  EXPECT_EQ("x::y", JoinString(owned, "::"));
  const std::vector<std::string_view> views = {"p", "q", "r"};
  EXPECT_EQ("pqr", JoinString(views, ""));
  EXPECT_EQ(L"", JoinStringWide({}, L"\\"));
  EXPECT_EQ(L"C:\\Brelto\\bin", JoinStringWide({L"C:", L"Brelto", L"bin"}, L"\\"));
}

struct PlaceholderCase {
  std::wstring format;
  std::vector<std::wstring> substitutions;
  std::wstring expected;
  std::vector<size_t> offsets;
};

TEST(PlaceholderTest, SubstitutesEscapesAndDropsLeniently) {
  // Trace of "$2$1$2" with {"1", "22"}: the output is "22" + "1" + "22". The offsets list
  // placeholder 1 first (at 2), then both uses of 2 (at 0 and 3). "$3" writes nothing yet records
  // offset 0, "$0" records none, "$10" reads only the digit 1, and "$a" loses both units.
  const std::vector<PlaceholderCase> cases = {
      {L"$1 and $2", {L"x", L"y"}, L"x and y", {0, 6}},
      {L"$$1", {L"x"}, L"$1", {}},
      {L"$$$", {}, L"$$", {}},
      {L"$$$1", {L"x"}, L"$$1", {}},
      {L"$3", {L"x", L"y"}, L"", {0}},
      {L"a$", {}, L"a", {}},
      {L"$0", {L"x"}, L"", {}},
      {L"$a b", {}, L" b", {}},
      {L"$2-$1", {L"aa", L"b"}, L"b-aa", {2, 0}},
      {L"$1$1", {L"ab"}, L"abab", {0, 2}},
      {L"$2$1$2", {L"1", L"22"}, L"22122", {2, 0, 3}},
      {L"$10", {L"x"}, L"x0", {0}},
      {L"no placeholders", {L"x"}, L"no placeholders", {}},
      {L"", {L"x"}, L"", {}},
  };
  for (const PlaceholderCase& c : cases) {
    SCOPED_TRACE(c.format);
    std::vector<size_t> offsets = {99};  // Existing entries are kept.
    EXPECT_EQ(c.expected, ReplaceStringPlaceholdersWide(c.format, c.substitutions, &offsets));
    std::vector<size_t> expected_offsets = {99};
    // New offsets must follow the 99 already in the list.
    expected_offsets.insert(expected_offsets.end(), c.offsets.begin(), c.offsets.end());
    EXPECT_EQ(expected_offsets, offsets);
    EXPECT_EQ(c.expected, ReplaceStringPlaceholdersWide(c.format, c.substitutions, nullptr));

    // The 16-bit form must give the same text on the same rows, copied unit for unit.
    std::vector<std::u16string> u16_subs;
    for (const auto& s : c.substitutions)
      u16_subs.push_back(AsU16String(s));
    EXPECT_EQ(AsU16String(c.expected),
              ReplaceStringPlaceholders(AsU16String(c.format), u16_subs, nullptr));
  }
}

TEST(WriteIntoWideTest, GivesWritableTerminatedBuffer) {
  std::wstring s = L"old";
  // Length 6 counts the terminator, so the string holds 5 units and buffer[5] is the 0 kept after
  // its last unit.
  wchar_t* buffer = WriteIntoWide(&s, 6);
  EXPECT_EQ(5u, s.size());
  EXPECT_EQ(L'\0', buffer[5]);
  wcscpy(buffer, L"abc");
  // The caller cuts the string to what was written, here 3 units.
  s.resize(wcslen(s.c_str()));
  EXPECT_EQ(L"abc", s);

  std::wstring empty;
  EXPECT_EQ(L'\0', WriteIntoWide(&empty, 1)[0]);
  EXPECT_TRUE(empty.empty());
}

TEST(LcpyTest, CopiesBoundedAndReportsSourceLength) {
  char buffer[8];
  std::memset(buffer, 'Z', sizeof(buffer));
  // dst_size 4 copies "abc" plus a 0 and leaves buffer[4] alone. The result 6 is at or above 4,
  // which marks a cut copy.
  EXPECT_EQ(6u, strlcpy(buffer, "abcdef", 4));
  EXPECT_STREQ("abc", buffer);
  EXPECT_EQ('Z', buffer[4]);

  std::memset(buffer, 'Z', sizeof(buffer));
  // With dst_size 0 nothing is written, not even a 0, yet the source length still comes back.
  EXPECT_EQ(6u, strlcpy(buffer, "abcdef", 0));
  EXPECT_EQ('Z', buffer[0]);

  EXPECT_EQ(6u, strlcpy(buffer, "abcdef", sizeof(buffer)));
  EXPECT_STREQ("abcdef", buffer);
  EXPECT_EQ(0u, strlcpy(buffer, "", 1));
  EXPECT_STREQ("", buffer);

  wchar_t wbuffer[4];
  // 5 >= 4 marks the copy "vwx" as cut, while 2 < 3 below marks a complete copy.
  EXPECT_EQ(5u, wcslcpy(wbuffer, L"vwxyz", 4));
  EXPECT_STREQ(L"vwx", wbuffer);
  EXPECT_EQ(2u, wcslcpy(wbuffer, L"ab", 3));
  EXPECT_STREQ(L"ab", wbuffer);
}

TEST(BoolToStringTest, Text) {
  EXPECT_EQ("false", BoolToString(false));
  EXPECT_EQ("true", BoolToString(true));
}

}  // namespace
}  // namespace base
