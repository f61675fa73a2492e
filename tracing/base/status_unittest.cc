/*
 * Unit tests for Status, StatusOr, Regex, GetVersionString and ScopedSchedBoost. They fix the
 * messages that callers and other tests rely on. The death tests match the exact check text that
 * misuse prints.
 */
#include "tracing/base/status.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/base/regex.h"

namespace lumetra {
namespace {

// A default status is ok with an empty message, and an explicit message makes an error.
TEST(StatusTest, OkAndErrorStatuses) {
  EXPECT_TRUE(OkStatus().ok());
  EXPECT_EQ("", OkStatus().message());
  Status error("Tracing session not found");
  EXPECT_FALSE(error.ok());
  EXPECT_EQ("Tracing session not found", error.message());
  error.SetPayload("k", "v1");
  // The second SetPayload for "k" overwrites "v1", so the copy must report "v2".
  error.SetPayload("k", "v2");
  Status copy = error;
  EXPECT_EQ("v2", copy.GetPayload("k"));
  EXPECT_FALSE(copy.GetPayload("other").has_value());
}

// A short format, a result longer than the 1024-character first buffer, and an empty result.
TEST(StatusTest, ErrorStatusPrintfFormatsWholeMessages) {
  EXPECT_EQ("Too many buffers (12)", ErrorStatusPrintf("Too many buffers (%d)", 12).message());
  const std::string long_text(5000, 'q');
  // 5000 characters overflow the first pass, so this exercises the resize-and-retry loop.
  EXPECT_EQ(long_text, ErrorStatusPrintf("%s", long_text.c_str()).message());
  // An empty formatted result is reported as a format error, because an empty message is not
  // allowed.
  EXPECT_EQ("[printf format error]", ErrorStatusPrintf("%s", "").message());
}

TEST(StatusTest, StatusOrHoldsAValueOrTheError) {
  StatusOr<int> value(7);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(7, value.value());
  StatusOr<int> error(Status("bad"));
  EXPECT_FALSE(error.ok());
  EXPECT_EQ("bad", error.status().message());
}

// Each misuse must abort with the text of the check or fatal message it trips.
TEST(StatusDeathTest, MisuseIsFatal) {
  EXPECT_DEATH(Status empty_message(""), "LUMETRA_CHECK\\(!message_.empty\\(\\)\\)");
  EXPECT_DEATH(StatusOr<int> from_ok(OkStatus()),
               "base::OkStatus passed to StatusOr: this is not allowed \\(errno: ");
}

// Both a syntax error and a pattern over the memory limit come back as failed statuses.
TEST(RegexTest, CompileErrorsAreStatusesNotCrashes) {
  StatusOr<Regex> re = Regex::Create("a(", 0);
  ASSERT_FALSE(re.ok());
  // rfind with position 0 returns 0 only when the message starts with the prefix.
  EXPECT_EQ(0u, re.status().message().rfind("RE2 compile error: ", 0)) << re.status().message();
  // A pattern beyond the memory limit fails the same way.
  EXPECT_FALSE(Regex::Create("((a{100}){100}){100}", 0).ok());
}

TEST(RegexDeathTest, CreateOrDieStopsOnABadPattern) {
  EXPECT_DEATH(Regex::CreateOrDie("a(", 0), "LUMETRA_CHECK\\(re_or.ok\\(\\)\\)");
}

// Matching is anchored at both ends. Case is ignored only with flag value 1.
TEST(RegexTest, FullMatchAndCase) {
  Regex re = Regex::CreateOrDie("ab", 0);
  EXPECT_FALSE(re.FullMatch("xab"));
  EXPECT_TRUE(re.FullMatch("ab"));
  EXPECT_FALSE(re.FullMatch("AB"));
  Regex insensitive = Regex::CreateOrDie(Regex::Source{"ab", kRegexCaseInsensitive});
  EXPECT_TRUE(insensitive.FullMatch("AB"));
  // Any flag value other than 1 stays case-sensitive.
  EXPECT_FALSE(Regex::CreateOrDie("ab", 2).FullMatch("AB"));
}

// With "(a)(b)?" on "a", the vector holds the whole text, group 1 "a", and an empty group 2 that
// took no part.
TEST(RegexTest, SubmatchGivesTheWholeTextAndEveryGroup) {
  Regex re = Regex::CreateOrDie("(a)(b)?", 0);
  std::vector<std::string_view> groups;
  ASSERT_TRUE(re.Submatch("a", &groups));
  ASSERT_EQ(3u, groups.size());
  EXPECT_EQ("a", groups[0]);
  EXPECT_EQ("a", groups[1]);
  EXPECT_EQ("", groups[2]);
  // "ax" does not fully match, and the vector is left empty.
  EXPECT_FALSE(re.Submatch("ax", &groups));
  EXPECT_TRUE(groups.empty());
}

// "a*" on "aaa": the first match takes all three bytes, an empty match follows at the end, then
// nothing.
TEST(RegexTest, SearchIteratorStepsOverEmptyMatches) {
  Regex star = Regex::CreateOrDie("a*", 0);
  RegexSearchIterator it(&star, "aaa");
  EXPECT_EQ("aaa", it.Next());
  EXPECT_EQ("", it.Next());
  EXPECT_FALSE(it.Next().has_value());

  // Digits separated by letters come out as three separate matches in order.
  Regex digits = Regex::CreateOrDie("[0-9]+", 0);
  RegexSearchIterator numbers(&digits, "a1b22c333");
  std::vector<std::string> found;
  while (auto match = numbers.Next())
    found.emplace_back(*match);
  EXPECT_EQ((std::vector<std::string>{"1", "22", "333"}), found);
}

// The version text is a single stable pointer, and the scheduling boost always fails here.
TEST(RegexTest, VersionAndSchedulingBoost) {
  EXPECT_STREQ("Lumetra v0.0 (unknown)", GetVersionString());
  EXPECT_EQ(GetVersionString(), GetVersionString());
  EXPECT_FALSE(ScopedSchedBoost::Boost(ScopedSchedBoost::Policy::kSchedFifo).ok());
}

}  // namespace
}  // namespace lumetra
