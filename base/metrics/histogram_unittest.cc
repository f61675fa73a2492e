/*
 * Tests the histogram factories and recording. Bad or mismatched construction arguments must yield
 * the shared dummy histogram, counted in a reporting histogram and named in crash keys. Other
 * tests cover clamping of values and times, long names, snapshots and deltas, consistency checks,
 * pickle round trips and concurrent creation. Each fixture test runs under a temporary statistics
 * recorder. Counts recorded by the code under test are read back with CountOf.
 */
#include "base/metrics/histogram.h"

#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "base/crash_key.h"
#include "base/json/values.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/pickle.h"
#include "testing/histogram_snapshot.h"
#include "testing/recording_crash_keys.h"
#include "testing/temporary_statistics_recorder.h"

namespace base {
namespace {

using HistogramFactoryTest = testing_support::TemporaryStatisticsRecorderTest;
using HistogramTest = testing_support::TemporaryStatisticsRecorderTest;

using testing_support::RecordingCrashKeys;

// Returns 0 when the histogram does not exist yet, so a "before" count works even before the first
// report.
int32_t CountOf(std::string_view histogram, int32_t sample) {
  testing_support::HistogramSnapshot snapshot;
  if (!testing_support::GetHistogramSnapshot(histogram, &snapshot))
    return 0;
  return snapshot.counts[sample];
}

// The reports record the low 32 bits of the name's 64-bit hash as their sample, so lookups use the
// same truncation.
int32_t LowHash(std::string_view name) {
  return static_cast<int32_t>(HashMetricName(name) & 0xFFFFFFFF);
}

constexpr int32_t kHistogramUnittestFlag = HistogramBase::kUmaTargetedHistogramFlag;

// HashMetricName reads the first 8 MD5 digest bytes most significant first. HashMetricName32 reads
// the first 4 SHA-1 bytes least significant first, so its expected value has its bytes in reversed
// order.
TEST(MetricNameHashTest, IsTheBigEndianPrefixOfTheMd5Digest) {
  // MD5("") = d41d8cd98f00b204e9800998ecf8427e; MD5("abc") = 900150983cd24fb0d6963f7d28e17f72.
  EXPECT_EQ(0xd41d8cd98f00b204ull, HashMetricName(""));
  EXPECT_EQ(0x900150983cd24fb0ull, HashMetricName("abc"));
  // SHA-1("abc") = a9993e36...: little-endian first four bytes.
  EXPECT_EQ(0x363e99a9u, HashMetricName32("abc"));
}

// Each case must return the dummy, must add exactly one report under the name's low hash, and must
// register nothing under the name. Asking again through LinearHistogram must also return the dummy
// and set the validity crash key to the reason. The last case has both a swapped range and too
// many buckets, and it reports RangeSwapped, so the range check wins over the count check.
TEST_F(HistogramFactoryTest, BadArgumentsGiveTheDummyWithTheirReason) {
  RecordingCrashKeys& keys = RecordingCrashKeys::Get();
  struct Case {
    const char* name;
    int32_t minimum, maximum;
    size_t buckets;
    const char* reason;
  };
  const Case kCases[] = {
      {"Test.Bad.Swapped", 10, 5, 4, "RangeSwapped"},
      {"Test.Bad.Same", 5, 5, 10, "BucketsInvalidMinMaxSame"},
      {"Test.Bad.TooFew", 1, 10, 2, "BucketsInvalidMinMaxCount"},
      {"Test.Bad.TooMany", 1, 10, 20, "BucketsInvalidMax"},
      {"Test.Bad.Thousands", 1, 100000, 1003, "TooManyBuckets"},
      {"Test.Bad.ThousandsSwapped", 100000, 1, 1003, "RangeSwapped"},
  };
  for (const Case& c : kCases) {
    keys.Take("");
    const int32_t before = CountOf("Histogram.BadConstructionArguments", LowHash(c.name));
    HistogramBase* h =
        Histogram::FactoryGet(c.name, c.minimum, c.maximum, c.buckets, kHistogramUnittestFlag);
    EXPECT_EQ(DummyHistogram::GetInstance(), h) << c.name;
    EXPECT_EQ(DUMMY_HISTOGRAM, h->GetType());
    EXPECT_EQ(before + 1, CountOf("Histogram.BadConstructionArguments", LowHash(c.name)));
    keys.Take("");
    HistogramBase* again = LinearHistogram::FactoryGet(c.name, c.minimum, c.maximum, c.buckets,
                                                       kHistogramUnittestFlag);
    EXPECT_EQ(DummyHistogram::GetInstance(), again) << c.name;
    EXPECT_EQ(std::vector<std::string>{c.reason}, keys.Take("BadHistogramArgs-validity")) << c.name;
    testing_support::HistogramSnapshot snapshot;
    EXPECT_FALSE(testing_support::GetHistogramSnapshot(c.name, &snapshot)) << c.name;
  }
  // The name key carries the histogram's name during the report.
  Histogram::FactoryGet("Test.Bad.Named", 3, 3, 10, kHistogramUnittestFlag);
  EXPECT_EQ(std::vector<std::string>{"Test.Bad.Named"}, keys.Take("BadHistogramArgs-name"));
}

// A range of 1 to 10 allows at most 11 buckets, counting the underflow and overflow buckets.
// Across 1 to 100000, 1002 buckets are accepted, while 1003 buckets give the dummy and one sample
// in the TooManyBuckets.1000 histogram.
TEST_F(HistogramFactoryTest, BucketCountLimitsAndRecordingOfTooMany) {
  RecordingCrashKeys::Get();
  // The largest valid count for 1..10 is 11.
  EXPECT_NE(DummyHistogram::GetInstance(),
            Histogram::FactoryGet("Test.Max11", 1, 10, 11, kHistogramUnittestFlag));
  EXPECT_NE(DummyHistogram::GetInstance(),
            Histogram::FactoryGet("Test.Buckets1002", 1, 100000, 1002, kHistogramUnittestFlag));
  const int32_t before = CountOf("Histogram.TooManyBuckets.1000", LowHash("Test.Buckets1003"));
  EXPECT_EQ(DummyHistogram::GetInstance(),
            Histogram::FactoryGet("Test.Buckets1003", 1, 100000, 1003, kHistogramUnittestFlag));
  EXPECT_EQ(before + 1, CountOf("Histogram.TooManyBuckets.1000", LowHash("Test.Buckets1003")));
  // The one reserved prefix may go beyond 1000 buckets.
  HistogramBase* reserved = LinearHistogram::FactoryGet("Renderer.UseCounter.Features", 1, 2000,
                                                        2001, kHistogramUnittestFlag);
  ASSERT_NE(DummyHistogram::GetInstance(), reserved);
  EXPECT_EQ(2001u, reserved->BucketCount());
}

// A minimum of 0 is stored as 1, so range(1) is 1, the histogram matches the arguments (1, 100,
// 50), and repeating the original call returns the same histogram rather than a mismatch. A linear
// histogram over 1 to 1 with 2 buckets comes out with 3 buckets, with bounds 0, 1 and 2 and
// INT32_MAX above the last.
TEST_F(HistogramFactoryTest, MinimumBelowOneIsRaisedAndLinearTwoBucketsBecomeThree) {
  HistogramBase* h = Histogram::FactoryGet("Test.MinZero", 0, 100, 50, kHistogramUnittestFlag);
  ASSERT_EQ(HISTOGRAM, h->GetType());
  EXPECT_EQ(1, h->Range(1));
  EXPECT_TRUE(h->MatchesArguments(1, 100, 50));
  EXPECT_EQ(h, Histogram::FactoryGet("Test.MinZero", 0, 100, 50, kHistogramUnittestFlag));

  HistogramBase* linear =
      LinearHistogram::FactoryGet("Test.OneOne", 1, 1, 2, kHistogramUnittestFlag);
  ASSERT_EQ(LINEAR_HISTOGRAM, linear->GetType());
  ASSERT_EQ(3u, linear->BucketCount());
  EXPECT_EQ(0, linear->Range(0));
  EXPECT_EQ(1, linear->Range(1));
  EXPECT_EQ(2, linear->Range(2));
  EXPECT_EQ(2147483647, linear->Range(3));
}

// A different bucket count, a different kind (linear) and a sparse request under the same name
// each return the dummy and add one mismatch report, 3 in all. The matching arguments still reach
// `first`, which counts the Add(5). A name first made sparse refuses a bucketed request too.
TEST_F(HistogramFactoryTest, OtherArgumentsOrKindGiveTheDummyAndTheFirstKeepsCounting) {
  HistogramBase* first =
      Histogram::FactoryGet("Test.Mismatch", 1, 1000, 10, kHistogramUnittestFlag);
  const int32_t before =
      CountOf("Histogram.MismatchedConstructionArguments", LowHash("Test.Mismatch"));
  EXPECT_EQ(DummyHistogram::GetInstance(),
            Histogram::FactoryGet("Test.Mismatch", 1, 1000, 12, kHistogramUnittestFlag));
  EXPECT_EQ(DummyHistogram::GetInstance(),
            LinearHistogram::FactoryGet("Test.Mismatch", 1, 1000, 10, kHistogramUnittestFlag));
  EXPECT_EQ(DummyHistogram::GetInstance(),
            SparseHistogram::FactoryGet("Test.Mismatch", kHistogramUnittestFlag));
  EXPECT_EQ(before + 3,
            CountOf("Histogram.MismatchedConstructionArguments", LowHash("Test.Mismatch")));
  Histogram::FactoryGet("Test.Mismatch", 1, 1000, 10, kHistogramUnittestFlag)->Add(5);
  EXPECT_EQ(1, first->SnapshotSamples()->TotalCount());

  SparseHistogram::FactoryGet("Test.SparseFirst", kHistogramUnittestFlag);
  EXPECT_EQ(DummyHistogram::GetInstance(),
            Histogram::FactoryGet("Test.SparseFirst", 1, 100, 10, kHistogramUnittestFlag));
}

TEST_F(HistogramTest, ValuesAreClampedIntoTheUnderflowAndOverflowBuckets) {
  HistogramBase* h = Histogram::FactoryGet("Test.Clamp", 1, 1000, 10, kHistogramUnittestFlag);
  h->Add(-5);
  h->Add(std::numeric_limits<int32_t>::max());
  std::unique_ptr<HistogramSamples> samples = h->SnapshotSamples();
  EXPECT_EQ(1, samples->GetCount(0));
  EXPECT_EQ(1, samples->GetCount(2147483646));
  EXPECT_EQ(2147483646, samples->sum());  // -5 counted as 0, INT32_MAX as INT32_MAX - 1
  EXPECT_EQ(2, samples->redundant_count());
}

// Conversion truncates toward zero: 1999 µs gives 1 ms, -1999 µs gives -1 ms and 999 µs gives 0
// ms. Values beyond the int32 range, and TimeDelta::Max, clamp to INT32_MAX.
TEST_F(HistogramTest, AddTimeTruncatesToMilliseconds) {
  struct Case {
    int64_t microseconds;
    int32_t recorded;
  };
  const Case kCases[] = {{1999, 1}, {-1999, -1}, {999, 0}, {10000000000000LL, 2147483647}};
  for (const Case& c : kCases)
    EXPECT_EQ(c.recorded,
              TimeDeltaToClampedMilliseconds(TimeDelta::FromMicroseconds(c.microseconds)));
  EXPECT_EQ(std::numeric_limits<int32_t>::max(), TimeDeltaToClampedMilliseconds(TimeDelta::Max()));

  HistogramBase* h =
      Histogram::FactoryTimeGet("Test.AddTime", TimeDelta::FromMilliseconds(1),
                                TimeDelta::FromSeconds(10), 50, kHistogramUnittestFlag);
  h->AddTime(TimeDelta::FromMicroseconds(1999));
  h->AddTime(TimeDelta::FromMicroseconds(-1999));  // -1, then counted as 0
  std::unique_ptr<HistogramSamples> samples = h->SnapshotSamples();
  EXPECT_EQ(1, samples->GetCount(1));
  EXPECT_EQ(1, samples->GetCount(0));
}

// A 70000-character name is cut to 65535 characters. The hash, and so the recorder lookup, still
// uses the whole name.
TEST_F(HistogramTest, LongNamesAreCutButHashedWhole) {
  const std::string name = "Test.Long." + std::string(70000, 'x');
  HistogramBase* h = LinearHistogram::FactoryGet(name, 1, 10, 11, kHistogramUnittestFlag);
  ASSERT_EQ(LINEAR_HISTOGRAM, h->GetType());
  EXPECT_EQ(65535u, h->histogram_name().size());
  EXPECT_EQ(std::string_view(name).substr(0, 65535), h->histogram_name());
  EXPECT_EQ(HashMetricName(name), h->NameHash());
  EXPECT_EQ(h, StatisticsRecorder::FindHistogram(HashMetricName(name)));
}

// BucketCount includes a third bucket above true, which stays empty here.
TEST_F(HistogramTest, BooleanHistogramHasThreeBuckets) {
  HistogramBase* h = BooleanHistogram::FactoryGet("Test.Boolean", kHistogramUnittestFlag);
  ASSERT_EQ(BOOLEAN_HISTOGRAM, h->GetType());
  EXPECT_EQ(3u, h->BucketCount());
  h->AddBoolean(true);
  h->AddBoolean(false);
  h->AddBoolean(true);
  std::unique_ptr<HistogramSamples> samples = h->SnapshotSamples();
  EXPECT_EQ(1, samples->GetCount(0));
  EXPECT_EQ(2, samples->GetCount(1));
  EXPECT_EQ("BOOLEAN_HISTOGRAM", HistogramTypeToString(h->GetType()));
}

// SnapshotDelta returns what was recorded since the last delta and marks it as logged. The
// unlogged snapshot is then empty while the full snapshot keeps both samples. A later Add(3) shows
// up alone in the next delta, and bucket 3 holds 2 in total. A CheckConsistency result of 0 means
// no error bits are set.
TEST_F(HistogramTest, SnapshotDeltaMovesUnloggedSamplesToLogged) {
  HistogramBase* h = Histogram::FactoryGet("Test.Delta", 1, 100, 10, kHistogramUnittestFlag);
  h->Add(3);
  h->Add(50);
  std::unique_ptr<HistogramSamples> delta = h->SnapshotDelta();
  EXPECT_EQ(2, delta->TotalCount());
  EXPECT_EQ(0, h->SnapshotUnlogged()->TotalCount());
  EXPECT_EQ(2, h->SnapshotSamples()->TotalCount());
  h->Add(3);
  EXPECT_EQ(1, h->SnapshotDelta()->TotalCount());
  EXPECT_EQ(2, h->SnapshotSamples()->GetCount(3));
  EXPECT_EQ(0u, h->CheckConsistency(*h->SnapshotSamples()));
}

// Each case starts from a fresh snapshot and adds 10 samples of value 10, which raises the bucket
// counts and the redundant count together. It then moves only the redundant count by `drift`. A
// drift of ±5 passes, 6 above the buckets sets the high error and 6 below sets the low error.
TEST_F(HistogramTest, CheckConsistencyToleratesFiveCountsOfDrift) {
  HistogramBase* h = Histogram::FactoryGet("Test.Consistency", 1, 100, 10, kHistogramUnittestFlag);
  struct Case {
    int32_t drift;
    uint32_t result;
  };
  const Case kCases[] = {
      {5, 0}, {6, HistogramBase::COUNT_HIGH_ERROR}, {-5, 0}, {-6, HistogramBase::COUNT_LOW_ERROR}};
  for (const Case& c : kCases) {
    std::unique_ptr<HistogramSamples> samples = h->SnapshotSamples();
    samples->Accumulate(10, 10);
    samples->IncreaseSumAndCount(0, c.drift);
    EXPECT_EQ(c.result, h->CheckConsistency(*samples)) << c.drift;
  }
}

// Serialize writes the sum, the redundant count and one record per bucket, and
// AddSamplesFromPickle adds them to the target: sum 5 + 5 + 70 = 80. The foreign pickle carries a
// valid sum and count, then a record spanning -40 to 7, which matches no bucket of the target, so
// the call returns false. The empty pickle fails because its sum cannot be read.
TEST_F(HistogramTest, SerializedSamplesAddBackThroughAPickle) {
  HistogramBase* source =
      Histogram::FactoryGet("Test.PickleSource", 1, 100, 10, kHistogramUnittestFlag);
  source->Add(5);
  source->Add(5);
  source->Add(70);
  Pickle pickle;
  source->SnapshotSamples()->Serialize(&pickle);
  HistogramBase* target =
      Histogram::FactoryGet("Test.PickleTarget", 1, 100, 10, kHistogramUnittestFlag);
  PickleIterator iter(pickle);
  EXPECT_TRUE(target->AddSamplesFromPickle(&iter));
  std::unique_ptr<HistogramSamples> samples = target->SnapshotSamples();
  EXPECT_EQ(2, samples->GetCount(5));
  EXPECT_EQ(1, samples->GetCount(70));
  EXPECT_EQ(80, samples->sum());
  // Records of another layout are refused without crashing.
  Pickle foreign;
  foreign.WriteInt64(0);
  foreign.WriteInt32(1);
  foreign.WriteInt32(-40);
  foreign.WriteInt64(7);
  foreign.WriteInt32(1);
  PickleIterator foreign_iter(foreign);
  EXPECT_FALSE(target->AddSamplesFromPickle(&foreign_iter));
  Pickle empty;
  PickleIterator empty_iter(empty);
  EXPECT_FALSE(target->AddSamplesFromPickle(&empty_iter));
}

// SerializeInfo writes the name length-prefixed, then flags, minimum, maximum, bucket count and
// ranges checksum as ints. The reads must follow that order. The checksum is read but not
// compared.
TEST_F(HistogramTest, ParametersAndSerializedInfo) {
  HistogramBase* h = LinearHistogram::FactoryGet("Test.Params", 1, 10, 5, kHistogramUnittestFlag);
  ValueDict params = h->GetParameters();
  ASSERT_TRUE(params.FindString("type"));
  EXPECT_EQ("LINEAR_HISTOGRAM", *params.FindString("type"));
  Pickle pickle;
  h->SerializeInfo(&pickle);
  PickleIterator iter(pickle);
  std::span<const uint8_t> name;
  int flags, minimum, maximum, buckets, checksum;
  ASSERT_TRUE(iter.ReadLengthPrefixed(&name));
  EXPECT_EQ("Test.Params", std::string(name.begin(), name.end()));
  ASSERT_TRUE(iter.ReadInt(&flags) && iter.ReadInt(&minimum) && iter.ReadInt(&maximum) &&
              iter.ReadInt(&buckets) && iter.ReadInt(&checksum));
  EXPECT_EQ(kHistogramUnittestFlag, flags);
  EXPECT_EQ(1, minimum);
  EXPECT_EQ(10, maximum);
  EXPECT_EQ(5, buckets);
}

// The dummy ignores Add, yields empty snapshots and deltas, writes no text and has no parameters.
// It has the hash of its own name, yet the recorder cannot find it.
TEST_F(HistogramTest, DummyDiscardsEverything) {
  DummyHistogram* dummy = DummyHistogram::GetInstance();
  dummy->Add(5);
  EXPECT_EQ(0, dummy->SnapshotSamples()->TotalCount());
  EXPECT_TRUE(dummy->SnapshotDelta()->Iterator()->Done());
  EXPECT_EQ(HashMetricName("dummy_histogram"), dummy->NameHash());
  EXPECT_EQ(nullptr, StatisticsRecorder::FindHistogram(HashMetricName("dummy_histogram")));
  std::string text;
  dummy->WriteAscii(&text);
  EXPECT_EQ("", text);
  EXPECT_TRUE(dummy->GetParameters().empty());
}

// Four threads each call the factory 200 times and add one sample per call. Every thread must get
// the same pointer, and all 800 samples must show up both in the bucket total and in the redundant
// count. Each thread writes only its own slot of `seen`, and the slots are read after the joins.
TEST_F(HistogramTest, ConcurrentFactoriesAgreeOnOneHistogram) {
  constexpr int kThreads = 4;
  HistogramBase* seen[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] {
      for (int n = 0; n < 200; ++n) {
        seen[i] = Histogram::FactoryGet("Test.Concurrent", 1, 1000, 20, kHistogramUnittestFlag);
        seen[i]->Add(n);
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  for (int i = 1; i < kThreads; ++i)
    EXPECT_EQ(seen[0], seen[i]);
  EXPECT_EQ(kThreads * 200, seen[0]->SnapshotSamples()->TotalCount());
  EXPECT_EQ(kThreads * 200, seen[0]->SnapshotSamples()->redundant_count());
}

}  // namespace
}  // namespace base
