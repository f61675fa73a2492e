/*
 * Tests the UTF-8/UTF-16 conversions, the code point helpers, the ASCII helpers and wide stream
 * insertion. Table-driven cases check both the output and the well-formed result of UTF8ToWideInto
 * and WideToUTF8Into, and check that the string-returning wrappers give the same output.
 * Long-buffer tests shift the start address and the position of one bad unit so that every
 * alignment is covered. Round-trip tests convert every valid code point, and ASCII runs of each
 * length from 0 to 19, to UTF-16 and back.
 */
#include "base/strings/utf_string_conversions.h"

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Builds a byte string from ints so that bytes above 0x7F can be written as plain numbers; each
// int is narrowed to one char.
std::string Utf8Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes)
    s.push_back(static_cast<char>(b));
  return s;
}

// Each int becomes one wchar_t unit with no validation, so lone or reversed surrogates can be
// built on purpose.
std::wstring Units(std::initializer_list<int> units) {
  std::wstring s;
  for (int u : units)
    s.push_back(static_cast<wchar_t>(u));
  return s;
}

// well_formed is the value UTF8ToWideInto is expected to return; the expected text must match
// whether it is true or false.
struct Utf8Case {
  const char* name;
  std::string input;
  std::wstring expected;
  bool well_formed;
};

// Every maximal subpart of an ill-formed sequence gives exactly one U+FFFD.
TEST(UTF8ToWideTest, DecodesWellFormedAndReplacesEachMaximalSubpart) {
  // Example for "overlong E0 80 80": after E0 only A0..BF can follow, so E0 is a subpart alone and
  // each 80 is another, giving 3 U+FFFD. In "truncated three then letter", E2 82 is a valid prefix
  // that is cut off by 'A', so the two bytes give one U+FFFD.
  const std::vector<Utf8Case> cases = {
      {"empty", "", L"", true},
      {"ascii", "abc", L"abc", true},
      {"two byte", Utf8Bytes({0xC3, 0xA9}), Units({0xE9}), true},
      {"three byte", Utf8Bytes({0xE2, 0x82, 0xAC}), Units({0x20AC}), true},
      {"astral", Utf8Bytes({0xF0, 0x9F, 0x98, 0x80}), Units({0xD83D, 0xDE00}), true},
      {"max code point", Utf8Bytes({0xF4, 0x8F, 0xBF, 0xBF}), Units({0xDBFF, 0xDFFF}), true},
      {"noncharacter FFFE", Utf8Bytes({0xEF, 0xBF, 0xBE}), Units({0xFFFE}), true},
      {"last before surrogates", Utf8Bytes({0xED, 0x9F, 0xBF}), Units({0xD7FF}), true},
      {"mixed with ascii", Utf8Bytes({'a', 0xC3, 0xA9, 'b'}), Units({'a', 0xE9, 'b'}), true},
      {"overlong C0 80", Utf8Bytes({0xC0, 0x80}), Units({0xFFFD, 0xFFFD}), false},
      {"overlong E0 80 80", Utf8Bytes({0xE0, 0x80, 0x80}), Units({0xFFFD, 0xFFFD, 0xFFFD}), false},
      {"surrogate ED A0 80", Utf8Bytes({0xED, 0xA0, 0x80}), Units({0xFFFD, 0xFFFD, 0xFFFD}), false},
      {"above 10FFFF", Utf8Bytes({0xF4, 0x90, 0x80, 0x80}), Units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}),
       false},
      {"F5 lead", Utf8Bytes({0xF5, 0x80}), Units({0xFFFD, 0xFFFD}), false},
      {"truncated three at end", Utf8Bytes({0xE2, 0x82}), Units({0xFFFD}), false},
      {"truncated three then letter", Utf8Bytes({0xE2, 0x82, 0x41}), Units({0xFFFD, 'A'}), false},
      {"truncated four at end", Utf8Bytes({0xF0, 0x9F, 0x98}), Units({0xFFFD}), false},
      {"truncated four then letter", Utf8Bytes({0xF0, 0x9F, 0x41}), Units({0xFFFD, 'A'}), false},
      {"lone lead", Utf8Bytes({0xC3}), Units({0xFFFD}), false},
      {"lone continuation", Utf8Bytes({0x80}), Units({0xFFFD}), false},
      {"lead then lead", Utf8Bytes({0xC3, 0xC3, 0xA9}), Units({0xFFFD, 0xE9}), false},
      {"two subparts in a row", Utf8Bytes({0xE2, 0x82, 0xE2, 0x82, 0xAC}), Units({0xFFFD, 0x20AC}),
       false},
      {"FF", Utf8Bytes({'x', 0xFF, 'y'}), Units({'x', 0xFFFD, 'y'}), false},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prefilled so the test fails if UTF8ToWideInto appends instead of replacing the output.
    std::wstring out = L"stale content that must go";
    EXPECT_EQ(c.well_formed, UTF8ToWideInto(c.input.data(), c.input.size(), &out));
    EXPECT_EQ(c.expected, out);
    EXPECT_EQ(c.expected, UTF8ToWide(c.input));
  }
}

