#include "base/feature_list.h"

#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "base/hash/sha1.h"
#include "testing/histogram_snapshot.h"

namespace base {
namespace {

BASE_FEATURE(kTestEnabledFeature, "BreltoTestEnabledFeature", FEATURE_ENABLED_BY_DEFAULT);
BASE_FEATURE(kTestDisabledFeature, "BreltoTestDisabledFeature", FEATURE_DISABLED_BY_DEFAULT);
BASE_FEATURE(kTestThreadedFeature, "BreltoTestThreadedFeature", FEATURE_ENABLED_BY_DEFAULT);
BASE_FEATURE(kTestRecordedOnce, "BreltoTestRecordedOnce", FEATURE_DISABLED_BY_DEFAULT);

int32_t NameHash(const char* name) {
  const SHA1Digest digest =
      SHA1HashSpan(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name), strlen(name)));
  return static_cast<int32_t>(digest[0] | (digest[1] << 8) | (digest[2] << 16) |
                              (static_cast<uint32_t>(digest[3]) << 24));
}

int32_t SampleCount(const char* histogram, int32_t sample) {
  testing_support::HistogramSnapshot snapshot;
  if (!testing_support::GetHistogramSnapshot(histogram, &snapshot))
    return 0;
  auto it = snapshot.counts.find(sample);
  return it == snapshot.counts.end() ? 0 : it->second;
}

TEST(FeatureListTest, WithoutAListEveryFeatureReadsItsDefault) {
  EXPECT_EQ(nullptr, FeatureList::GetInstance());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(FeatureList::IsEnabled(kPreventReparsePointTraversal));
    EXPECT_FALSE(FeatureList::IsEnabled(kRetryCreateFileMappingOnCommitLimit));
    EXPECT_TRUE(FeatureList::IsEnabled(kTestEnabledFeature));
    EXPECT_FALSE(FeatureList::IsEnabled(kTestDisabledFeature));
  }
  EXPECT_EQ(nullptr, FeatureList::GetFieldTrialForFeature(kTestEnabledFeature));
}

void CheckFirstReadRecordsEachHistogramOnce() {
  const int32_t hash = NameHash("BreltoTestRecordedOnce");
  EXPECT_EQ(0, SampleCount("Variations.FeatureAccess", hash));
  FeatureList::IsEnabled(kTestRecordedOnce);
  EXPECT_EQ(1, SampleCount("Variations.FeatureAccess", hash));
  EXPECT_EQ(1, SampleCount("Variations.FeatureAccessEarly", hash));
  for (int i = 0; i < 5; ++i)
    FeatureList::IsEnabled(kTestRecordedOnce);
  EXPECT_EQ(1, SampleCount("Variations.FeatureAccess", hash));
  EXPECT_EQ(1, SampleCount("Variations.FeatureAccessEarly", hash));
  EXPECT_EQ((1u << 16) | (1u << 17), kTestRecordedOnce.cache_word.load());
}

