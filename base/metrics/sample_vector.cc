/*
 * Stores bucketed histogram counts behind a lazily created counts array. While the metadata's
 * single-sample word can take a sample, samples stay packed there. When it can't, the array is
 * mounted under one global lock and the single sample is extracted into it. SampleVector owns its
 * array on the heap. PersistentSampleVector uses a block of a persistent segment shared through
 * DelayedPersistentAllocation, so another owner of the same record may already have mounted counts
 * that readers attach to. Readers consult the single sample first, then the counts.
 */
#include "base/metrics/sample_vector.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"

#include "base/check.h"
#include "base/crash_key.h"
#include "base/location.h"
#include "base/metrics/histogram.h"
#include "base/strings/number_conversions.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

using Sample = HistogramBase::Sample;
using Count = HistogramBase::Count;
using AtomicCount = SampleVectorBase::AtomicCount;

// The one lock of all sample vectors, held while a counts array is created.
Lock& MountLock() {
  // Allocated once and never destroyed, so no static destructor ever runs for it.
  static Lock* const lock = new Lock;
  return *lock;
}

// Walks the non-zero counts of a counts array; the extracting form takes each count away.
class VectorIterator : public SampleCountIterator {
 public:
  // A null array is treated as size 0, so the iterator is Done at once.
  VectorIterator(AtomicCount* counts, size_t counts_size, const BucketRanges* ranges,
                 bool extracting)
      : counts_(counts),
        counts_size_(counts ? counts_size : 0),
        ranges_(ranges),
        extracting_(extracting) {
    SkipEmpty();
  }
  bool Done() const override { return index_ >= counts_size_; }
  void Next() override {
    ++index_;
    SkipEmpty();
  }
  void Get(Sample* min, int64_t* max, Count* count) override {
    *min = ranges_->range(index_);
    *max = ranges_->range(index_ + 1);
    *count = extracting_ ? counts_[index_].exchange(0, std::memory_order_relaxed)
                         : counts_[index_].load(std::memory_order_relaxed);
  }
  // Reporting the index lets AddSubtractImpl of a vector with the same ranges skip its own bucket
  // search.
  bool GetBucketIndex(size_t* index) const override {
    *index = index_;
    return true;
  }

 private:
  void SkipEmpty() {
    while (index_ < counts_size_ && counts_[index_].load(std::memory_order_relaxed) == 0)
      ++index_;
  }

  AtomicCount* const counts_;
  const size_t counts_size_;
  const BucketRanges* const ranges_;
  const bool extracting_;
  size_t index_ = 0;
};