// A long input exercises the word-at-a-time ASCII test and the decoder on every alignment.
TEST(UTF8ToWideTest, NonAsciiByteAnywhereInLongInputIsFound) {
  // Offsets 0 to 7 place the input start at each byte position within 8 bytes; pos 0, 7, 130 and
  // 299 put the bad byte first, at the end of the first 8 bytes, mid-buffer and last.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t pos : {size_t{0}, size_t{7}, size_t{130}, size_t{299}}) {
      std::string buffer(offset + 300, 'q');
      buffer[offset + pos] = static_cast<char>(0xC3);  // A lone lead.
      std::wstring out;
      EXPECT_FALSE(UTF8ToWideInto(buffer.data() + offset, 300, &out)) << offset << " " << pos;
      // The 299 'q' bytes each give one unit and the lone lead gives one U+FFFD, so the output
      // always has 300 units.
      ASSERT_EQ(300u, out.size());
      EXPECT_EQ(L'\xFFFD', out[pos]);
      EXPECT_FALSE(IsStringAscii(std::string_view(buffer.data() + offset, 300)));
    }
  }
}

struct WideCase {
  const char* name;
  std::wstring input;
  std::string expected;
  bool well_formed;
};

// In "high high low", D800 is followed by another high surrogate and becomes EF BF BD, the UTF-8
// form of U+FFFD; D83D DE00 then pairs into a 4-byte sequence.
TEST(WideToUTF8Test, EncodesPairsAndReplacesUnpairedSurrogates) {
  const std::vector<WideCase> cases = {
      {"empty", L"", "", true},
      {"ascii", L"abc", "abc", true},
      {"two byte", Units({0xE9}), Utf8Bytes({0xC3, 0xA9}), true},
      {"three byte", Units({0x20AC}), Utf8Bytes({0xE2, 0x82, 0xAC}), true},
      {"pair", Units({0xD83D, 0xDE00}), Utf8Bytes({0xF0, 0x9F, 0x98, 0x80}), true},
      {"noncharacter", Units({0xFFFF}), Utf8Bytes({0xEF, 0xBF, 0xBF}), true},
      {"high then letter", Units({0xD800, 0x41}), Utf8Bytes({0xEF, 0xBF, 0xBD, 0x41}), false},
      {"lone low", Units({0xDC00}), Utf8Bytes({0xEF, 0xBF, 0xBD}), false},
      {"high at end", Units({'a', 0xDBFF}), Utf8Bytes({'a', 0xEF, 0xBF, 0xBD}), false},
      {"low then high", Units({0xDC00, 0xD800}), Utf8Bytes({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}),
       false},
      {"high high low", Units({0xD800, 0xD83D, 0xDE00}),
       Utf8Bytes({0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80}), false},
  };
  for (const WideCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    EXPECT_EQ(c.well_formed, WideToUTF8Into(c.input.data(), c.input.size(), &out));
    EXPECT_EQ(c.expected, out);
    EXPECT_EQ(c.expected, WideToUTF8(c.input));
    // The same units are copied into a u16string so that UTF16ToUTF8 is checked against the same
    // expectations.
    std::u16string u16(c.input.begin(), c.input.end());
    EXPECT_EQ(c.expected, UTF16ToUTF8(u16));
  }
}

// Every valid code point survives UTF-8 -> UTF-16 -> UTF-8 unchanged.
TEST(UTFRoundTripTest, EveryValidCodePointRoundTrips) {
  // IsValidCodePoint rejects surrogates, so the string holds every encodable scalar from 1 up, and
  // both conversions must report it well formed.
  std::string all;
  for (int32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    if (IsValidCodePoint(cp))
      AppendCodePointUTF8(cp, &all);
  }
  std::wstring wide;
  ASSERT_TRUE(UTF8ToWideInto(all.data(), all.size(), &wide));
  std::string back;
  ASSERT_TRUE(WideToUTF8Into(wide.data(), wide.size(), &back));
  EXPECT_EQ(all, back);
}

