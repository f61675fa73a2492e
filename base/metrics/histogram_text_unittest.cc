/*
 * Checks the exact text WriteAscii produces for boolean, linear, empty and sparse histograms, byte
 * for byte, and that the text dictionary and parameters agree with it. Each expected string is a
 * header line followed by one line per printed bucket: a padded label, a bar built by Bar, the
 * count with its share of all samples, and, in the bucketed forms from the second printed bucket
 * on, a braced percentage of the samples in the buckets before it.
 */
#include <string>

#include "gtest/gtest.h"

#include "base/json/values.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/sparse_histogram.h"
#include "testing/temporary_statistics_recorder.h"

namespace base {
namespace {

using HistogramTextTest = testing_support::TemporaryStatisticsRecorderTest;

// The header prints this flag as "(flags = 0x1)".
constexpr int32_t kFlag = HistogramBase::kUmaTargetedHistogramFlag;

// Builds the bar the same way WriteAsciiBucketGraph does with width 72: the dashes, "O", then
// spaces up to 73 characters in all. For example, Bar(2) is "--O" followed by 70 spaces, and
// Bar(72) gets no padding.
std::string Bar(int dashes) {
  std::string bar(dashes, '-');
  bar += "O";
  if (dashes < 72)
    bar.append(72 - dashes, ' ');
  return bar;
}

// The mean is (0 + 1 + 1) / 3 = 0.67, printed as 0.7. The peak count of 2 fits in 72 columns, so
// each sample is one dash. The third bucket, above true, is printed even though it is empty.
TEST_F(HistogramTextTest, BooleanHistogramByteForByte) {
  HistogramBase* h = BooleanHistogram::FactoryGet("Test.Text.Boolean", kFlag);
  h->AddBoolean(false);
  h->AddBoolean(true);
  h->AddBoolean(true);
  std::string text;
  h->WriteAscii(&text);
  const std::string expected =
      "Histogram: Test.Text.Boolean recorded 3 samples, mean = 0.7 (flags = 0x1)\n"
      "0  " +
      Bar(1) +
      " (1 = 33.3%)\n"
      "1  " +
      Bar(2) +
      " (2 = 66.7%) {33.3%}\n"
      "2  " +
      Bar(0) + " (0 = 0.0%) {100.0%}\n";
  EXPECT_EQ(expected, text);

  // ToTextDict splits the same text into a header and a body; joining them with one newline gives
  // back WriteAscii's output.
  ValueDict dict = h->ToTextDict();
  ASSERT_TRUE(dict.FindString("name") && dict.FindString("header") && dict.FindString("body"));
  EXPECT_EQ("Test.Text.Boolean", *dict.FindString("name"));
  EXPECT_EQ(expected, *dict.FindString("header") + "\n" + *dict.FindString("body"));
}

// The peak of 144 over 72 columns gives 2 samples per dash. That makes 2 samples one dash, and 1
// sample is 0.5, which rounds to one dash. The empty buckets 3 through 9 collapse into a single
// "..." line labelled with the first of them.
TEST_F(HistogramTextTest, PeakIsScaledToSeventyTwoAndEmptyRunsCollapse) {
  HistogramBase* h = LinearHistogram::FactoryGet("Test.Text.Linear", 1, 10, 11, kFlag);
  h->AddCount(1, 144);
  h->AddCount(2, 2);
  h->AddCount(10, 1);
  std::string text;
  h->WriteAscii(&text);
  // Buckets 0..10 labelled by their lower bounds; label width is "10" + 1, column 4.
  const std::string expected =
      "Histogram: Test.Text.Linear recorded 147 samples, mean = 1.1 (flags = 0x1)\n"
      "0   " +
      Bar(0) +
      " (0 = 0.0%)\n"
      "1   " +
      Bar(72) +
      " (144 = 98.0%) {0.0%}\n"
      "2   " +
      Bar(1) +
      " (2 = 1.4%) {98.0%}\n"
      "3   ... \n"
      "10  " +
      Bar(1) + " (1 = 0.7%) {99.3%}\n";  // 0.5 rounds away from zero
  EXPECT_EQ(expected, text);
}

// Without samples there is no mean to divide out, and flags of 0 leave the flags part out of the
// header. The whole range prints as one collapsed run.
TEST_F(HistogramTextTest, EmptyHistogramHasNoMeanAndOneCollapsedRun) {
  HistogramBase* h = Histogram::FactoryGet("Test.Text.Empty", 1, 100, 10, 0);
  std::string text;
  h->WriteAscii(&text);
  EXPECT_EQ("Histogram: Test.Text.Empty recorded 0 samples\n0 ... \n", text);
}

// Sparse samples use the generic HistogramSamples text: no mean in the header and no braced
// percentages. A label wider than the padding, such as "-1000", runs straight into the bar. Its
// parameters hold only the type.
TEST_F(HistogramTextTest, SparseHistogramUsesTheGenericForm) {
  HistogramBase* h = SparseHistogram::FactoryGet("Test.Text.Sparse", kFlag);
  h->Add(-1000);
  h->Add(5);
  std::string text;
  h->WriteAscii(&text);
  // The largest minimum is 5 (one character): "5" is padded to 3, "-1000" is not.
  const std::string expected =
      "Histogram: Test.Text.Sparse recorded 2 samples (flags = 0x1)\n"
      "-1000" +
      Bar(1) +
      " (1 = 50.0%)\n"
      "5  " +
      Bar(1) + " (1 = 50.0%)\n";
  EXPECT_EQ(expected, text);
  ValueDict params = h->GetParameters();
  EXPECT_EQ(1u, params.size());
  ASSERT_TRUE(params.FindString("type"));
  EXPECT_EQ("SPARSE_HISTOGRAM", *params.FindString("type"));
}

}  // namespace
}  // namespace base
