/*
 * Tests the splitters and key/value parsers against tables of inputs, separators and options. Each
 * row for the set splitter runs through the narrow view form and both wide forms. The expectations
 * are converted to wide with UTF8ToWide, so one table covers all three forms. Further tests check
 * that returned views point into the input and that the wide trim uses the wider whitespace set.
 */
#include "base/strings/string_split.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

using Views = std::vector<std::string_view>;

// Converts the UTF-8 test text to the wide form for comparison with the wide splitters.
std::wstring Wide(std::string_view text) {
  return UTF8ToWide(text);
}

// One table row: the input, the separator set or string, the two options and the expected pieces.
struct SplitCase {
  const char* input;
  const char* separators;
  SplitWhitespace whitespace;
  SplitEmpty empty;
  Views expected;
};

TEST(SplitStringTest, AtAnySeparatorUnit) {
  constexpr auto kKeep = SplitWhitespace::kKeep;
  constexpr auto kTrim = SplitWhitespace::kTrim;
  constexpr auto kKeepEmpty = SplitEmpty::kKeepEmpty;
  constexpr auto kDropEmpty = SplitEmpty::kDropEmpty;
  // Rows cover empty input, adjacent and trailing separators, both options, several separators in
  // one set, and an empty separator set.
  const std::vector<SplitCase> cases = {
      {"", ",", kKeep, kKeepEmpty, {}},
      {"", ",", kTrim, kDropEmpty, {}},
      {"a", ",", kKeep, kKeepEmpty, {"a"}},
      {"1.2.3", ".", kKeep, kKeepEmpty, {"1", "2", "3"}},
      {"1..3", ".", kKeep, kKeepEmpty, {"1", "", "3"}},
      {"a,,b", ",", kKeep, kKeepEmpty, {"a", "", "b"}},
      {"a,,b", ",", kKeep, kDropEmpty, {"a", "b"}},
      {"a,", ",", kKeep, kKeepEmpty, {"a", ""}},
      {",", ",", kKeep, kKeepEmpty, {"", ""}},
      {" a , b ", ",", kTrim, kKeepEmpty, {"a", "b"}},
      {" a , b ", ",", kKeep, kKeepEmpty, {" a ", " b "}},
      {"a, ,b", ",", kTrim, kDropEmpty, {"a", "b"}},
      {"a, ,b", ",", kTrim, kKeepEmpty, {"a", "", "b"}},
      {"a;b,c", ",;", kKeep, kKeepEmpty, {"a", "b", "c"}},
      {"a,b", "", kKeep, kKeepEmpty, {"a,b"}},
      {" a ", "", kTrim, kKeepEmpty, {"a"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.input << "] at [" << c.separators << "]");
    EXPECT_EQ(c.expected, SplitStringViews(c.input, c.separators, c.whitespace, c.empty));

    const std::wstring winput = Wide(c.input);
    std::vector<std::wstring> wexpected;
    for (std::string_view v : c.expected)
      wexpected.push_back(Wide(v));
    // The owned-string and view forms must give the same pieces as the narrow form.
    EXPECT_EQ(wexpected, SplitStringWide(winput, Wide(c.separators), c.whitespace, c.empty));
    const std::vector<std::wstring_view> wviews =
        SplitStringViewsWide(winput, Wide(c.separators), c.whitespace, c.empty);
    // Copies the views into strings so both vectors have the same element type for ==.
    EXPECT_EQ(wexpected, std::vector<std::wstring>(wviews.begin(), wviews.end()));
  }
}

TEST(SplitStringTest, ViewsPointIntoTheInput) {
  const std::string input = "10.0.1234.5";
  const Views parts = SplitStringViews(input, ".", SplitWhitespace::kKeep, SplitEmpty::kKeepEmpty);
  ASSERT_EQ(4u, parts.size());
  // "10.0." is five units long, so the third piece starts five units into the input's own buffer.
  EXPECT_EQ(input.data() + 5, parts[2].data());
}

TEST(SplitStringTest, WideTrimUsesWideWhitespace) {
  // U+3000 and U+00A0 are trimmed from the wide piece, so both count as whitespace in the wide
  // set.
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}),
            SplitStringWide(L"\x3000"
                            L"a\x00A0|b",
                            L"|", SplitWhitespace::kTrim, SplitEmpty::kKeepEmpty));
  // The narrow form trims ASCII whitespace only: the UTF-8 bytes of U+00A0 stay.
  EXPECT_EQ((Views{"\xC2\xA0"
                   "a"}),
            SplitStringViews("\xC2\xA0"
                             "a ",
                             "|", SplitWhitespace::kTrim, SplitEmpty::kKeepEmpty));
}