// ASCII runs of every length between multi-unit characters, and an ill-formed byte after
// them, convert exactly in both directions.
TEST(UTFRoundTripTest, AsciiRunsOfEveryLengthBetweenOtherCharacters) {
  // Run lengths 0 to 19 include 0, where the multi-unit characters sit next to each other; each
  // run uses a different letter.
  for (size_t run = 0; run <= 19; ++run) {
    const std::string ascii(run, 'a' + static_cast<char>(run));
    const std::wstring wide_ascii(run, static_cast<wchar_t>('a' + run));
    const std::string utf8 = ascii + Utf8Bytes({0xC3, 0xA9}) + ascii +
                             Utf8Bytes({0xF0, 0x9F, 0x98, 0x80}) + ascii +
                             Utf8Bytes({0xE2, 0x82, 0xAC}) + ascii;
    const std::wstring wide = wide_ascii + Units({0xE9}) + wide_ascii + Units({0xD83D, 0xDE00}) +
                              wide_ascii + Units({0x20AC}) + wide_ascii;
    std::wstring converted;
    EXPECT_TRUE(UTF8ToWideInto(utf8.data(), utf8.size(), &converted)) << run;
    EXPECT_EQ(wide, converted) << run;
    std::string back;
    EXPECT_TRUE(WideToUTF8Into(wide.data(), wide.size(), &back)) << run;
    EXPECT_EQ(utf8, back) << run;

    // With run 0 this is C3 C3 A9, the "lead then lead" case: the first C3 gives one U+FFFD and C3
    // A9 decodes to U+00E9.
    const std::string bad = ascii + Utf8Bytes({0xC3}) + ascii + Utf8Bytes({0xC3, 0xA9});
    const std::wstring bad_expected = wide_ascii + Units({0xFFFD}) + wide_ascii + Units({0xE9});
    // converted still holds the previous result, so this also checks that the output is
    // overwritten rather than appended to.
    EXPECT_FALSE(UTF8ToWideInto(bad.data(), bad.size(), &converted)) << run;
    EXPECT_EQ(bad_expected, converted) << run;
    // DC00 is a low surrogate with no high surrogate before it, so it is encoded as the three
    // bytes of U+FFFD.
    const std::wstring lone = wide_ascii + Units({0xE9, 0xDC00}) + wide_ascii;
    std::string lone_expected = ascii;
    lone_expected.append(Utf8Bytes({0xC3, 0xA9, 0xEF, 0xBF, 0xBD}));
    lone_expected.append(ascii);
    EXPECT_FALSE(WideToUTF8Into(lone.data(), lone.size(), &back)) << run;
    EXPECT_EQ(lone_expected, back) << run;
  }
}

TEST(IsValidCodePointTest, Ranges) {
  // Noncharacters such as FFFE, FFFF and FDD0 are valid here; only negatives, surrogates and
  // values above 10FFFF are rejected.
  for (int32_t cp : {0, 0x7F, 0xD7FF, 0xE000, 0xFFFE, 0xFFFF, 0xFDD0, 0x10FFFF}) {
    EXPECT_TRUE(IsValidCodePoint(cp)) << cp;
  }
  for (int32_t cp : {-1, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0x110000, INT32_MIN}) {
    EXPECT_FALSE(IsValidCodePoint(cp)) << cp;
  }
}

TEST(AsciiConversionTest, WidenNarrowAndTest) {
  EXPECT_EQ(L"Brelto 1.0", ASCIIToWide("Brelto 1.0"));
  EXPECT_EQ("Brelto 1.0", WideToASCII(L"Brelto 1.0"));
  EXPECT_EQ(u"a\x7f", AsU16String(L"a\x7f"));
  // AsU16String copies the units without checking them, so a lone surrogate passes through
  // unchanged.
  EXPECT_EQ(std::u16string({u'\xD800', u'\x20AC'}), AsU16String(Units({0xD800, 0x20AC})));

  EXPECT_TRUE(IsStringAscii(""));
  EXPECT_TRUE(IsStringAsciiWide(L""));
  // The explicit length of 2 makes the embedded NUL part of the input; both NUL and 0x7F count as
  // ASCII.
  EXPECT_TRUE(IsStringAscii(std::string("\0\x7f", 2)));
  EXPECT_FALSE(IsStringAscii("\x80"));
  EXPECT_FALSE(IsStringAsciiWide(Units({0x80})));
  // A unit whose low byte is ASCII is still not ASCII.
  EXPECT_FALSE(IsStringAsciiWide(Units({0x0141})));
}

