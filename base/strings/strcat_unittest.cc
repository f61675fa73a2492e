/*
 * Checks StrCat, StrCatWide, StrAppend and StrAppendWide through both the initializer-list and
 * span overloads, including empty lists, empty pieces and embedded NULs.
 */
#include "base/strings/strcat.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StrCatTest, ConcatenatesInOrder) {
  const std::string owned = "Brelto";
  const std::string_view view = "-bin";
  EXPECT_EQ("", StrCat({}));
  EXPECT_EQ("Brelto", StrCat({owned}));
  EXPECT_EQ("C:\\Brelto-bin\\", StrCat({"C:\\", owned, view, "\\"}));
  // Empty pieces add nothing, wherever they sit in the list.
  EXPECT_EQ("ab", StrCat({"", "a", "", "b", ""}));
  const std::vector<std::string_view> pieces = {"x", "yz"};
  // A vector converts to the span overload, so this check covers that entry point as well.
  EXPECT_EQ("xyz", StrCat(pieces));
  // Embedded NULs are copied like any other byte.
  EXPECT_EQ(std::string("a\0b", 3), StrCat({std::string_view("a\0", 2), "b"}));

  EXPECT_EQ(L"", StrCatWide({}));
  EXPECT_EQ(L"Software\\Vorelund\\Brelto",
            StrCatWide({L"Software\\", std::wstring(L"Vorelund"), L"\\Brelto"}));
}

TEST(StrAppendTest, AppendsToExistingText) {
  std::string s = "--";
  StrAppend(&s, {});
  EXPECT_EQ("--", s);
  StrAppend(&s, {"type", "=", std::string("snagwell-handler")});
  EXPECT_EQ("--type=snagwell-handler", s);

  std::wstring w = L"a";
  StrAppendWide(&w, {L"b", L"", L"c"});
  EXPECT_EQ(L"abc", w);
  const std::vector<std::wstring_view> pieces = {L"d"};
  StrAppendWide(&w, pieces);
  EXPECT_EQ(L"abcd", w);
}

TEST(StrAppendTest, LongAppendKeepsEarlierText) {
  std::string s(100, 'p');
  const std::string big(10000, 'q');
  // The append is a hundred times longer than the existing text, so the string must grow: 100 +
  // 10000 + 1 = 10101 units, with the original prefix intact.
  StrAppend(&s, {big, "r"});
  ASSERT_EQ(10101u, s.size());
  EXPECT_EQ(std::string(100, 'p'), s.substr(0, 100));
  EXPECT_EQ(big, s.substr(100, 10000));
  EXPECT_EQ('r', s.back());
}

}  // namespace
}  // namespace base
