/*
 * Implements the machinery shared by the sample containers. SampleMetadata holds a sum, a
 * redundant count and a packed single-sample word that stores one bucket and a 16-bit count and is
 * updated by compare-exchange. Add, Subtract, Extract and AddFromPickle each adjust the sum and
 * redundant count first, then feed an iterator of (min, max, count) records to the kind's
 * AddSubtractImpl. The metadata is either owned or points into outside memory, so its fields are
 * touched only through atomics. Serialize writes the same record layout that AddFromPickle reads,
 * and the ASCII header and body are built from Iterator.
 */
#include "base/metrics/histogram_samples.h"

#include <math.h>

#include <algorithm>
#include <limits>

#include "absl/strings/str_format.h"

#include "base/check.h"
#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"
#include "base/pickle.h"

namespace base {

// --- SampleMetadata -------------------------------------------------------------------------

SingleSample SampleMetadata::LoadSingleSample() const {
  const uint32_t word = single_sample.load(std::memory_order_relaxed);
  // A disabled word reads back as {0, 0}, the same as an unused one.
  return word == SingleSample::kDisabled ? SingleSample{0, 0} : SingleSample::Unpack(word);
}

bool SampleMetadata::AccumulateSingleSample(size_t bucket, HistogramBase::Count count) {
  // A zero count succeeds without touching the word, even when the word is disabled.
  if (count == 0)
    return true;
  // Both the bucket and the size of the count must fit in 16 bits; anything larger returns false
  // and nothing is stored here.
  if (bucket > 0xFFFF || count < -0xFFFF || count > 0xFFFF)
    return false;
  uint32_t word = single_sample.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads word (spurious failures included), so each pass
  // re-checks the disabled state and the bucket against the fresh value.
  for (;;) {
    if (word == SingleSample::kDisabled)
      return false;
    const SingleSample current = SingleSample::Unpack(word);
    // A zero word takes any bucket. Otherwise only the stored bucket can change: with bucket 3
    // holding 5, adding 2 to bucket 3 gives 7, while adding to bucket 4 returns false.
    if (word != 0 && current.bucket != bucket)
      return false;
    uint32_t new_count;
    if (count > 0) {
      new_count = static_cast<uint32_t>(current.count) + static_cast<uint32_t>(count);
      // Example: 65530 plus 10 is 65540, which is above 0xFFFF, so the call fails instead of
      // wrapping.
      if (new_count > 0xFFFF)
        return false;
    } else {
      const uint32_t magnitude = static_cast<uint32_t>(-count);
      // Removing more than is stored fails instead of going below zero: a count of 2 minus 3
      // returns false.
      if (current.count < magnitude)
        return false;
      new_count = current.count - magnitude;
    }
    const uint32_t new_word = SingleSample::Pack(static_cast<uint32_t>(bucket), new_count);
    // A result that would pack to the disabled marker is refused, so a live value is never read as
    // disabled.
    if (new_word == SingleSample::kDisabled)
      return false;
    if (single_sample.compare_exchange_weak(word, new_word, std::memory_order_acq_rel,
                                            std::memory_order_relaxed)) {
      return true;
    }
  }
}

SingleSample SampleMetadata::ExtractAndDisableSingleSample() {
  // Reading and disabling happen in one exchange, so a concurrent AccumulateSingleSample cannot
  // slip in between and be lost; later accumulations fail.
  const uint32_t word = single_sample.exchange(SingleSample::kDisabled, std::memory_order_acq_rel);
  return word == SingleSample::kDisabled ? SingleSample{0, 0} : SingleSample::Unpack(word);
}

// --- Iterators ------------------------------------------------------------------------------

SampleCountIterator::~SampleCountIterator() = default;

// Iterators without a bucket index return false and leave *index unchanged.
bool SampleCountIterator::GetBucketIndex(size_t* /*index*/) const {
  return false;
}

SingleSampleIterator::SingleSampleIterator(HistogramBase::Sample min, int64_t max,
                                           size_t bucket_index, HistogramBase::Count count,
                                           bool extracted)
    : min_(min), max_(max), bucket_index_(bucket_index), count_(count), extracted_(extracted) {}

SingleSampleIterator::~SingleSampleIterator() = default;

// The single sample is one record: Next zeroes the count and ends the walk, and a zero count is
// done from the start.
bool SingleSampleIterator::Done() const {
  return count_ == 0;
}

void SingleSampleIterator::Next() {
  count_ = 0;
}

void SingleSampleIterator::Get(HistogramBase::Sample* min, int64_t* max,
                               HistogramBase::Count* count) {
  *min = min_;
  *max = max_;
  *count = count_;
}

bool SingleSampleIterator::GetBucketIndex(size_t* index) const {
  *index = bucket_index_;
  return true;
}

namespace {

// Returned by EmptySamples. Done is true at once, so Next and Get are never reached.
class EmptyIterator : public SampleCountIterator {
 public:
  bool Done() const override { return true; }
  void Next() override { NOTREACHED(); }
  void Get(HistogramBase::Sample*, int64_t*, HistogramBase::Count*) override { NOTREACHED(); }
};

}  // namespace

// --- HistogramSamples -----------------------------------------------------------------------

HistogramSamples::HistogramSamples(uint64_t id)
    : owned_meta_(std::make_unique<SampleMetadata>()), meta_(owned_meta_.get()) {
  // Fresh owned metadata gets the given id and starts with zero sum, redundant count and
  // single-sample word.
  meta_->id.store(id, std::memory_order_relaxed);
  meta_->sum.store(0, std::memory_order_relaxed);
  meta_->redundant_count.store(0, std::memory_order_relaxed);
  meta_->single_sample.store(0, std::memory_order_relaxed);
}

HistogramSamples::HistogramSamples(uint64_t id, SampleMetadata* meta) : meta_(meta) {
  // Only a zero id is written: a locked compare-exchange writes even when it fails, and the
  // metadata may lie in a read-only mapping.
  uint64_t expected = 0;
  // A nonzero id already in the metadata is kept, and `id` is ignored.
  if (meta_->id.load(std::memory_order_relaxed) == 0)
    meta_->id.compare_exchange_strong(expected, id, std::memory_order_relaxed);
}

HistogramSamples::~HistogramSamples() = default;

// True only when both totals are zero; a recorded sample of value 0 still raises the redundant
// count, so it does not count as empty.
bool HistogramSamples::IsDefinitelyEmpty() const {
  return sum() == 0 && redundant_count() == 0;
}

void HistogramSamples::IncreaseSumAndCount(int64_t sum, HistogramBase::Count count) {
  meta_->sum.fetch_add(sum, std::memory_order_relaxed);
  meta_->redundant_count.fetch_add(count, std::memory_order_relaxed);
}

bool HistogramSamples::Add(const HistogramSamples& other) {
  IncreaseSumAndCount(other.sum(), other.redundant_count());
  std::unique_ptr<SampleCountIterator> it = other.Iterator();
  return AddSubtractImpl(it.get(), ADD);
}

bool HistogramSamples::Subtract(const HistogramSamples& other) {
  // Mirrors Add: both totals are negated before the buckets are removed.
  IncreaseSumAndCount(-other.sum(), -other.redundant_count());
  std::unique_ptr<SampleCountIterator> it = other.Iterator();
  return AddSubtractImpl(it.get(), SUBTRACT);
}

bool HistogramSamples::Extract(HistogramSamples& other) {
  // The exchanges zero other's totals, so values recorded into other after this point stay there.
  // The buckets are then read through ExtractingIterator rather than Iterator.
  const int64_t sum = other.meta_->sum.exchange(0, std::memory_order_relaxed);
  const HistogramBase::Count count =
      other.meta_->redundant_count.exchange(0, std::memory_order_relaxed);
  IncreaseSumAndCount(sum, count);
  std::unique_ptr<SampleCountIterator> it = other.ExtractingIterator();
  return AddSubtractImpl(it.get(), ADD);
}

bool HistogramSamples::AddFromPickle(PickleIterator* iter) {
  int64_t sum;
  int redundant_count;
  // A short header returns false before anything is added. The totals are added before any bucket
  // record is read.
  if (!iter->ReadInt64(&sum) || !iter->ReadInt(&redundant_count))
    return false;
  IncreaseSumAndCount(sum, redundant_count);

  // The records that follow, read into a small iterator of their own.
  class PickleRecords : public SampleCountIterator {
   public:
    // The constructor reads the first record, so a pickle with no records is already Done.
    explicit PickleRecords(PickleIterator* iter) : iter_(iter) { Next(); }
    bool Done() const override { return done_; }
    void Next() override {
      int min, count;
      int64_t max;
      // Reads int min, int64 max and int count in the order Serialize writes them, and stops at
      // the first short read.
      done_ = !iter_->ReadInt(&min) || !iter_->ReadInt64(&max) || !iter_->ReadInt(&count);
      if (!done_) {
        min_ = min;
        max_ = max;
        count_ = count;
      }
    }
    void Get(HistogramBase::Sample* min, int64_t* max, HistogramBase::Count* count) override {
      *min = min_;
      *max = max_;
      *count = count_;
    }

   private:
    PickleIterator* const iter_;
    bool done_ = true;
    HistogramBase::Sample min_ = 0;
    int64_t max_ = 0;
    HistogramBase::Count count_ = 0;
  };
  PickleRecords records(iter);
  return AddSubtractImpl(&records, ADD);
}

void HistogramSamples::Serialize(Pickle* pickle) const {
  pickle->WriteInt64(sum());
  pickle->WriteInt32(redundant_count());
  // Each bucket becomes three fields after the two totals: 32-bit min, 64-bit max and 32-bit
  // count.
  for (std::unique_ptr<SampleCountIterator> it = Iterator(); !it->Done(); it->Next()) {
    HistogramBase::Sample min;
    int64_t max;
    HistogramBase::Count count;
    it->Get(&min, &max, &count);
    pickle->WriteInt32(min);
    pickle->WriteInt64(max);
    pickle->WriteInt32(count);
  }
}

// Records a negative count into three histograms. The reason and increment histograms are cached
// in statics. The sparse one is looked up by name on every call and receives the low 32 bits of
// id().
void HistogramSamples::RecordNegativeSample(int reason, HistogramBase::Count increment) {
  static HistogramBase* const reason_histogram = LinearHistogram::FactoryGet(
      "Kovra.NegativeSamples.Reason", 1, 9, 10, HistogramBase::kUmaTargetedHistogramFlag);
  static HistogramBase* const increment_histogram = Histogram::FactoryGet(
      "Kovra.NegativeSamples.Increment", 1, 1 << 30, 100, HistogramBase::kUmaTargetedHistogramFlag);
  reason_histogram->Add(reason);
  increment_histogram->Add(increment);
  SparseHistogram::FactoryGet("Kovra.NegativeSamples.Histogram",
                              HistogramBase::kUmaTargetedHistogramFlag)
      ->Add(static_cast<int32_t>(id() & 0xFFFFFFFF));
}

std::string HistogramSamples::GetAsciiHeader(std::string_view name, int32_t flags) const {
  std::string output;
  // Example: name Foo with 3 samples and flags 0x1 gives "Histogram: Foo recorded 3 samples (flags
  // = 0x1)".
  absl::StrAppendFormat(&output, "Histogram: %s recorded %d samples", name, TotalCount());
  if (flags)
    absl::StrAppendFormat(&output, " (flags = 0x%x)", flags & 0xFFFF);
  return output;
}

std::string HistogramSamples::GetAsciiBody() const {
  const HistogramBase::Count total = TotalCount();
  HistogramBase::Count peak = 0;
  HistogramBase::Sample largest_min = 0;
  // The first pass finds the largest count, which scales the bars to at most 72 columns, and the
  // largest bucket minimum, which sets the width of the label column.
  for (std::unique_ptr<SampleCountIterator> it = Iterator(); !it->Done(); it->Next()) {
    HistogramBase::Sample min;
    int64_t max;
    HistogramBase::Count count;
    it->Get(&min, &max, &count);
    peak = std::max(peak, count);
    largest_min = std::max(largest_min, min);
  }
  // Example: a peak of 144 gives scale 0.5, so that bucket draws 72 dashes and a count of 10 draws
  // 5.
  const double scale = peak > 72 ? 72.0 / peak : 1.0;
  const size_t width = absl::StrFormat("%d", largest_min).size();
  std::string output;
  for (std::unique_ptr<SampleCountIterator> it = Iterator(); !it->Done(); it->Next()) {
    HistogramBase::Sample min;
    int64_t max;
    HistogramBase::Count count;
    it->Get(&min, &max, &count);
    std::string label = absl::StrFormat("%d", min);
    // Labels are padded to two columns past the widest minimum. Example: if the widest is "10000"
    // (5 characters), "8" is followed by 6 spaces.
    if (label.size() <= width + 1)
      label.resize(width + 2, ' ');
    output += label;
    internal::WriteAsciiBucketGraph(count * scale, 72, &output);
    // Dividing by total / 100.0 turns the count into a percentage: 5 of 20 gives 5 / 0.2 = 25.0%.
    internal::WriteAsciiBucketValue(count, total / 100.0, &output);
    output += "\n";
  }
  return output;
}

// --- EmptySamples ---------------------------------------------------------------------------

EmptySamples::EmptySamples() : HistogramSamples(0) {}
EmptySamples::~EmptySamples() = default;

std::unique_ptr<SampleCountIterator> EmptySamples::Iterator() const {
  return std::make_unique<EmptyIterator>();
}

std::unique_ptr<SampleCountIterator> EmptySamples::ExtractingIterator() {
  return std::make_unique<EmptyIterator>();
}

namespace internal {

void WriteAsciiBucketGraph(double bar, int width, std::string* output) {
  // The dash count is the rounded bar length and is never negative. The "O" marks the end of the
  // bar, and spaces pad up to width so the value column lines up; bar 4.6 at width 72 gives 5
  // dashes, the O and 67 spaces.
  const int dashes = static_cast<int>(round(bar));
  output->append(dashes > 0 ? dashes : 0, '-');
  output->append("O");
  if (dashes < width)
    output->append(width - dashes, ' ');
}

void WriteAsciiBucketValue(HistogramBase::Count count, double scaled_sum, std::string* output) {
  absl::StrAppendFormat(output, " (%d = %3.1f%%)", count, count / scaled_sum);
}

}  // namespace internal

}  // namespace base