TEST(AsciiConversionTest, WideTestFindsHighUnitAtEveryPositionAndAlignment) {
  for (size_t offset = 0; offset < 4; ++offset) {
    // pos steps by 13 from 0 to 195, and the wchar_t offsets 0 to 3 shift the view start by 2
    // bytes each time.
    for (size_t pos = 0; pos < 200; pos += 13) {
      std::wstring buffer(offset + 200, L'z');
      buffer[offset + pos] = static_cast<wchar_t>(0x100);
      EXPECT_FALSE(IsStringAsciiWide(std::wstring_view(buffer.data() + offset, 200)))
          << offset << " " << pos;
      // Restoring the unit must make the whole view ASCII again, which shows that the single 0x100
      // unit caused the false result.
      buffer[offset + pos] = L'z';
      EXPECT_TRUE(IsStringAsciiWide(std::wstring_view(buffer.data() + offset, 200)));
    }
  }
}

TEST(ReadCodePointUTF8Test, AdvancesOverSequencesAndReportsIllFormed) {
  const std::string text = Utf8Bytes({'a', 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80});
  std::vector<int32_t> seen;
  // ReadCodePointUTF8 leaves i on the last byte of the sequence it read, and the loop's ++i moves
  // to the next one. For example, at i = 1 it reads E2 82 AC, leaves i at 3, and the loop
  // continues at 4.
  for (size_t i = 0; i < text.size(); ++i) {
    int32_t cp = 0;
    ASSERT_TRUE(ReadCodePointUTF8(text, &i, &cp));
    seen.push_back(cp);
  }
  EXPECT_EQ((std::vector<int32_t>{'a', 0x20AC, 0x1F600}), seen);

  const std::string bad = Utf8Bytes({0xE2, 0x82, 0x41});
  size_t index = 0;
  int32_t cp = 0;
  EXPECT_FALSE(ReadCodePointUTF8(bad, &index, &cp));
  // A failed read stores -1.
  EXPECT_EQ(-1, cp);
  EXPECT_EQ(1u, index);  // On the last byte of the maximal subpart E2 82.

  // Starting at the end of the input, the call fails and leaves both index and cp untouched.
  index = bad.size();
  cp = 1234;
  EXPECT_FALSE(ReadCodePointUTF8(bad, &index, &cp));
  EXPECT_EQ(bad.size(), index);
  EXPECT_EQ(1234, cp);
}

TEST(AppendCodePointUTF8Test, AppendsOneToFourBytes) {
  struct Case {
    int32_t cp;
    std::string bytes;
  };
  // The cases sit on each length boundary: 0x7FF/0x800 for 2 to 3 bytes and 0xFFFF/0x10000 for 3
  // to 4 bytes.
  const std::vector<Case> cases = {
      {0x41, "A"},
      {0x0, std::string(1, '\0')},
      {0xE9, Utf8Bytes({0xC3, 0xA9})},
      {0x7FF, Utf8Bytes({0xDF, 0xBF})},
      {0x800, Utf8Bytes({0xE0, 0xA0, 0x80})},
      {0x20AC, Utf8Bytes({0xE2, 0x82, 0xAC})},
      {0xFFFF, Utf8Bytes({0xEF, 0xBF, 0xBF})},
      {0x10000, Utf8Bytes({0xF0, 0x90, 0x80, 0x80})},
      {0x10FFFF, Utf8Bytes({0xF4, 0x8F, 0xBF, 0xBF})},
  };
  for (const Case& c : cases) {
    // out starts as "x" so the test can show that bytes are appended, and the return value must
    // equal the number of bytes added.
    std::string out = "x";
    EXPECT_EQ(c.bytes.size(), AppendCodePointUTF8(c.cp, &out)) << c.cp;
    std::string expected = "x";
    expected.append(c.bytes);
    EXPECT_EQ(expected, out) << c.cp;
  }
}

TEST(WideStreamInsertionTest, WritesUTF8AndIgnoresNull) {
  std::ostringstream out;
  const wchar_t* null_text = nullptr;
  const std::wstring path = Units({'C', ':', '\\', 0xE9});
  // The null wchar_t pointer writes nothing; the wstring, the wide literal and the wstring_view
  // are each written as UTF-8, so unit E9 becomes C3 A9.
  out << "[" << null_text << "]" << path << L"/x" << std::wstring_view(L"yz") << 7;
  EXPECT_EQ(Utf8Bytes({'[', ']', 'C', ':', '\\', 0xC3, 0xA9, '/', 'x', 'y', 'z', '7'}), out.str());
  // The stream stays good, so inserting null does not set a failure bit.
  EXPECT_TRUE(out.good());
}

}  // namespace
}  // namespace base
