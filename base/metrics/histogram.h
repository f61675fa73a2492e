// File: base/metrics/histogram.h
//
// The bucketed histogram kinds: Histogram (exponentially spaced boundaries), LinearHistogram
// (evenly spaced), BooleanHistogram (linear, 1..2, 3 buckets) and CustomHistogram (a caller's
// boundaries; in this system made only from persistent records). Factories find a histogram
// by name or create and register it; bad arguments or a name registered with other
// arguments give the dummy histogram, so the result is never null and never dangles.
//
//   static HistogramBase* const h = LinearHistogram::FactoryGet(
//       "Setup.Foo", 1, 10, 11, HistogramBase::kUmaTargetedHistogramFlag);
//   h->Add(3);
//
// Thread-safety: factories and recording may run on any thread; recording is lock-free.

#ifndef BASE_METRICS_HISTOGRAM_H_
#define BASE_METRICS_HISTOGRAM_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/time/time.h"

namespace base {

class SampleVectorBase;
struct SampleMetadata;

class Histogram : public HistogramBase {
 public:
  // The exponential histogram `name` (see the class comment for refusals).
  static HistogramBase* FactoryGet(std::string_view name, Sample minimum, Sample maximum,
                                   size_t bucket_count, int32_t flags);
  // As FactoryGet with the limits in whole milliseconds.
  static HistogramBase* FactoryTimeGet(std::string_view name, TimeDelta minimum, TimeDelta maximum,
                                       size_t bucket_count, int32_t flags);

  // Fills `ranges` with exponentially spaced boundaries from `minimum` to `maximum` and sets
  // the checksum.
  static void InitializeBucketRanges(Sample minimum, Sample maximum, BucketRanges* ranges);

  // A persistent histogram of `type` (0 to 3) over a record's samples; `name` is not copied.
  static std::unique_ptr<HistogramBase> PersistentCreate(
      HistogramType type, std::string_view name, uint64_t name_hash, const BucketRanges* ranges,
      const DelayedPersistentAllocation& counts, const DelayedPersistentAllocation& logged_counts,
      SampleMetadata* meta, SampleMetadata* logged_meta);

  ~Histogram() override;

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
  Sample Range(size_t i) const override;
  size_t BucketCount() const override;

  const BucketRanges* bucket_ranges() const { return bucket_ranges_; }
  // Declared minimum and maximum: boundary 1 and boundary BucketCount() - 1 (-1 with fewer
  // than 3 boundaries).
  Sample declared_min() const;
  Sample declared_max() const;

  // The unlogged samples (for tests and the persistent allocator).
  const SampleVectorBase* unlogged_samples() const { return unlogged_samples_.get(); }

 protected:
  // A heap histogram over registered `ranges`; `name` must outlive it (an interned name).
  Histogram(std::string_view name, const BucketRanges* ranges);
  // A persistent histogram.
  Histogram(std::string_view name, uint64_t name_hash, const BucketRanges* ranges,
            const DelayedPersistentAllocation& counts,
            const DelayedPersistentAllocation& logged_counts, SampleMetadata* meta,
            SampleMetadata* logged_meta);

  // The checks and find-or-create shared by the exponential and linear factories.
  static HistogramBase* FactoryGetInternal(std::string_view name, Sample minimum, Sample maximum,
                                           size_t bucket_count, int32_t flags, HistogramType type,
                                           int line);

 private:
  friend class HistogramFactory;

  std::unique_ptr<SampleVectorBase> NewSnapshot() const;

  const BucketRanges* const bucket_ranges_;
  std::unique_ptr<SampleVectorBase> unlogged_samples_;
  std::unique_ptr<SampleVectorBase> logged_samples_;
};

class LinearHistogram : public Histogram {
 public:
  static HistogramBase* FactoryGet(std::string_view name, Sample minimum, Sample maximum,
                                   size_t bucket_count, int32_t flags);
  // Evenly spaced boundaries from `minimum` to `maximum`, and the checksum.
  static void InitializeBucketRanges(Sample minimum, Sample maximum, BucketRanges* ranges);

  ~LinearHistogram() override;
  HistogramType GetType() const override;

 protected:
  using Histogram::Histogram;
  friend class Histogram;
};

class BooleanHistogram : public LinearHistogram {
 public:
  static HistogramBase* FactoryGet(std::string_view name, int32_t flags);
  ~BooleanHistogram() override;
  HistogramType GetType() const override;

 private:
  using LinearHistogram::LinearHistogram;
  friend class Histogram;
  friend class HistogramFactory;
};

class CustomHistogram : public Histogram {
 public:
  // `custom_ranges` plus 0 and INT32_MAX, sorted and without duplicates.
  static std::vector<Sample> ArrayToCustomEnumRanges(const std::vector<Sample>& custom_ranges);
  ~CustomHistogram() override;
  HistogramType GetType() const override;
  void SerializeInfo(Pickle* pickle) const override;

 private:
  using Histogram::Histogram;
  friend class Histogram;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_H_
