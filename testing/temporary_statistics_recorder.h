// A test fixture with a statistics recorder of its own: each test starts with no histogram
// registered, so that counts a test reads are its own also when the process has run the
// same test before (--gtest_repeat) or other tests first (--gtest_shuffle).
//
//   using HistogramTest = testing_support::TemporaryStatisticsRecorderTest;
//   TEST_F(HistogramTest, ...) { ... }
//
// Histograms that code keeps in statics stay registered where they were first made, so
// tests of such code read deltas instead. Header-only.

#ifndef TESTING_TEMPORARY_STATISTICS_RECORDER_H_
#define TESTING_TEMPORARY_STATISTICS_RECORDER_H_

#include "gtest/gtest.h"

#include "base/metrics/statistics_recorder.h"

namespace testing_support {

class TemporaryStatisticsRecorderTest : public testing::Test {
 private:
  base::StatisticsRecorder::ScopedTemporaryRecorder recorder_;
};

}  // namespace testing_support

#endif  // TESTING_TEMPORARY_STATISTICS_RECORDER_H_
