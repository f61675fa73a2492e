/*
 * Tests how feature parameters fall back to defaults, how unparsable texts are reported and
 * logged, and how a FieldTrial names its default group. ReportCount reads the total of the
 * invalid-value histogram, so a test can tell how many reports a call produced. The tests call
 * internal::ParseFieldTrialParamInt directly to drive texts that no trial configures.
 */
#include "base/metrics/field_trial_params.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/feature_list.h"
#include "base/metrics/field_trial.h"
#include "testing/histogram_snapshot.h"
#include "testing/scoped_log_capture.h"

namespace base {
namespace {

BASE_FEATURE(kTestParamFeature, "TestParamFeature", FEATURE_DISABLED_BY_DEFAULT);
BASE_FEATURE(kTestEnabledFeature, "TestEnabledFeature", FEATURE_ENABLED_BY_DEFAULT);

// The function returns 0 while the histogram does not exist yet, that is, before any report in the
// process.
int ReportCount() {
  testing_support::HistogramSnapshot snapshot;
  return testing_support::GetHistogramSnapshot("Variations.FieldTriamParamsLogInvalidValue",
                                               &snapshot)
             ? snapshot.total_count
             : 0;
}

// Neither feature has a trial here, so even the enabled feature yields its default; 4096 checks
// the size_t path.
TEST(FeatureParamTest, DefaultsWithoutAFieldTrial) {
  constexpr FeatureParamInt kParam{&kTestParamFeature, "Threshold", 2048};
  EXPECT_EQ(2048, kParam.Get());
  constexpr FeatureParamInt kEnabled{&kTestEnabledFeature, "Threshold", 7};
  EXPECT_EQ(7, kEnabled.Get());
  constexpr FeatureParamSize kSize{&kTestEnabledFeature, "Bytes", 4096};
  EXPECT_EQ(4096u, kSize.Get());
  EXPECT_EQ("", GetFieldTrialParamValueByFeature(kTestParamFeature, "Threshold"));
}

TEST(FeatureParamTest, TextsThatDoNotParseGiveTheDefaultAndOneReportEach) {
  struct Case {
    const char* text;
    int expected;
    bool reported;
  };
  // "-12" parses as a negative int, "99999999999" exceeds the int range, " 12" fails on its
  // leading space, and "" gives 5 with no report.
  const Case kCases[] = {
      {"12", 12, false},        {"-12", -12, false}, {"12x", 5, true},
      {"99999999999", 5, true}, {" 12", 5, true},    {"", 5, false},
  };
  for (const Case& c : kCases) {
    const int before = ReportCount();
    EXPECT_EQ(c.expected, internal::ParseFieldTrialParamInt(kTestParamFeature, "p", c.text, 5))
        << c.text;
    // Counts are compared against the value read before each call, so earlier reports in the
    // process do not matter.
    EXPECT_EQ(before + (c.reported ? 1 : 0), ReportCount()) << c.text;
  }
}

TEST(FeatureParamTest, TheErrorLineNamesParameterTextFeatureAndDefault) {
  testing_support::ScopedLogCapture logs;
  internal::ParseFieldTrialParamInt(kTestParamFeature, "p", "abc", 5);
  bool found = false;
  for (const auto& line : logs.captured()) {
    found |= line.text.find(
                 "Failed to parse field trial param p with string value abc under "
                 "feature TestParamFeature into an int. Falling back to default "
                 "value of 5") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

// The test expects the group number to be -1 until a group name is first asked for, and 0
// afterwards; an empty group name is expected to read back as "0".
TEST(FieldTrialTest, TheDefaultGroupIsChosenOnceOnFirstUse) {
  FieldTrial named("Exp", 100, "Enabled");
  EXPECT_EQ(-1, named.group_number());
  EXPECT_EQ("Enabled", named.GetGroupNameWithoutActivation());
  EXPECT_EQ(0, named.group_number());
  EXPECT_EQ("Enabled", named.GetGroupName());

  FieldTrial numbered("Exp", 100, "");
  EXPECT_EQ("0", numbered.GetGroupName());
}

}  // namespace
}  // namespace base