// A feature records its first read once per process: the test runs in a child process of its
// own, so that it holds however often this process runs it.
TEST(FeatureListTest, FirstReadRecordsEachHistogramOnce) {
  EXPECT_EXIT(
      {
        CheckFirstReadRecordsEachHistogramOnce();
        ::ExitProcess(::testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

void CheckConcurrentFirstReadsRecordOnce() {
  const int32_t hash = NameHash("BreltoTestThreadedFeature");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(FeatureList::IsEnabled(kTestThreadedFeature));
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(1, SampleCount("Variations.FeatureAccess", hash));
  EXPECT_EQ(1, SampleCount("Variations.FeatureAccessEarly", hash));
}

// A feature records its first read once per process: the test runs in a child process of its
// own, so that it holds however often this process runs it.
TEST(FeatureListTest, ConcurrentFirstReadsRecordOnce) {
  EXPECT_EXIT(
      {
        CheckConcurrentFirstReadsRecordOnce();
        ::ExitProcess(::testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

BASE_FEATURE(kTestScopedOnByDefault, "BreltoTestScopedOnByDefault", FEATURE_ENABLED_BY_DEFAULT);
BASE_FEATURE(kTestScopedOffByDefault, "BreltoTestScopedOffByDefault", FEATURE_DISABLED_BY_DEFAULT);
BASE_FEATURE(kTestScopedUntouched, "BreltoTestScopedUntouched", FEATURE_ENABLED_BY_DEFAULT);
BASE_FEATURE(kTestScopedFirstRead, "BreltoTestScopedFirstRead", FEATURE_DISABLED_BY_DEFAULT);

TEST(ScopedFeatureListForTestingTest, ForcesItsFeaturesAndLeavesTheRestAtTheirDefaults) {
  ASSERT_EQ(nullptr, FeatureList::GetInstance());
  {
    ScopedFeatureListForTesting scoped({&kTestScopedOffByDefault}, {&kTestScopedOnByDefault});
    EXPECT_NE(nullptr, FeatureList::GetInstance());
    EXPECT_TRUE(FeatureList::IsEnabled(kTestScopedOffByDefault));
    EXPECT_FALSE(FeatureList::IsEnabled(kTestScopedOnByDefault));
    EXPECT_TRUE(FeatureList::IsEnabled(kTestScopedUntouched));
    EXPECT_EQ(nullptr, FeatureList::GetFieldTrialForFeature(kTestScopedOffByDefault));
  }
  EXPECT_EQ(nullptr, FeatureList::GetInstance());
  // Nothing cached under the list survives it.
  EXPECT_FALSE(FeatureList::IsEnabled(kTestScopedOffByDefault));
  EXPECT_TRUE(FeatureList::IsEnabled(kTestScopedOnByDefault));
}

TEST(ScopedFeatureListForTestingTest, NestedScopesPutBackTheOuterListAndItsAnswers) {
  ScopedFeatureListForTesting outer({&kTestScopedOffByDefault}, {});
  FeatureList* const outer_list = FeatureList::GetInstance();
  ASSERT_TRUE(FeatureList::IsEnabled(kTestScopedOffByDefault));  // Cached for the outer list.
  {
    ScopedFeatureListForTesting inner({}, {&kTestScopedOffByDefault, &kTestScopedOnByDefault});
    EXPECT_NE(outer_list, FeatureList::GetInstance());
    EXPECT_FALSE(FeatureList::IsEnabled(kTestScopedOffByDefault));
    EXPECT_FALSE(FeatureList::IsEnabled(kTestScopedOnByDefault));
  }
  EXPECT_EQ(outer_list, FeatureList::GetInstance());
  EXPECT_TRUE(FeatureList::IsEnabled(kTestScopedOffByDefault));
  EXPECT_TRUE(FeatureList::IsEnabled(kTestScopedOnByDefault));
}

// An installed list answers in full: a read under it is not an early read.
TEST(ScopedFeatureListForTestingTest, AReadUnderAnInstalledListIsNotEarly) {
  const int32_t hash = NameHash(kTestScopedFirstRead.name);
  {
    ScopedFeatureListForTesting scoped({&kTestScopedFirstRead}, {});
    EXPECT_TRUE(FeatureList::IsEnabled(kTestScopedFirstRead));
  }
  EXPECT_EQ(1, SampleCount("Variations.FeatureAccess", hash));
  EXPECT_EQ(0, SampleCount("Variations.FeatureAccessEarly", hash));
}

BASE_FEATURE(kTestParamFeature, "BreltoTestParamFeature", FEATURE_ENABLED_BY_DEFAULT);

// Answers 2048 for the test feature's "threshold" and says when it is destroyed.
class FixedParamReader final : public FeatureParamIntReader {
 public:
  explicit FixedParamReader(bool* destroyed) : destroyed_(destroyed) {}
  ~FixedParamReader() override { *destroyed_ = true; }
  int ReadInt(const Feature& feature, const char* name, int default_value) override {
    return feature.name == kTestParamFeature.name && std::string(name) == "threshold"
               ? 2048
               : default_value;
  }

 private:
  bool* const destroyed_;
};

// Feature parameters come from the reader the metrics library installs; without one every
// parameter reads as its default. The installed reader is owned where it is installed.
TEST(FeatureParamIntTest, ReadsThroughTheInstalledReaderOrGivesTheDefault) {
  static constexpr FeatureParamInt kParam{&kTestParamFeature, "threshold", 512};
  bool destroyed = false;
  std::unique_ptr<FeatureParamIntReader> installed =
      SetFeatureParamIntReader(std::make_unique<FixedParamReader>(&destroyed));
  EXPECT_EQ(2048, kParam.Get());
  std::unique_ptr<FeatureParamIntReader> fixed = SetFeatureParamIntReader(nullptr);
  EXPECT_EQ(512, kParam.Get());
  EXPECT_FALSE(destroyed);
  fixed.reset();
  EXPECT_TRUE(destroyed);
  // The metrics library's reader: no field trial holds the feature, so the default.
  SetFeatureParamIntReader(std::move(installed));
  EXPECT_EQ(512, kParam.Get());
}

}  // namespace
}  // namespace base
