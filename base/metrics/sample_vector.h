// File: base/metrics/sample_vector.h
//
// The bucketed sample containers. A vector starts in single-sample form (no counts array; the
// metadata's single-sample word holds one bucket's count of at most 65535) and mounts a
// counts array the first time samples do not fit the word; the move is one-way. SampleVector
// keeps its counts on the heap; PersistentSampleVector in a persistent segment, shared with
// other processes that map it.
//
// Thread-safety: recording is lock-free (compare-and-swap on the word, atomic adds on counts,
// sum and redundant count); mounting takes one process-wide lock once per vector.

#ifndef BASE_METRICS_SAMPLE_VECTOR_H_
#define BASE_METRICS_SAMPLE_VECTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/persistent_memory_allocator.h"

namespace base {

class SampleVectorBase : public HistogramSamples {
 public:
  using Sample = HistogramBase::Sample;
  using Count = HistogramBase::Count;
  using AtomicCount = std::atomic<Count>;

  ~SampleVectorBase() override;

  void Accumulate(Sample value, Count count) override;
  Count GetCount(Sample value) const override;
  Count TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterator() const override;
  std::unique_ptr<SampleCountIterator> ExtractingIterator() override;
  bool AddSubtractImpl(SampleCountIterator* iter, Operator op) override;

  // The bucket that holds `value`; `value` must lie within the boundaries.
  virtual size_t GetBucketIndex(Sample value) const;

  const BucketRanges* bucket_ranges() const { return bucket_ranges_; }
  size_t counts_size() const { return counts_size_; }
  // The mounted counts, or null while the vector is in single-sample form.
  AtomicCount* counts() const { return counts_.load(std::memory_order_acquire); }
  // The single-sample word as stored (SingleSample::kDisabled once counts are mounted).
  uint32_t single_sample_word() const {
    return meta()->single_sample.load(std::memory_order_relaxed);
  }

 protected:
  SampleVectorBase(uint64_t id, const BucketRanges* bucket_ranges);
  SampleVectorBase(uint64_t id, SampleMetadata* meta, const BucketRanges* bucket_ranges);

  // Attaches counts that already exist elsewhere; true when counts are mounted afterwards.
  virtual bool MountExistingCountsStorage() const = 0;
  // Creates the counts array under the mount lock; must return counts_size() counts.
  virtual std::span<AtomicCount> CreateCountsStorageWhileLocked() = 0;

  void MountCountsStorageAndMoveSingleSample();
  void set_counts(AtomicCount* counts) const { counts_.store(counts, std::memory_order_release); }
  // The counts, mounting existing ones when needed; null when there are none.
  AtomicCount* GetOrMountExistingCounts() const;

 private:
  // Moves the word's sample into the counts after another thread mounted them.
  void MoveSingleSampleToCounts();

  const BucketRanges* const bucket_ranges_;
  const size_t counts_size_;
  mutable std::atomic<AtomicCount*> counts_{nullptr};
};

// The heap form.
class SampleVector : public SampleVectorBase {
 public:
  SampleVector(uint64_t id, const BucketRanges* bucket_ranges);
  ~SampleVector() override;

  bool IsDefinitelyEmpty() const override;
  std::string GetAsciiBody() const override;
  std::string GetAsciiHeader(std::string_view name, int32_t flags) const override;

 private:
  bool MountExistingCountsStorage() const override;
  std::span<AtomicCount> CreateCountsStorageWhileLocked() override;

  std::unique_ptr<AtomicCount[]> owned_counts_;
};

// The persistent form: metadata and counts in a segment; the counts block is allocated on
// first need through `counts`.
class PersistentSampleVector : public SampleVectorBase {
 public:
  PersistentSampleVector(std::string_view name, uint64_t id, const BucketRanges* bucket_ranges,
                         SampleMetadata* meta, const DelayedPersistentAllocation& counts);
  ~PersistentSampleVector() override;

  // Answers soundly (false unless the metadata shows no sample) rather than refusing.
  bool IsDefinitelyEmpty() const override;

 private:
  bool MountExistingCountsStorage() const override;
  std::span<AtomicCount> CreateCountsStorageWhileLocked() override;

  mutable DelayedPersistentAllocation persistent_counts_;
};

}  // namespace base

#endif  // BASE_METRICS_SAMPLE_VECTOR_H_
