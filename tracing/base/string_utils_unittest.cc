/*
 * Unit tests for the string helpers. Each test checks the boundary cases: exact fit, truncation,
 * empty input, zero size, multi-byte conversion, short hex lines, and a thread description that is
 * set and then cleared.
 */
#include "tracing/base/string_utils.h"

#include <windows.h>

#include <string>

#include "gtest/gtest.h"

namespace lumetra {
namespace {

TEST(InlineStringTest, KeepsWhatFitsAndAlwaysTerminates) {
  const InlineString<10> fits("%d", 56);
  EXPECT_STREQ("56", fits.c_str());
  EXPECT_EQ(2u, fits.size());
  // "abcdef" into 4 bytes keeps 3 characters plus the terminator.
  const InlineString<4> cut("%s", "abcdef");
  EXPECT_STREQ("abc", cut.c_str());
  EXPECT_EQ(3u, cut.size());
  // Text of exactly N - 1 characters fits whole.
  const InlineString<4> exact("%s", "abc");
  EXPECT_EQ(3u, exact.size());
  const InlineString<8> empty;
  EXPECT_STREQ("", empty.c_str());
}

TEST(FormatTruncatedTest, CutsAndReportsStoredCharacters) {
  // The buffer is prefilled so the test can show that size 0 leaves it untouched.
  char buffer[6] = {'z', 'z', 'z', 'z', 'z', 'z'};
  EXPECT_EQ(0u, FormatTruncated(buffer, 0, "%s", "abc"));
  EXPECT_EQ('z', buffer[0]);
  EXPECT_EQ(3u, FormatTruncated(buffer, sizeof(buffer), "%s", "abc"));
  EXPECT_STREQ("abc", buffer);
  EXPECT_EQ(5u, FormatTruncated(buffer, sizeof(buffer), "%s", "abcdefgh"));
  EXPECT_STREQ("abcde", buffer);
  // An empty result reports 0 and leaves an empty string.
  EXPECT_EQ(0u, FormatTruncated(buffer, sizeof(buffer), "%s", ""));
  EXPECT_STREQ("", buffer);
}

TEST(JoinStringsTest, SeparatesConsecutivePartsOnly) {
  EXPECT_EQ("", JoinStrings({}, ","));
  EXPECT_EQ("a", JoinStrings({"a"}, ","));
  EXPECT_EQ("a, b, c", JoinStrings({"a", "b", "c"}, ", "));
  EXPECT_EQ(",", JoinStrings({"", ""}, ","));
}

TEST(WideToUtf8Test, ConvertsAndRefusesEmptyInput) {
  std::string out = "kept";
  EXPECT_FALSE(WideToUtf8(L"", &out));
  EXPECT_EQ("kept", out);
  // The code points take 1, 2, 3 and 4 UTF-8 bytes; the last is a surrogate pair in UTF-16.
  EXPECT_TRUE(WideToUtf8(L"a\u00e9\u4e2d\U0001F600", &out));
  EXPECT_EQ("a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", out);
}

TEST(HexDumpTest, PadsTheLastLineToThePrintableColumn) {
  std::string data = "0123456789ABCDEF";
  // substr keeps 0x01, 0x7F, a space and 'x', giving a 4-byte second line.
  data += std::string("\x01\x7f xy", 5).substr(0, 4);
  ASSERT_EQ(20u, data.size());
  const std::string dump = HexDump(data.data(), data.size(), 16);
  const std::string first = "00000000: 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 " +
                            std::string(2, ' ') + "0123456789ABCDEF\n";
  // The offset field and four hex bytes take 22 characters, so padding to column 60 adds 38
  // spaces.
  const std::string second = "00000010: 01 7F 20 78 " + std::string(60 - 22, ' ') + ".. x\n";
  EXPECT_EQ(first + second, dump);
  EXPECT_EQ("", HexDump(data.data(), 0, 16));
}

TEST(ThreadNameTest, ReadsTheDescriptionOfTheCurrentThread) {
  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const auto set_description =
      reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  ASSERT_NE(nullptr, set_description);
  std::string name;
  const HRESULT set = set_description(GetCurrentThread(), L"LumetraTestThread");
  // The test is skipped when the system rejects the description.
  if (!SUCCEEDED(set))
    GTEST_SKIP() << "the system keeps no thread descriptions";
  ASSERT_TRUE(ThreadNameViaGetThreadDescription(&name));
  EXPECT_EQ("LumetraTestThread", name);
  // Clearing the description must make the lookup report false.
  set_description(GetCurrentThread(), L"");
  EXPECT_FALSE(ThreadNameViaGetThreadDescription(&name));
}

}  // namespace
}  // namespace lumetra