TEST(SplitStringAtSubstringTest, Cases) {
  constexpr auto kKeep = SplitWhitespace::kKeep;
  constexpr auto kTrim = SplitWhitespace::kTrim;
  constexpr auto kKeepEmpty = SplitEmpty::kKeepEmpty;
  constexpr auto kDropEmpty = SplitEmpty::kDropEmpty;
  // Unlike the set splitter, an empty input here gives one empty piece, and an empty separator
  // bypasses both options.
  const std::vector<SplitCase> cases = {
      {"", "::", kKeep, kKeepEmpty, {""}},
      {"", "::", kKeep, kDropEmpty, {}},
      {" a ", "", kTrim, kDropEmpty, {" a "}},  // Empty separator: whole input, untrimmed.
      {"a::b::c", "::", kKeep, kKeepEmpty, {"a", "b", "c"}},
      {"a::::b", "::", kKeep, kKeepEmpty, {"a", "", "b"}},
      {"a:::b", "::", kKeep, kKeepEmpty, {"a", ":b"}},
      {"::a::", "::", kKeep, kKeepEmpty, {"", "a", ""}},
      {"::a::", "::", kKeep, kDropEmpty, {"a"}},
      {"a \r\n b\r\n", "\r\n", kTrim, kDropEmpty, {"a", "b"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.input << "] at [" << c.separators << "]");
    EXPECT_EQ(c.expected,
              SplitStringViewsAtSubstring(c.input, c.separators, c.whitespace, c.empty));
  }
}

TEST(SplitKeyValuePairsTest, Cases) {
  struct Case {
    const char* input;
    StringPairs expected;
    bool ok;
  };
  // Rows cover a missing delimiter, a repeated key-value delimiter, a missing value, whitespace
  // around pairs but not inside them, an empty key, and a bad pair ahead of a good one.
  const std::vector<Case> cases = {
      {"a=1,b=2", {{"a", "1"}, {"b", "2"}}, true},
      {"a=1,b", {{"a", "1"}, {"", ""}}, false},
      {"a==1", {{"a", "1"}}, true},
      {"a=", {{"a", ""}}, false},
      {" , ", {}, true},
      {"", {}, true},
      {"a = b", {{"a ", " b"}}, true},
      {" a=1 , b=x=y ", {{"a", "1"}, {"b", "x=y"}}, true},
      {"=v", {{"", "v"}}, true},
      {"b,a=1", {{"", ""}, {"a", "1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Starting with a stale entry checks that the output is replaced, not appended to.
    StringPairs out = {{"stale", "stale"}};
    EXPECT_EQ(c.ok, SplitKeyValuePairs(c.input, '=', ',', &out));
    EXPECT_EQ(c.expected, out);
  }
}

TEST(SplitKeyValuePairsTest, SubstringDelimiterAndViews) {
  StringPairs out;
  EXPECT_TRUE(SplitKeyValuePairsAtSubstring("k1:v1;;k2:v2", ':', ";;", &out));
  EXPECT_EQ((StringPairs{{"k1", "v1"}, {"k2", "v2"}}), out);

  const std::string input = "x:1";
  std::vector<std::pair<std::string_view, std::string_view>> views = {{"stale", "stale"}};
  EXPECT_TRUE(SplitKeyValueViewPairs(input, ':', ",", &views));
  ASSERT_EQ(1u, views.size());
  // The key view starts at the input itself and the value starts at offset 2, just past "x:".
  EXPECT_EQ(input.data(), views[0].first.data());
  EXPECT_EQ(input.data() + 2, views[0].second.data());
}

}  // namespace
}  // namespace base
