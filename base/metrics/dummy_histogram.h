// File: base/metrics/dummy_histogram.h
//
// DummyHistogram: the one histogram that discards everything. Factories hand it out when they
// refuse to create or hand out a real histogram, so callers always get a usable object. It is
// never registered in the statistics recorder.
//
// Thread-safety: stateless apart from its creation on first use; callable from any thread.

#ifndef BASE_METRICS_DUMMY_HISTOGRAM_H_
#define BASE_METRICS_DUMMY_HISTOGRAM_H_

#include <memory>

#include "base/metrics/histogram_base.h"

namespace base {

class DummyHistogram : public HistogramBase {
 public:
  // The process-wide instance named "dummy_histogram", created on first use.
  static DummyHistogram* GetInstance();

  uint64_t NameHash() const override;
  HistogramType GetType() const override;
  bool MatchesArguments(Sample minimum, Sample maximum, size_t bucket_count) const override;
  void AddCount(Sample /*value*/, int /*count*/) override {}
  void AddSamples(const HistogramSamples& /*samples*/) override {}
  bool AddSamplesFromPickle(PickleIterator* iter) override;
  uint32_t CheckConsistency(const HistogramSamples& samples) const override;
  std::unique_ptr<HistogramSamples> SnapshotSamples() const override;
  std::unique_ptr<HistogramSamples> SnapshotUnlogged() const override;
  void MarkLogged(const HistogramSamples& /*samples*/) override {}
  std::unique_ptr<HistogramSamples> SnapshotDelta() override;
  std::unique_ptr<HistogramSamples> SnapshotFinalDelta() const override;
  void WriteAscii(std::string* /*output*/) const override {}
  ValueDict ToTextDict() const override;
  void SerializeInfo(Pickle* /*pickle*/) const override {}
  ValueDict GetParameters() const override;

 private:
  DummyHistogram();
  ~DummyHistogram() override;
};

}  // namespace base

#endif  // BASE_METRICS_DUMMY_HISTOGRAM_H_
