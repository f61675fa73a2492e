/*
 * Implements a histogram that accepts every call and keeps nothing. Additions are ignored, every
 * snapshot is a fresh EmptySamples and both dictionaries are empty, so a caller handed it can use
 * it like any other histogram.
 */
#include "base/metrics/dummy_histogram.h"

#include "base/json/values.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/metrics_hashes.h"

namespace base {

DummyHistogram* DummyHistogram::GetInstance() {
  // Built once by a function-local static, whose initialisation C++ makes thread-safe. It lives on
  // the heap behind a private destructor and is never destroyed.
  static DummyHistogram* const instance = new DummyHistogram;
  return instance;
}

DummyHistogram::DummyHistogram() : HistogramBase("dummy_histogram") {}
DummyHistogram::~DummyHistogram() = default;

uint64_t DummyHistogram::NameHash() const {
  // The hash of the fixed name is computed on the first call and reused after that.
  static const uint64_t hash = HashMetricName("dummy_histogram");
  return hash;
}

HistogramType DummyHistogram::GetType() const {
  return DUMMY_HISTOGRAM;
}

// True for any minimum, maximum and bucket count, so no argument check fails against it.
bool DummyHistogram::MatchesArguments(Sample, Sample, size_t) const {
  return true;
}

bool DummyHistogram::AddSamplesFromPickle(PickleIterator*) {
  return true;
}

uint32_t DummyHistogram::CheckConsistency(const HistogramSamples&) const {
  return NO_INCONSISTENCIES;
}

std::unique_ptr<HistogramSamples> DummyHistogram::SnapshotSamples() const {
  return std::make_unique<EmptySamples>();
}

std::unique_ptr<HistogramSamples> DummyHistogram::SnapshotUnlogged() const {
  return std::make_unique<EmptySamples>();
}

std::unique_ptr<HistogramSamples> DummyHistogram::SnapshotDelta() {
  return std::make_unique<EmptySamples>();
}

std::unique_ptr<HistogramSamples> DummyHistogram::SnapshotFinalDelta() const {
  return std::make_unique<EmptySamples>();
}

ValueDict DummyHistogram::ToTextDict() const {
  return ValueDict();
}

ValueDict DummyHistogram::GetParameters() const {
  return ValueDict();
}

}  // namespace base
