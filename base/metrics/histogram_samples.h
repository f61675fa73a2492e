// File: base/metrics/histogram_samples.h
//
// HistogramSamples: the containers that hold what a histogram recorded (per-bucket or
// per-value counts, the sum of all values and a redundant total count), and the iterators
// over them. The 24-byte SampleMetadata is also stored inside persistent histogram records,
// so its layout is part of the ".pma" file format.
//
// Thread-safety: the bucketed containers (sample_vector.h) record lock-free from any thread;
// the heap sample map is guarded by its sparse histogram's lock.

#ifndef BASE_METRICS_HISTOGRAM_SAMPLES_H_
#define BASE_METRICS_HISTOGRAM_SAMPLES_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/metrics/histogram_base.h"

namespace base {

class Pickle;
class PickleIterator;

// One packed word holding a single bucket's count until a counts array exists: the low 16
// bits are the bucket index, the high 16 bits the count. 0 is empty; kDisabled means counts
// have been mounted and the word is no longer used.
struct SingleSample {
  static constexpr uint32_t kDisabled = 0xFFFFFFFF;
  uint16_t bucket;
  uint16_t count;

  static SingleSample Unpack(uint32_t word) {
    return {static_cast<uint16_t>(word & 0xFFFF), static_cast<uint16_t>(word >> 16)};
  }
  static uint32_t Pack(uint32_t bucket, uint32_t count) { return bucket | (count << 16); }
};

// Metadata of a sample container; 24 bytes, little-endian, shared across processes when it
// sits in a persistent segment.
struct SampleMetadata {
  // Name hash of the owning histogram.
  std::atomic<uint64_t> id;
  // Sum of value x count of all samples.
  std::atomic<int64_t> sum;
  // Total count of all samples, kept beside the buckets as a cross-check.
  std::atomic<int32_t> redundant_count;
  // The SingleSample word.
  std::atomic<uint32_t> single_sample;

  // The single sample; an empty one when the word is disabled.
  SingleSample LoadSingleSample() const;
  // Adds `count` samples of `bucket` to the word (see AccumulateSingleSample in the .cc);
  // false when they do not fit, which leaves the word unchanged.
  bool AccumulateSingleSample(size_t bucket, HistogramBase::Count count);
  // Disables the word and returns what it held.
  SingleSample ExtractAndDisableSingleSample();
  bool IsSingleSampleDisabled() const {
    return single_sample.load(std::memory_order_relaxed) == SingleSample::kDisabled;
  }
};
static_assert(sizeof(SampleMetadata) == 24, "SampleMetadata is part of the file format");

// An iterator over the non-empty entries of a container.
class SampleCountIterator {
 public:
  virtual ~SampleCountIterator();
  virtual bool Done() const = 0;
  virtual void Next() = 0;
  // The entry: samples v with `min` <= v < `max` have `count`. Extracting iterators take the
  // count away as they read it.
  virtual void Get(HistogramBase::Sample* min, int64_t* max, HistogramBase::Count* count) = 0;
  // True and the bucket's index when the iterator knows it.
  virtual bool GetBucketIndex(size_t* index) const;
};

// The one entry of a single-sample word.
class SingleSampleIterator : public SampleCountIterator {
 public:
  SingleSampleIterator(HistogramBase::Sample min, int64_t max, size_t bucket_index,
                       HistogramBase::Count count, bool extracted);
  ~SingleSampleIterator() override;
  bool Done() const override;
  void Next() override;
  void Get(HistogramBase::Sample* min, int64_t* max, HistogramBase::Count* count) override;
  bool GetBucketIndex(size_t* index) const override;

 private:
  const HistogramBase::Sample min_;
  const int64_t max_;
  const size_t bucket_index_;
  HistogramBase::Count count_;
  const bool extracted_;
};

class HistogramSamples {
 public:
  enum Operator { ADD = 0, SUBTRACT = 1 };

