/*
 * Tests the default path of FeatureParamInt::Get and the parsing in FeatureParamIntFromParams,
 * which decides which texts become values.
 */
#include "base/metrics/feature_param.h"

#include "base/feature_list.h"
#include "gtest/gtest.h"

namespace base {
namespace {

BASE_FEATURE(kTestParamFeature, "TestParamFeature", FEATURE_DISABLED_BY_DEFAULT);

TEST(FeatureParamIntTest, DefaultWithoutFieldTrial) {
  // The feature is never given a field trial here, so Get has no parameters to read.
  constexpr FeatureParamInt kParam{&kTestParamFeature, "Threshold", 2048};
  EXPECT_EQ(2048, kParam.Get());
}

TEST(FeatureParamIntTest, ParsesTheGroupsText) {
  const FieldTrialParams params = {
      {"Threshold", "4096"}, {"Negative", "-12"}, {"Spaces", " 12"}, {"Junk", "12abc"},
      {"Empty", ""},         {"Huge", "2147483648"},
  };
  struct Case {
    const char* name;
    int expected;
  } cases[] = {
      {"Threshold", 4096}, {"Negative", -12}, {"Spaces", 7}, {"Junk", 7},
      {"Empty", 7},        {"Huge", 7},       {"Absent", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, internal::FeatureParamIntFromParams(params, c.name, 7));
  }
}

}  // namespace
}  // namespace base
