/*
 * Table-driven tests for Version's parsing, string form, trailing-zero comparison, the handling of
 * invalid versions and streaming.
 */
#include "base/version.h"

#include <sstream>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(VersionTest, ParsesValidTexts) {
  struct Case {
    const char* text;
    std::vector<uint32_t> components;
    const char* string;
  } cases[] = {
      {"0", {0}, "0"},
      {"1.2.3.4", {1, 2, 3, 4}, "1.2.3.4"},
      {"1.02", {1, 2}, "1.2"},
      {"1.0.0", {1, 0, 0}, "1.0.0"},
      {"4294967295", {4294967295u}, "4294967295"},
      {"120.0.6099.71", {120, 0, 6099, 71}, "120.0.6099.71"},
      {"1.2.3.4.5.6.7", {1, 2, 3, 4, 5, 6, 7}, "1.2.3.4.5.6.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text must parse to its components and print in canonical form, so "1.02" prints as
    // "1.2".
    Version v(c.text);
    EXPECT_TRUE(v.IsValid());
    EXPECT_EQ(c.components, v.components());
    EXPECT_EQ(c.string, v.GetString());
  }
}

TEST(VersionTest, RejectsMalformedTexts) {
  const char* cases[] = {
      "",     "01.2", "00",   "1.",   ".1",   "1..2", "+1",         "1.+2",         "-1",
      "1.-2", " 1.2", "1.2 ", "1. 2", "1.a",  "a",    "4294967296", "1.4294967296", "1.2.3\t",
      "0x10", "1,2",  "\n1",  ".",    "1.2.",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Each malformed text must give an invalid version with no components that prints "invalid".
    Version v(text);
    EXPECT_FALSE(v.IsValid());
    EXPECT_TRUE(v.components().empty());
    EXPECT_EQ("invalid", v.GetString());
  }
}

TEST(VersionTest, ComparesWithTrailingZerosIgnored) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.2", "1.2.0.0", 0},
      {"1.2", "1.2.0.1", -1},
      {"2", "1.99.99", 1},
      {"1.10", "1.9", 1},
      {"1.2.3.4", "1.2.3.4", 0},
      {"4294967295", "4294967294.9", 1},
      {"1.0.1", "1", 1},
      {"0", "0.0.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Version a(c.a), b(c.b);
    ASSERT_TRUE(a.IsValid() && b.IsValid());
    EXPECT_EQ(c.expected, a.CompareTo(b));
    // Swapping the operands must negate the result.
    EXPECT_EQ(-c.expected, b.CompareTo(a));
    // Each operator must agree with CompareTo.
    EXPECT_EQ(c.expected == 0, a == b);
    EXPECT_EQ(c.expected != 0, a != b);
    EXPECT_EQ(c.expected < 0, a < b);
    EXPECT_EQ(c.expected <= 0, a <= b);
    EXPECT_EQ(c.expected > 0, a > b);
    EXPECT_EQ(c.expected >= 0, a >= b);
  }
}

TEST(VersionTest, InvalidComparesLikeZero) {
  Version invalid;
  // An empty version equals 0.0 and is less than 0.0.1, because the extra 1 is not zero.
  EXPECT_EQ(0, invalid.CompareTo(Version("0.0")));
  EXPECT_EQ(-1, invalid.CompareTo(Version("0.0.1")));
  // A text that fails to parse yields a version equal to a default-constructed one.
  EXPECT_TRUE(Version("bogus") == invalid);
}

TEST(VersionTest, StreamsItsText) {
  std::ostringstream out;
  // "1.02.3" streams in canonical form and the unparsable "x" streams as "invalid".
  out << Version("1.02.3") << " " << Version("x");
  EXPECT_EQ("1.2.3 invalid", out.str());
}

}  // namespace
}  // namespace base
