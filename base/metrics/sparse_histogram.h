// File: base/metrics/sparse_histogram.h
//
// SparseHistogram: one count per distinct sample value, for values with no useful order or
// range (hashes, result codes). Values are not clamped. RecordHistogramSparse is the usual
// entry point.
//
//   SparseHistogram::FactoryGet("Setup.Foo.Error", HistogramBase::kUmaTargetedHistogramFlag)
//       ->Add(error_code);
//
// Thread-safety: one lock per histogram serialises all use of its sample maps.

#ifndef BASE_METRICS_SPARSE_HISTOGRAM_H_
#define BASE_METRICS_SPARSE_HISTOGRAM_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string_view>

#include "base/metrics/histogram_base.h"
#include "base/synchronization/lock.h"

namespace base {

class PersistentHistogramAllocator;
struct SampleMetadata;

class SparseHistogram : public HistogramBase {
 public:
  // The sparse histogram `name`; the dummy histogram when the name is registered with
  // another kind. Never null.
  static HistogramBase* FactoryGet(std::string_view name, int32_t flags);

  // A persistent sparse histogram over a record's metadata; the logged map's id is `name_hash`
  // + 1. `name` is not copied.
  static std::unique_ptr<HistogramBase> PersistentCreate(PersistentHistogramAllocator* allocator,
                                                         std::string_view name, uint64_t name_hash,
                                                         SampleMetadata* meta,
                                                         SampleMetadata* logged_meta);

  ~SparseHistogram() override;

  uint64_t NameHash() const override;
  HistogramType GetType() const override;
  bool MatchesArguments(Sample minimum, Sample maximum, size_t bucket_count) const override;
  void AddCount(Sample value, int count) override;
  void AddSamples(const HistogramSamples& samples) override;
  bool AddSamplesFromPickle(PickleIterator* iter) override;
  uint32_t CheckConsistency(const HistogramSamples& samples) const override;
  std::unique_ptr<HistogramSamples> SnapshotSamples() const override;
  std::unique_ptr<HistogramSamples> SnapshotUnlogged() const override;
  void MarkLogged(const HistogramSamples& samples) override;
  std::unique_ptr<HistogramSamples> SnapshotDelta() override;
  std::unique_ptr<HistogramSamples> SnapshotFinalDelta() const override;
  void SerializeInfo(Pickle* pickle) const override;
  ValueDict GetParameters() const override;

 private:
  // A heap histogram; `name` must outlive it (an interned name).
  explicit SparseHistogram(std::string_view name);
  SparseHistogram(PersistentHistogramAllocator* allocator, std::string_view name,
                  uint64_t name_hash, SampleMetadata* meta, SampleMetadata* logged_meta);

  mutable Lock lock_;
  mutable std::atomic<bool> final_delta_created_{false};
  std::unique_ptr<HistogramSamples> unlogged_samples_;
  std::unique_ptr<HistogramSamples> logged_samples_;
};

}  // namespace base

#endif  // BASE_METRICS_SPARSE_HISTOGRAM_H_