// Adds with wrap-around, as the atomic adds of the counts do.
Count VectorWrappingAdd(Count a, Count b) {
  return static_cast<Count>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

// --- SampleVectorBase -----------------------------------------------------------------------

SampleVectorBase::SampleVectorBase(uint64_t id, const BucketRanges* bucket_ranges)
    : HistogramSamples(id),
      bucket_ranges_(bucket_ranges),
      counts_size_(bucket_ranges->bucket_count()) {
  CHECK_GE(counts_size_, 1u);
}

SampleVectorBase::SampleVectorBase(uint64_t id, SampleMetadata* meta,
                                   const BucketRanges* bucket_ranges)
    : HistogramSamples(id, meta),
      bucket_ranges_(bucket_ranges),
      counts_size_(bucket_ranges->bucket_count()) {
  CHECK_GE(counts_size_, 1u);
}

SampleVectorBase::~SampleVectorBase() = default;

size_t SampleVectorBase::GetBucketIndex(Sample value) const {
  const size_t size = bucket_ranges_->size();
  // Exact linear ranges 0, 1, ..., size - 2, INT32_MAX: the value is its own bucket.
  if (bucket_ranges_->range(size - 2) == static_cast<Sample>(size - 2)) {
    // Only the second-to-last boundary is checked. With ranges 0..10 then INT32_MAX (size 12),
    // value 5 maps to bucket 5, values below 1 map to bucket 0, and 50 maps to bucket 10.
    if (value < 1)
      return 0;
    if (value > static_cast<Sample>(size - 2))
      return size - 2;
    return static_cast<size_t>(value);
  }
  CHECK_GE(value, bucket_ranges_->range(0));
  CHECK_LT(value, bucket_ranges_->range(size - 1));
  size_t under = 0;
  size_t over = size;
  // Binary search keeping range(under) <= value < range(over), with over = size standing past the
  // last boundary. With ranges 1, 2, 4, 8, 16 and value 5, under goes 0 to 2 and over goes 5 to 3,
  // giving bucket 2, which covers [4, 8).
  while (over - under > 1) {
    const size_t mid = under + (over - under) / 2;
    if (bucket_ranges_->range(mid) <= value)
      under = mid;
    else
      over = mid;
  }
  return under;
}

AtomicCount* SampleVectorBase::GetOrMountExistingCounts() const {
  // Returns this object's counts, or attaches those another owner of the same storage created,
  // without creating any.
  AtomicCount* counts = this->counts();
  if (counts)
    return counts;
  return MountExistingCountsStorage() ? this->counts() : nullptr;
}

void SampleVectorBase::MoveSingleSampleToCounts() {
  AtomicCount* counts = this->counts();
  const SingleSample sample = meta()->ExtractAndDisableSingleSample();
  // The word's sample is extracted and single-sample mode disabled in one call; a stored bucket
  // not below counts_size_ is not added.
  if (sample.count != 0 && sample.bucket < counts_size_)
    counts[sample.bucket].fetch_add(sample.count, std::memory_order_relaxed);
}

void SampleVectorBase::MountCountsStorageAndMoveSingleSample() {
  // Checked again under the lock so only one caller creates the storage. MoveSingleSampleToCounts
  // runs for every caller, so a sample written to the word meanwhile is still moved.
  if (!counts()) {
    AutoLock hold(MountLock());
    if (!counts()) {
      std::span<AtomicCount> storage = CreateCountsStorageWhileLocked();
      CHECK_EQ(storage.size(), counts_size_);
      set_counts(storage.data());
    }
  }
  MoveSingleSampleToCounts();
}

void SampleVectorBase::Accumulate(Sample value, Count count) {
  const size_t bucket = GetBucketIndex(value);
  if (!counts()) {
    if (meta()->AccumulateSingleSample(bucket, count)) {
      IncreaseSumAndCount(static_cast<int64_t>(value) * count, count);
      // Another thread may have mounted counts meanwhile: the sample joins them.
      if (counts())
        MoveSingleSampleToCounts();
      return;
    }
    // The word refused the sample, so counts are mounted and the earlier single sample moved in
    // before this add.
    MountCountsStorageAndMoveSingleSample();
  }
  const Count old = counts()[bucket].fetch_add(count, std::memory_order_relaxed);
  IncreaseSumAndCount(static_cast<int64_t>(value) * count, count);
  const Count now = VectorWrappingAdd(old, count);
  // A positive add that flips the bucket's sign is recorded, e.g. INT32_MAX + 1 wrapping to
  // INT32_MIN, or -1 + 1 reaching 0.
  if (count > 0 && (old < 0) != (now < 0))
    RecordNegativeSample(8, count);
}

Count SampleVectorBase::GetCount(Sample value) const {
  const SingleSample single = meta()->LoadSingleSample();
  // A non-zero single sample is taken as the whole content: it gives its count for its own bucket
  // and 0 for any other.
  if (single.count != 0)
    return single.bucket == GetBucketIndex(value) ? single.count : 0;
  AtomicCount* counts = GetOrMountExistingCounts();
  return counts ? counts[GetBucketIndex(value)].load(std::memory_order_relaxed) : 0;
}

Count SampleVectorBase::TotalCount() const {
  const SingleSample single = meta()->LoadSingleSample();
  if (single.count != 0)
    return single.count;
  AtomicCount* counts = GetOrMountExistingCounts();
  if (!counts)
    return 0;
  Count total = 0;
  for (size_t i = 0; i < counts_size_; ++i)
    total = VectorWrappingAdd(total, counts[i].load(std::memory_order_relaxed));
  return total;
}

std::unique_ptr<SampleCountIterator> SampleVectorBase::Iterator() const {
  const SingleSample single = meta()->LoadSingleSample();
  // A single sample with a valid bucket is iterated on its own; otherwise the counts are walked,
  // and having none yet gives an empty iterator.
  if (single.count != 0 && single.bucket < counts_size_) {
    return std::make_unique<SingleSampleIterator>(bucket_ranges_->range(single.bucket),
                                                  bucket_ranges_->range(single.bucket + 1u),
                                                  single.bucket, single.count, /*extracted=*/false);
  }
  return std::make_unique<VectorIterator>(GetOrMountExistingCounts(), counts_size_, bucket_ranges_,
                                          /*extracting=*/false);
}

std::unique_ptr<SampleCountIterator> SampleVectorBase::ExtractingIterator() {
  // Takes the word's sample away (leaving the word empty, not disabled) unless counts exist.
  uint32_t word = meta()->single_sample.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads word on failure, so the loop retries until it empties the word
  // or finds it disabled or already empty.
  while (word != SingleSample::kDisabled && word != 0) {
    if (meta()->single_sample.compare_exchange_weak(word, 0, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed)) {
      const SingleSample single = SingleSample::Unpack(word);
      if (single.count != 0 && single.bucket < counts_size_) {
        return std::make_unique<SingleSampleIterator>(
            bucket_ranges_->range(single.bucket), bucket_ranges_->range(single.bucket + 1u),
            single.bucket, single.count, /*extracted=*/true);
      }
      break;
    }
  }
  return std::make_unique<VectorIterator>(GetOrMountExistingCounts(), counts_size_, bucket_ranges_,
                                          /*extracting=*/true);
}

bool SampleVectorBase::AddSubtractImpl(SampleCountIterator* iter, Operator op) {
  if (iter->Done())
    return true;

  // The bucket of the iterator's current entry, checked against this vector's boundaries.
  auto find_bucket = [&](size_t* index, Count* count) {
    Sample min;
    int64_t max;
    iter->Get(&min, &max, count);
    // Without the source's index, the range check comes first, since GetBucketIndex would fail its
    // CHECK on a value outside the boundaries.
    if (!iter->GetBucketIndex(index)) {
      if (min < bucket_ranges_->range(0) ||
          min >= bucket_ranges_->range(bucket_ranges_->size() - 1)) {
        return false;
      }
      *index = GetBucketIndex(min);
    }
    // The entry must match one bucket's boundaries exactly; an entry built on different ranges
    // returns false.
    return *index < counts_size_ && min == bucket_ranges_->range(*index) &&
           max == bucket_ranges_->range(*index + 1);
  };

  // The first entry is read before anything is mounted, so a source holding a single entry can go
  // into the single-sample word.
  size_t index;
  Count count;
  if (!find_bucket(&index, &count))
    return false;
  iter->Next();

  if (!counts()) {
    if (iter->Done()) {
      if (meta()->AccumulateSingleSample(index, op == ADD ? count : -count)) {
        if (counts())
          MoveSingleSampleToCounts();
        return true;
      }
    }
    MountCountsStorageAndMoveSingleSample();
  }

  AtomicCount* counts = this->counts();
  for (;;) {
    // Subtraction negates through uint32_t so INT32_MIN wraps instead of overflowing; a false
    // return midway leaves the entries already added in place.
    counts[index].fetch_add(
        op == ADD ? count : static_cast<Count>(0u - static_cast<uint32_t>(count)),
        std::memory_order_relaxed);
    if (iter->Done())
      return true;
    if (!find_bucket(&index, &count))
      return false;
    iter->Next();
  }
}

// --- SampleVector ---------------------------------------------------------------------------

SampleVector::SampleVector(uint64_t id, const BucketRanges* bucket_ranges)
    : SampleVectorBase(id, bucket_ranges) {}

SampleVector::~SampleVector() = default;

bool SampleVector::IsDefinitelyEmpty() const {
  // Disabled single-sample mode means counts were mounted, so the vector isn't reported empty even
  // if every count is 0.
  return HistogramSamples::IsDefinitelyEmpty() && !meta()->IsSingleSampleDisabled() &&
         meta()->LoadSingleSample().count == 0;
}

bool SampleVector::MountExistingCountsStorage() const {
  return counts() != nullptr;
}

std::span<AtomicCount> SampleVector::CreateCountsStorageWhileLocked() {
  owned_counts_ = std::make_unique<AtomicCount[]>(counts_size());
  for (size_t i = 0; i < counts_size(); ++i)
    owned_counts_[i].store(0, std::memory_order_relaxed);
  return std::span<AtomicCount>(owned_counts_.get(), counts_size());
}

std::string SampleVector::GetAsciiHeader(std::string_view name, int32_t flags) const {
  const Count total = TotalCount();
  std::string output;
  // With sum 30 over 4 samples the header ends with mean = 7.5; flags are shown as their low 16
  // bits in hex.
  absl::StrAppendFormat(&output, "Histogram: %s recorded %d samples", name, total);
  if (total != 0) {
    const float mean = static_cast<float>(sum()) / static_cast<float>(total);
    absl::StrAppendFormat(&output, ", mean = %.1f", mean);
  }
  if (flags)
    absl::StrAppendFormat(&output, " (flags = 0x%x)", flags & 0xFFFF);
  return output;
}

std::string SampleVector::GetAsciiBody() const {
  const size_t n = counts_size();
  std::vector<Count> counts(n, 0);
  const SingleSample single = meta()->LoadSingleSample();
  // Snapshots the counts from the single sample or from the array, whichever holds them.
  if (single.count != 0 && single.bucket < n) {
    counts[single.bucket] = single.count;
  } else if (AtomicCount* stored = GetOrMountExistingCounts()) {
    for (size_t i = 0; i < n; ++i)
      counts[i] = stored[i].load(std::memory_order_relaxed);
  }

  const Count total = TotalCount();
  const Count peak = *std::max_element(counts.begin(), counts.end());
  // Bars are scaled so the tallest is 72 columns: a peak of 144 gives scale 0.5, while peaks up to
  // 72 are drawn at full length.
  const double scale = peak > 72 ? 72.0 / peak : 1.0;
  // Dividing a count by total / 100 gives its percentage, e.g. 25 of 200 samples is 12.5.
  const double scaled_sum = total / 100.0;

  size_t label_width = 1;
  for (size_t i = 0; i < n; ++i) {
    if (counts[i] != 0)
      label_width = std::max(label_width, IntToString(bucket_ranges()->range(i)).size() + 1);
  }
  const size_t column = label_width + 1;

  std::string output;
  int64_t past = 0;
  for (size_t i = 0; i < n; ++i) {
    std::string label = IntToString(bucket_ranges()->range(i));
    if (label.size() < column)
      label.resize(column, ' ');
    output += label;
    // Two or more zero buckets in a row collapse into one ... line under the first one's label.
    if (counts[i] == 0 && i + 1 < n && counts[i + 1] == 0) {
      while (i + 1 < n && counts[i + 1] == 0)
        ++i;
      output += "... \n";
      continue;
    }
    internal::WriteAsciiBucketGraph(counts[i] * scale, 72, &output);
    internal::WriteAsciiBucketValue(counts[i], scaled_sum, &output);
    // The braces hold the share of samples in all earlier buckets, e.g. 50 earlier samples out of
    // 200 shows 25.0%.
    if (i != 0)
      absl::StrAppendFormat(&output, " {%3.1f%%}", past / scaled_sum);
    output += "\n";
    past += counts[i];
  }
  return output;
}

// --- PersistentSampleVector -----------------------------------------------------------------

PersistentSampleVector::PersistentSampleVector(std::string_view name, uint64_t id,
                                               const BucketRanges* bucket_ranges,
                                               SampleMetadata* meta,
                                               const DelayedPersistentAllocation& counts)
    : SampleVectorBase(id, meta, bucket_ranges), persistent_counts_(counts) {
  // With single-sample mode still on, no counts exist to attach yet.
  if (!meta->IsSingleSampleDisabled())
    return;
  // Another owner of the record has mounted counts already: attach them now.
  int result;
  // The outcome is recorded as 0 for attached, 1 for no block reference, and 2 for a reference
  // whose block can't be used; case 2 also produces a dump tagged with the histogram name and the
  // reference.
  if (MountExistingCountsStorage())
    result = 0;
  else if (persistent_counts_.reference() == 0)
    result = 1;
  else
    result = 2;
  static HistogramBase* const mount_result =
      LinearHistogram::FactoryGet("Kovra.PersistentHistograms.MountExistingCountsStorageResult", 1,
                                  2, 3, HistogramBase::kUmaTargetedHistogramFlag);
  mount_result->Add(result);
  if (result == 2) {
    static CrashKey name_key = AllocateCrashKey("PSV-name", 64);
    static CrashKey ref_key = AllocateCrashKey("PSV-counts_ref", 32);
    ScopedCrashKey name_scope(name_key, name);
    ScopedCrashKey ref_scope(ref_key, UintToString(persistent_counts_.reference()));
    DumpWithoutCrashing(
        Location("PersistentSampleVector", "../../base/metrics/sample_vector.cc", __LINE__),
        TimeDelta::FromMicroseconds(86400000000LL));
  }
}

PersistentSampleVector::~PersistentSampleVector() = default;

bool PersistentSampleVector::IsDefinitelyEmpty() const {
  // A word of 0 is neither a sample nor the disabled state, so nothing has been recorded beyond
  // what the metadata shows.
  return HistogramSamples::IsDefinitelyEmpty() && meta()->single_sample.load() == 0;
}

bool PersistentSampleVector::MountExistingCountsStorage() const {
  if (counts())
    return true;
  if (persistent_counts_.reference() == 0)
    return false;
  std::span<uint8_t> block = persistent_counts_.GetExisting();
  // A block too small for this vector's counts came from a damaged or foreign segment: it is
  // not mounted rather than read past its end.
  if (block.size() < 4 || block.size() < counts_size() * sizeof(AtomicCount))
    return false;
  // The block's bytes are used in place as the atomic counts, shared with the other users of the
  // segment.
  set_counts(reinterpret_cast<AtomicCount*>(block.data()));
  return true;
}

std::span<AtomicCount> PersistentSampleVector::CreateCountsStorageWhileLocked() {
  // Get allocates the block if no one has yet, or returns the one another owner already allocated.
  std::span<uint8_t> block = persistent_counts_.Get();
  if (block.size() < 4 || block.size() < counts_size() * sizeof(AtomicCount)) {
    // The segment is full or damaged: the samples stay in this process (never freed, as the
    // vector may be read until the process ends).
    AtomicCount* heap = new AtomicCount[counts_size()];
    for (size_t i = 0; i < counts_size(); ++i)
      heap[i].store(0, std::memory_order_relaxed);
    return std::span<AtomicCount>(heap, counts_size());
  }
  return std::span<AtomicCount>(reinterpret_cast<AtomicCount*>(block.data()), counts_size());
}

}  // namespace base
