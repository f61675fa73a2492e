/*
 * Tests the string rule set through two small helpers: RuleTypes builds a semantic-type mask, and
 * FilteredCopy filters a copy of a string, returns it, and can report whether anything was
 * redacted. The cases cover each policy, redaction lengths, rule order, semantic-type masks, unset
 * groups, named-rule replacement, compile errors and copying.
 */
#include "tracing/filtering/string_filter.h"

#include <string>

#include "gtest/gtest.h"

namespace lumetra {
namespace {

StringRuleSet::TypeMask RuleTypes(std::initializer_list<uint32_t> types) {
  StringRuleSet::TypeMask mask;
  for (uint32_t type : types)
    mask.Set(type);
  return mask;
}

// Taking text by value lets Filter write into the copy, so tests can pass literals and compare the
// result.
std::string FilteredCopy(StringRuleSet* rules, std::string text, uint32_t semantic_type = 0,
                         bool* redacted = nullptr) {
  const bool result = rules->Filter(text.data(), text.size(), semantic_type);
  if (redacted)
    *redacted = result;
  return text;
}

TEST(StringFilterTest, PoliciesRedactOrStop) {
  struct Case {
    StringRuleSet::Policy policy;
    const char* pattern;
    const char* marker_prefix;
    const char* input;
    const char* output;
    bool redacted;
  };
  // Redacted groups keep their length: "1234" becomes "P60R" and "secret" becomes "P60RED".
  // "E|1024" and "ab" have no payload, and "B|1|" is too short for prefix "x", so those marker
  // rules are skipped.
  const Case cases[] = {
      {StringRuleSet::kRedactOnMatch, "pid=(\\d+)", "", "pid=1234", "pid=P60R", true},
      {StringRuleSet::kRedactOnMatch, "pid=(\\d+)", "", "xpid=1234", "xpid=1234", false},
      // Policies 2, 4 and 5 need a trace-marker payload that begins with the prefix; the
      // pattern still covers the whole string.
      {StringRuleSet::kMarkerRedactOnMatch, "B\\|\\d+\\|(.*)", "sec", "B|1|secret", "B|1|P60RED",
       true},
      {StringRuleSet::kMarkerRedactOnMatch, "B\\|\\d+\\|(.*)", "sec", "B|1|public", "B|1|public",
       false},
      {StringRuleSet::kMarkerRedactOnMatch, "E\\|(.*)", "", "E|1024", "E|1024", false},
      {StringRuleSet::kMarkerRedactOnMatch, "(..)", "", "ab", "ab", false},
      {StringRuleSet::kMarkerRedactOnMatch, "B\\|(.*)", "x", "B|1|", "B|1|", false},
      {StringRuleSet::kMarkerRedactAllMatches, "k=(\\d)", "", "C|9|k=1 k=2 k=3", "C|9|k=P k=P k=P",
       true},
      {StringRuleSet::kMarkerRedactAllMatches, "k=(\\d)", "", "C|9|none", "C|9|none", false},
      {StringRuleSet::kStopOnMatch, "pid=(\\d+)", "", "pid=1234", "pid=1234", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    StringRuleSet rules;
    ASSERT_TRUE(rules.AddRule(c.policy, c.pattern, c.marker_prefix, "", RuleTypes({0})).ok());
    bool redacted = false;
    EXPECT_EQ(c.output, FilteredCopy(&rules, c.input, 0, &redacted));
    EXPECT_EQ(c.redacted, redacted);
  }
}

TEST(StringFilterTest, RedactionKeepsTheLength) {
  // An empty group list writes nothing.
  RedactStringPieces({});
  std::string text = "aaa bbbbbbbbbbbbbb c";
  const std::string_view whole(text);
  // Index 0 (the whole string) and the empty group are skipped; "aaa" gets "P60", and the 14 b's
  // get all 11 characters plus 3 dashes.
  RedactStringPieces({whole, whole.substr(0, 3), whole.substr(4, 14), std::string_view()});
  EXPECT_EQ("P60 P60REDACTED--- c", text);
}

TEST(StringFilterTest, EarlierStopRuleWins) {
  StringRuleSet rules;
  ASSERT_TRUE(rules.AddRule(StringRuleSet::kStopOnMatch, "pid=.*", "", "", RuleTypes({0})).ok());
  ASSERT_TRUE(
      rules.AddRule(StringRuleSet::kRedactOnMatch, "pid=(\\d+)", "", "", RuleTypes({0})).ok());
  // The stop rule comes first and fully matches, so the redacting rule never runs.
  EXPECT_EQ("pid=1234", FilteredCopy(&rules, "pid=1234"));
}

TEST(StringFilterTest, SemanticTypesLimitRules) {
  StringRuleSet rules;
  ASSERT_TRUE(rules.AddRule(StringRuleSet::kRedactOnMatch, "(.*)", "", "", RuleTypes({0})).ok());
  // Type 3 is not in the mask {0}, so the rule is skipped and the text stays unchanged.
  EXPECT_EQ("abc", FilteredCopy(&rules, "abc", 3));
  EXPECT_EQ("P60", FilteredCopy(&rules, "abc", 0));
  EXPECT_EQ("P60", FilteredCopy(&rules, "abc", 200));  // types above 127 are never masked out
  StringRuleSet typed;
  ASSERT_TRUE(
      typed.AddRule(StringRuleSet::kRedactOnMatch, "(.*)", "", "", RuleTypes({3, 127})).ok());
  EXPECT_EQ("P60", FilteredCopy(&typed, "abc", 127));
  // The mask {3, 127} sets the top bit of the second word but leaves type 0 out.
  EXPECT_EQ("abc", FilteredCopy(&typed, "abc", 0));
}

TEST(StringFilterTest, UnsetGroupIsNotWritten) {
  StringRuleSet rules;
  ASSERT_TRUE(
      rules.AddRule(StringRuleSet::kRedactOnMatch, "(a+)|(b+)", "", "", RuleTypes({0})).ok());
  EXPECT_EQ("P60", FilteredCopy(&rules, "bbb"));  // group 2; group 1 took no part
}

TEST(StringFilterTest, NamedRuleIsReplacedInPlace) {
  StringRuleSet rules;
  ASSERT_TRUE(
      rules.AddRule(StringRuleSet::kRedactOnMatch, "(a)", "", "first", RuleTypes({0})).ok());
  ASSERT_TRUE(rules.AddRule(StringRuleSet::kRedactOnMatch, "(b)", "", "", RuleTypes({0})).ok());
  ASSERT_TRUE(rules.AddRule(StringRuleSet::kRedactOnMatch, "(c)", "", "", RuleTypes({0})).ok());
  // This rule has the same name, "first", as the first rule, so it replaces that rule in place
  // instead of appending, and three rules remain.
  ASSERT_TRUE(rules.AddRule(StringRuleSet::kStopOnMatch, "(d)", "", "first", RuleTypes({0})).ok());
  ASSERT_EQ(3u, rules.rules().size());
  EXPECT_EQ("first", rules.rules()[0].name);
  EXPECT_EQ(StringRuleSet::kStopOnMatch, rules.rules()[0].policy);
  EXPECT_EQ("(d)", rules.rules()[0].pattern.pattern());
  // "a" no longer matches rule 0, whose pattern is now "(d)", and no other rule captures it.
  EXPECT_EQ("a", FilteredCopy(&rules, "a"));
  // The one-byte group gets "P".
  EXPECT_EQ("P", FilteredCopy(&rules, "c"));
}

TEST(StringFilterTest, PatternThatDoesNotCompileIsRefused) {
  StringRuleSet rules;
  // Even though the bad pattern carries a name, no rule is stored.
  const Status status = rules.AddRule(StringRuleSet::kRedactOnMatch, "(", "", "x", RuleTypes({0}));
  EXPECT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.message().find("RE2 compile error"));
  EXPECT_TRUE(rules.empty());
}

TEST(StringFilterTest, CopiesFilterAlike) {
  StringRuleSet rules;
  ASSERT_TRUE(
      rules.AddRule(StringRuleSet::kRedactOnMatch, "pid=(\\d+)", "", "p", RuleTypes({0})).ok());
  // The copy compiles its own patterns and keeps each rule's name.
  StringRuleSet copy(rules);
  EXPECT_EQ("pid=P60R", FilteredCopy(&copy, "pid=1234"));
  EXPECT_EQ("p", copy.rules()[0].name);
}

}  // namespace
}  // namespace lumetra