  HistogramSamples(const HistogramSamples&) = delete;
  HistogramSamples& operator=(const HistogramSamples&) = delete;
  virtual ~HistogramSamples();

  // Adds `count` samples of `value`.
  virtual void Accumulate(HistogramBase::Sample value, HistogramBase::Count count) = 0;
  // The count of the bucket that holds `value`.
  virtual HistogramBase::Count GetCount(HistogramBase::Sample value) const = 0;
  // The sum of all bucket counts (32-bit arithmetic).
  virtual HistogramBase::Count TotalCount() const = 0;
  virtual std::unique_ptr<SampleCountIterator> Iterator() const = 0;
  virtual std::unique_ptr<SampleCountIterator> ExtractingIterator() = 0;
  // True only when nothing has been recorded.
  virtual bool IsDefinitelyEmpty() const;
  // Adds or subtracts the iterator's entries; false on entries that do not fit this
  // container (those added so far stay).
  virtual bool AddSubtractImpl(SampleCountIterator* iter, Operator op) = 0;
  // The text forms: the generic ones here, the heap vector's own in sample_vector.h.
  virtual std::string GetAsciiBody() const;
  virtual std::string GetAsciiHeader(std::string_view name, int32_t flags) const;

  bool Add(const HistogramSamples& other);
  bool Subtract(const HistogramSamples& other);
  // Moves all of `other`'s samples here; samples recorded there meanwhile are neither lost
  // nor counted twice.
  bool Extract(HistogramSamples& other);
  // Reads an int64 sum, an int32 redundant count and then (int32 min, int64 max, int32 count)
  // records until a read fails. False when the sum or count cannot be read.
  bool AddFromPickle(PickleIterator* iter);
  // Writes the form AddFromPickle reads.
  void Serialize(Pickle* pickle) const;

  uint64_t id() const { return meta_->id.load(std::memory_order_relaxed); }
  int64_t sum() const { return meta_->sum.load(std::memory_order_relaxed); }
  HistogramBase::Count redundant_count() const {
    return meta_->redundant_count.load(std::memory_order_relaxed);
  }
  void IncreaseSumAndCount(int64_t sum, HistogramBase::Count count);

 protected:
  // A container with metadata of its own.
  explicit HistogramSamples(uint64_t id);
  // A container over `meta` (in a persistent segment); the id is written only when the
  // stored one is 0.
  HistogramSamples(uint64_t id, SampleMetadata* meta);

  SampleMetadata* meta() const { return meta_; }

  // Reports a bucket count that turned negative: "Kovra.NegativeSamples.*".
  void RecordNegativeSample(int reason, HistogramBase::Count increment);

 private:
  std::unique_ptr<SampleMetadata> owned_meta_;
  SampleMetadata* const meta_;
};

// The samples of the dummy histogram: always empty.
class EmptySamples : public HistogramSamples {
 public:
  EmptySamples();
  ~EmptySamples() override;
  void Accumulate(HistogramBase::Sample, HistogramBase::Count) override {}
  HistogramBase::Count GetCount(HistogramBase::Sample) const override { return 0; }
  HistogramBase::Count TotalCount() const override { return 0; }
  std::unique_ptr<SampleCountIterator> Iterator() const override;
  std::unique_ptr<SampleCountIterator> ExtractingIterator() override;
  // Answers soundly (true) rather than refusing.
  bool IsDefinitelyEmpty() const override { return true; }
  bool AddSubtractImpl(SampleCountIterator*, Operator) override { return true; }
};

namespace internal {
// Text pieces shared by the text forms.
// `bar` dashes, "O", then spaces up to `width` + 1 characters when `bar` < `width`.
void WriteAsciiBucketGraph(double bar, int width, std::string* output);
// " (%d = %3.1f%%)" of `count` and `count` / `scaled_sum`.
void WriteAsciiBucketValue(HistogramBase::Count count, double scaled_sum, std::string* output);
}  // namespace internal

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_SAMPLES_H_
