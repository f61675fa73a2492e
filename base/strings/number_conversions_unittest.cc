/*
 * Tests the conversions at each type's limits and checks the strict parse rules: whitespace,
 * signs, hex prefix, saturation on overflow, and the value stored on failure. It also checks round
 * trips between the formatters and the parsers. Parse tests preload the output with a sentinel
 * that no case expects, so a parser that failed to store would be caught.
 */
#include "base/strings/number_conversions.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(IntToStringTest, FullRangeOfEachType) {
  EXPECT_EQ("0", IntToString(0));
  EXPECT_EQ("-1", IntToString(-1));
  // The minimum checks that the negation through the unsigned type keeps the magnitude intact.
  EXPECT_EQ("-2147483648", IntToString(std::numeric_limits<int>::min()));
  EXPECT_EQ("2147483647", IntToString(std::numeric_limits<int>::max()));
  EXPECT_EQ("4294967295", UintToString(std::numeric_limits<unsigned>::max()));
  EXPECT_EQ("-9223372036854775808", Int64ToString(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ("9223372036854775807", Int64ToString(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ("18446744073709551615", Uint64ToString(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ("10", Uint64ToString(10));
  EXPECT_EQ(L"-2147483648", IntToWString(std::numeric_limits<int>::min()));
  EXPECT_EQ(L"4294967295", UintToWString(std::numeric_limits<unsigned>::max()));
  EXPECT_EQ(L"18446744073709551615", Uint64ToWString(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(L"0", Uint64ToWString(0));
}

TEST(IntToStringTest, RoundTripsThroughTheParser) {
  for (int v : {0, 1, 9, 10, 99, 100, -7, 123456789, -987654321, 2147483647}) {
    int parsed = 0;
    EXPECT_TRUE(StringToInt(IntToString(v), &parsed));
    EXPECT_EQ(v, parsed);
  }
}

// The text, the value the parser must store, and whether it must return true.
struct IntCase {
  const char* input;
  int value;
  bool ok;
};

TEST(StringToIntTest, StrictDecimal) {
  // "0x10" stops at 'x' with 0, because hex prefixes are not decimal. "\xD9\xA3" fails on its
  // first byte, so 0 is stored.
  const std::vector<IntCase> cases = {
      {"42", 42, true},
      {" 42", 42, false},
      {"\t\n42", 42, false},
      {"42 ", 42, false},
      {"+42", 42, true},
      {"-42", -42, true},
      {"-", 0, false},
      {"+", 0, false},
      {"", 0, false},
      {"   ", 0, false},
      {"+-1", 0, false},
      {"--1", 0, false},
      {"- 1", 0, false},
      {"12abc", 12, false},
      {"0x10", 0, false},
      {"007", 7, true},
      {"2147483647", 2147483647, true},
      {"2147483648", 2147483647, false},
      {"99999999999", 2147483647, false},
      {"-2147483648", std::numeric_limits<int>::min(), true},
      {"-2147483649", std::numeric_limits<int>::min(), false},
      {"\xD9\xA3", 0, false},  // Arabic-Indic digit three is no digit.
  };
  for (const IntCase& c : cases) {
    int value = 12345;
    EXPECT_EQ(c.ok, StringToInt(c.input, &value)) << "[" << c.input << "]";
    EXPECT_EQ(c.value, value) << "[" << c.input << "]";
  }
  // A NUL byte is neither whitespace nor digit.
  int value = 0;
  // The explicit length of 3 keeps the NUL inside the view. The parse stops at it with the value
  // 1.
  EXPECT_FALSE(StringToInt(std::string("1\0"
                                       "2",
                                       3),
                           &value));
  EXPECT_EQ(1, value);
}

TEST(StringToUintTest, NarrowAndWideAgree) {
  struct Case {
    const char* input;
    unsigned value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"0", 0, true},
      {"-1", 0, false},
      {"-0", 0, false},
      {"+7", 7, true},
      {"4294967295", 4294967295u, true},
      {"4294967296", 4294967295u, false},
      {" 5", 5, false},
      {"5\r", 5, false},
  };
  for (const Case& c : cases) {
    unsigned value = 99;
    EXPECT_EQ(c.ok, StringToUint(c.input, &value)) << c.input;
    EXPECT_EQ(c.value, value) << c.input;
    // Widening each char one by one gives the same text as wide units, so both overloads see the
    // same input.
    std::wstring wide(c.input, c.input + std::char_traits<char>::length(c.input));
    unsigned wide_value = 99;
    EXPECT_EQ(c.ok, StringToUint(std::wstring_view(wide), &wide_value)) << c.input;
    EXPECT_EQ(c.value, wide_value) << c.input;
  }
  // A unit whose low byte is a digit is no digit; neither is U+3000 whitespace.
  unsigned value = 0;
  // U+0131 has '1' as its low byte, but the parser compares the whole unit.
  EXPECT_FALSE(StringToUint(std::wstring_view(L"\x0131"), &value));
  // U+3000 is not one of the ASCII whitespace characters, so it stops the parse at position 0.
  EXPECT_FALSE(StringToUint(std::wstring_view(L"\x3000"
                                              L"1"),
                            &value));
}

TEST(StringToUint64Test, Limits) {
  uint64_t value = 0;
  EXPECT_TRUE(StringToUint64("18446744073709551615", &value));
  EXPECT_EQ(std::numeric_limits<uint64_t>::max(), value);
  EXPECT_FALSE(StringToUint64("18446744073709551616", &value));
  EXPECT_EQ(std::numeric_limits<uint64_t>::max(), value);
  EXPECT_FALSE(StringToUint64("-5", &value));
  EXPECT_EQ(0u, value);
  // 2^63 fits in uint64_t although it would overflow int64_t.
  EXPECT_TRUE(StringToUint64("9223372036854775808", &value));
  EXPECT_EQ(uint64_t{1} << 63, value);
}

TEST(HexStringToIntTest, StrictHexadecimal) {
  // "80000000" saturates to INT_MAX, while "-80000000" is exactly INT_MIN. "fg" stops at 'g'
  // having stored 15.
  const std::vector<IntCase> cases = {
      {"0x1F", 31, true},
      {"0X1f", 31, true},
      {"1f", 31, true},
      {"+0x1f", 31, true},
      {"-0x10", -16, true},
      {"7fffffff", 2147483647, true},
      {"80000000", 2147483647, false},
      {"-80000000", std::numeric_limits<int>::min(), true},
      {"-80000001", std::numeric_limits<int>::min(), false},
      {"0x", 0, false},
      {"0xg", 0, false},
      {"0x0x1", 0, false},
      {"x1", 0, false},
      {"fg", 15, false},
      {" 1", 1, false},
      {"0", 0, true},
      {"00", 0, true},
  };
  for (const IntCase& c : cases) {
    int value = 12345;
    EXPECT_EQ(c.ok, HexStringToInt(c.input, &value)) << c.input;
    EXPECT_EQ(c.value, value) << c.input;
  }
}

TEST(HexStringToUInt64Test, Limits) {
  uint64_t value = 0;
  EXPECT_TRUE(HexStringToUInt64("ffffffffffffffff", &value));
  EXPECT_EQ(std::numeric_limits<uint64_t>::max(), value);
  EXPECT_FALSE(HexStringToUInt64("fffffffffffffffff", &value));
  EXPECT_EQ(std::numeric_limits<uint64_t>::max(), value);
  EXPECT_FALSE(HexStringToUInt64("-1", &value));
  EXPECT_EQ(0u, value);
  // Mixed case is accepted after the prefix.
  EXPECT_TRUE(HexStringToUInt64("0xDEADBEEFcafe", &value));
  EXPECT_EQ(0xDEADBEEFCAFEull, value);
}

TEST(StringToDoubleTest, StrictAndAlwaysStores) {
  struct Case {
    const char* input;
    double value;
    bool ok;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // "inf" and "nan" are junk because the parser has no symbols for them. "1e999" stores infinity
  // but returns false.
  const std::vector<Case> cases = {
      {"1.5", 1.5, true},    {"-1.5", -1.5, true},    {"1e3", 1000.0, true}, {".5", 0.5, true},
      {"1.5x", 1.5, false},  {" 1.5", 1.5, false},    {"1.5 ", 1.5, false},  {"", 0.0, false},
      {"1e999", inf, false}, {"-1e999", -inf, false}, {"abc", 0.0, false},   {"inf", 0.0, false},
      {"nan", 0.0, false},   {"0.1", 0.1, true},
  };
  for (const Case& c : cases) {
    double value = 42.0;
    EXPECT_EQ(c.ok, StringToDouble(c.input, &value)) << c.input;
    EXPECT_EQ(c.value, value) << c.input;
  }
}

TEST(DoubleToStringTest, ShortestRoundTripText) {
  struct Case {
    double value;
    const char* text;
  };
  // 1e11 against 1e12, and 1e-6 against 1e-7, mark the edges between decimal and exponent form.
  const std::vector<Case> cases = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e11, "100000000000"},
      {1e12, "1e+12"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {123456.789, "123456.789"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), ""},
      {-std::numeric_limits<double>::infinity(), ""},
      {std::nan(""), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, DoubleToString(c.value)) << c.text;
  }
}

TEST(DoubleToStringTest, ShortestTextParsesBackToTheSameDouble) {
  // These sums and quotients have no short exact decimal text. 9007199254740993.0 is not
  // representable and rounds to a neighbouring double, which must round-trip too.
  for (double v : {0.1 + 0.2, 2.0 / 3.0, 1e300 / 7.0, -5e-300, 4.35, 9007199254740993.0}) {
    double parsed = 0;
    ASSERT_TRUE(StringToDouble(DoubleToString(v), &parsed)) << DoubleToString(v);
    EXPECT_EQ(v, parsed) << DoubleToString(v);
  }
}

TEST(HexEncodeTest, UpperCaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x01, 0xAB, 0x00, 0xFF};
  EXPECT_EQ("01AB00FF", HexEncode(bytes));
  EXPECT_EQ("01AB", HexEncode(bytes, 2));
  EXPECT_EQ("", HexEncode(std::span<const uint8_t>()));
  // A null pointer with size 0 forms an empty span and gives "".
  EXPECT_EQ("", HexEncode(nullptr, 0));
}

}  // namespace
}  // namespace base
