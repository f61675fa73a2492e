/*
 * Creates, checks and registers bucketed histograms, and records samples into them. The public
 * factories go through FactoryGetInternal, which normalizes the limits and rejects bad arguments.
 * A rejection is reported through a sparse histogram, crash keys and a dump, and the caller gets
 * the dummy histogram. Otherwise HistogramFactory::Build finds the histogram by name hash or
 * builds shared bucket ranges, allocates the histogram from the global persistent allocator or the
 * heap, and registers it. Each Histogram keeps an unlogged and a logged sample vector over the
 * same registered ranges; snapshots read them, and MarkLogged and SnapshotDelta move counts from
 * unlogged to logged.
 */
#include "base/metrics/histogram.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/crash_key.h"
#include "base/json/values.h"
#include "base/location.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/sample_vector.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/pickle.h"

namespace base {

namespace {

using Sample = HistogramBase::Sample;

// This interval is passed to each DumpWithoutCrashing call in this file.
constexpr int64_t kOneDayMicroseconds = 86400000000LL;

// The prefix of the one enumeration that may have more than 1000 buckets.
constexpr std::string_view kReservedManyBucketsPrefix = "Renderer.UseCounter.";

// Names whose construction-argument mismatch also takes a diagnostic dump.
constexpr std::string_view kMismatchDumpNames[] = {
    "Inspector.IssueCreated",
    "Inspector.ActionTaken",
    "Inspector.DeveloperResourceLoaded",
    "Inspector.DeveloperResourceScheme",
    "Inspector.ExperimentEnabledAtLaunch",
    "Inspector.PanelShown",
};

}  // namespace

// One factory call: finds the histogram or creates and registers it (kinds 0 to 3).
class HistogramFactory {
 public:
  // `name` is only viewed, so it must outlive Build; HeapAlloc interns its own copy.
  HistogramFactory(std::string_view name, uint64_t name_hash, HistogramType type, Sample minimum,
                   Sample maximum, size_t bucket_count, int32_t flags)
      : name_(name),
        name_hash_(name_hash),
        type_(type),
        minimum_(minimum),
        maximum_(maximum),
        bucket_count_(bucket_count),
        flags_(flags) {}

  HistogramBase* Build();

 private:
  std::unique_ptr<BucketRanges> CreateRanges() const;
  std::unique_ptr<HistogramBase> HeapAlloc(const BucketRanges* ranges) const;

  const std::string_view name_;
  const uint64_t name_hash_;
  const HistogramType type_;
  // These are not const because Build fills them in from the registered ranges when the bucket
  // count is 0.
  Sample minimum_;
  Sample maximum_;
  size_t bucket_count_;
  int32_t flags_;
};

std::unique_ptr<BucketRanges> HistogramFactory::CreateRanges() const {
  // A layout of N buckets needs N + 1 boundaries. For example, the boolean layout (1, 2, 3)
  // becomes boundaries 0, 1, 2 and INT32_MAX.
  auto ranges = std::make_unique<BucketRanges>(bucket_count_ + 1);
  // Only HISTOGRAM gets exponential spacing; every other type reaching here gets linear spacing.
  if (type_ == HISTOGRAM)
    Histogram::InitializeBucketRanges(minimum_, maximum_, ranges.get());
  else
    LinearHistogram::InitializeBucketRanges(minimum_, maximum_, ranges.get());
  return ranges;
}

std::unique_ptr<HistogramBase> HistogramFactory::HeapAlloc(const BucketRanges* ranges) const {
  // The interned name lets the histogram keep a view that outlives the caller's string.
  const std::string_view name = InternHistogramName(name_);
  switch (type_) {
    case HISTOGRAM:
      return std::unique_ptr<HistogramBase>(new Histogram(name, ranges));
    case LINEAR_HISTOGRAM:
      return std::unique_ptr<HistogramBase>(new LinearHistogram(name, ranges));
    case BOOLEAN_HISTOGRAM:
      return std::unique_ptr<HistogramBase>(new BooleanHistogram(name, ranges));
    default:
      NOTREACHED();
  }
}

HistogramBase* HistogramFactory::Build() {
  // The lookup uses the 64-bit hash alone, so the name text itself is not compared.
  HistogramBase* histogram = StatisticsRecorder::FindHistogram(name_hash_);
  if (!histogram) {
    // The upper 32 bits of the hash decide whether this histogram is recorded; if not, nothing is
    // built or registered.
    if (!StatisticsRecorder::ShouldRecordHistogram(static_cast<uint32_t>(name_hash_ >> 32)))
      return DummyHistogram::GetInstance();
    const BucketRanges* ranges =
        StatisticsRecorder::RegisterOrDeleteDuplicateRanges(CreateRanges().release());
    // With a zero bucket count, the limits and count are taken from the registered ranges; for a
    // found histogram the count stays 0, and the argument match below is skipped.
    if (bucket_count_ == 0) {
      bucket_count_ = ranges->bucket_count();
      minimum_ = ranges->range(1);
      maximum_ = ranges->range(bucket_count_ - 1);
    }
    // `ref` stays 0 when there is no global allocator or the allocator does not provide a
    // histogram.
    PersistentHistogramAllocator::Reference ref = 0;
    std::unique_ptr<HistogramBase> tentative;
    GlobalHistogramAllocator* allocator = GlobalHistogramAllocator::Get();
    if (allocator) {
      tentative = allocator->AllocateHistogram(type_, name_, name_hash_, minimum_, maximum_, ranges,
                                               flags_, &ref);
    }
    if (!tentative) {
      // The heap fallback clears the persistent flag, so the flags match where the samples
      // actually live.
      flags_ &= ~HistogramBase::kIsPersistent;
      tentative = HeapAlloc(ranges);
      tentative->SetFlags(flags_);
    }
    HistogramBase* const created = tentative.get();
    // Registration may hand back a different histogram than `created`, for example one another
    // caller registered first under the same hash.
    histogram = StatisticsRecorder::RegisterOrDeleteDuplicate(tentative.release());
    if (ref)
      allocator->FinalizeHistogram(ref, histogram == created);
  }

  // A match needs the same type and, when a count was given, the same declared minimum, maximum
  // and bucket count.
  if (histogram->GetType() == type_ &&
      (bucket_count_ == 0 || histogram->MatchesArguments(minimum_, maximum_, bucket_count_))) {
    return histogram;
  }

  // Each mismatch adds the low 32 bits of the name hash as a sample.
  SparseHistogram::FactoryGet("Histogram.MismatchedConstructionArguments",
                              HistogramBase::kUmaTargetedHistogramFlag)
      ->Add(static_cast<int32_t>(name_hash_ & 0xFFFFFFFF));
  // Only the listed names also take a dump.
  for (std::string_view dump_name : kMismatchDumpNames) {
    if (name_ == dump_name) {
      // Kept on the stack so that the dump shows which histogram it was.
      char name_for_dump[32] = {};
      // At most 31 bytes are copied into the zeroed 32-byte buffer, so the last byte stays a
      // terminator.
      memcpy(name_for_dump, name_.data(), std::min<size_t>(name_.size(), 31));
      DumpWithoutCrashing(Location("Build", "../../base/metrics/histogram.cc", __LINE__),
                          kOneDayMicroseconds);
      // The empty asm uses the buffer as an input with a memory clobber, so the compiler must keep
      // the buffer and its contents.
      asm volatile("" : : "r"(name_for_dump) : "memory");
      break;
    }
  }
  // On a mismatch the caller gets the dummy rather than a histogram of a different shape.
  return DummyHistogram::GetInstance();
}

// --- Factories ------------------------------------------------------------------------------

HistogramBase* Histogram::FactoryGet(std::string_view name, Sample minimum, Sample maximum,
                                     size_t bucket_count, int32_t flags) {
  // The line number becomes the dump location, which tells which factory received the bad
  // arguments.
  return FactoryGetInternal(name, minimum, maximum, bucket_count, flags, HISTOGRAM, __LINE__);
}

HistogramBase* Histogram::FactoryTimeGet(std::string_view name, TimeDelta minimum,
                                         TimeDelta maximum, size_t bucket_count, int32_t flags) {
  // The limits are converted to clamped whole milliseconds before the usual checks.
  return FactoryGet(name, TimeDeltaToClampedMilliseconds(minimum),
                    TimeDeltaToClampedMilliseconds(maximum), bucket_count, flags);
}

HistogramBase* LinearHistogram::FactoryGet(std::string_view name, Sample minimum, Sample maximum,
                                           size_t bucket_count, int32_t flags) {
  return FactoryGetInternal(name, minimum, maximum, bucket_count, flags, LINEAR_HISTOGRAM,
                            __LINE__);
}

HistogramBase* BooleanHistogram::FactoryGet(std::string_view name, int32_t flags) {
  // The fixed arguments 1, 2 and 3 bypass FactoryGetInternal's checks and normalization.
  return HistogramFactory(name, HashMetricName(name), BOOLEAN_HISTOGRAM, 1, 2, 3, flags).Build();
}

HistogramBase* Histogram::FactoryGetInternal(std::string_view name, Sample minimum, Sample maximum,
                                             size_t bucket_count, int32_t flags, HistogramType type,
                                             int line) {
  // A linear request for maximum 1 with 2 buckets is widened to the boolean layout 1..2 with 3
  // buckets, that is, boundaries 0, 1, 2 and INT32_MAX.
  if (type == LINEAR_HISTOGRAM && maximum == 1 && bucket_count == 2) {
    maximum = 2;
    bucket_count = 3;
  }
  const uint64_t name_hash = HashMetricName(name);
  // The limits are put in order, the minimum is floored at 1, and the maximum is clamped to [1,
  // INT32_MAX - 1]. For example, (0, 100) becomes 1 and 100, and (50, 10) becomes 10 and 50,
  // although the swap is still flagged below.
  const Sample lo = std::min(minimum, maximum);
  const Sample hi = std::max(minimum, maximum);
  const Sample used_min = lo < 1 ? 1 : lo;
  const Sample used_max = hi < 1 ? 1 : (hi > kSampleType_MAX - 1 ? kSampleType_MAX - 1 : hi);

  const char* reason = nullptr;
  bool checked = false;
  // A count of 1003 or more is always sampled. A name outside the reserved prefix is rejected
  // here, with the swapped-range reason taking precedence. A reserved name goes on to the ordinary
  // checks.
  if (bucket_count >= 1003) {
    SparseHistogram::FactoryGet("Histogram.TooManyBuckets.1000", kUmaTargetedHistogramFlag)
        ->Add(static_cast<int32_t>(name_hash & 0xFFFFFFFF));
    if (name.substr(0, kReservedManyBucketsPrefix.size()) != kReservedManyBucketsPrefix) {
      reason = minimum > maximum ? "RangeSwapped" : "TooManyBuckets";
      checked = true;
    }
  }
  if (!checked) {
    // The first failing check names the reason. For limits 1 and 10, at most 10 - 1 + 2 = 11
    // buckets are allowed, so 11 passes and 12 fails with BucketsInvalidMax.
    if (minimum > maximum)
      reason = "RangeSwapped";
    else if (used_min == used_max)
      reason = "BucketsInvalidMinMaxSame";
    else if (bucket_count < 3)
      reason = "BucketsInvalidMinMaxCount";
    else if (static_cast<int64_t>(bucket_count) > static_cast<int64_t>(used_max) - used_min + 2)
      reason = "BucketsInvalidMax";
  }

  // A rejected request registers nothing. It adds a sample, sets the name and reason crash keys
  // for the dump, and returns the dummy.
  if (reason) {
    SparseHistogram::FactoryGet("Histogram.BadConstructionArguments", kUmaTargetedHistogramFlag)
        ->Add(static_cast<int32_t>(name_hash & 0xFFFFFFFF));
    static CrashKey name_key = AllocateCrashKey("BadHistogramArgs-name", 256);
    static CrashKey validity_key = AllocateCrashKey("BadHistogramArgs-validity", 256);
    ScopedCrashKey name_scope(name_key, name);
    ScopedCrashKey validity_scope(validity_key, reason);
    DumpWithoutCrashing(Location("FactoryGetInternal", "../../base/metrics/histogram.cc", line),
                        kOneDayMicroseconds);
    return DummyHistogram::GetInstance();
  }
  // Build receives the normalized limits, not the raw arguments.
  return HistogramFactory(name, name_hash, type, used_min, used_max, bucket_count, flags).Build();
}

// --- Bucket ranges --------------------------------------------------------------------------

void Histogram::InitializeBucketRanges(Sample minimum, Sample maximum, BucketRanges* ranges) {
  const size_t n = ranges->bucket_count();
  // Boundary 0 is 0 and boundary 1 is the minimum. Each next boundary moves geometrically toward
  // the maximum over the buckets that remain. For minimum 1, maximum 100 and 5 buckets the
  // boundaries are 0, 1, 5, 22, 100 and INT32_MAX.
  ranges->set_range(0, 0);
  ranges->set_range(1, minimum);
  Sample current = minimum;
  const double log_max = log(static_cast<double>(maximum));
  for (size_t i = 2; i < n; ++i) {
    const double log_current = log(static_cast<double>(current));
    const double next_value =
        round(exp(log_current + (log_max - log_current) / static_cast<double>(n - i)));
    const Sample next = static_cast<Sample>(next_value);
    // When rounding fails to advance, the boundary steps by 1, which keeps the boundaries strictly
    // increasing.
    current = next > current ? next : current + 1;
    ranges->set_range(i, current);
  }
  // The last boundary is INT32_MAX, so the final bucket holds every value from the maximum up.
  ranges->set_range(n, kSampleType_MAX);
  // The checksum is recomputed after all boundaries are written.
  ranges->ResetChecksum();
}

void LinearHistogram::InitializeBucketRanges(Sample minimum, Sample maximum, BucketRanges* ranges) {
  const size_t n = ranges->bucket_count();
  ranges->set_range(0, 0);
  for (size_t i = 1; i < n; ++i) {
    // The boundaries interpolate from the minimum at i = 1 to the maximum at i = n - 1, rounded to
    // nearest. For 1..10 with 11 buckets the boundaries are 0, 1, 2, ..., 10 and INT32_MAX.
    const double value =
        (static_cast<double>(n - 1 - i) * minimum + static_cast<double>(i - 1) * maximum) /
        static_cast<double>(n - 2);
    ranges->set_range(i, static_cast<Sample>(value + 0.5));
  }
  ranges->set_range(n, kSampleType_MAX);
  ranges->ResetChecksum();
}

std::vector<Sample> CustomHistogram::ArrayToCustomEnumRanges(
    const std::vector<Sample>& custom_ranges) {
  // For example, {5, 1, 5} becomes 0, 1, 5 and INT32_MAX.
  std::vector<Sample> ranges = custom_ranges;
  ranges.push_back(0);
  ranges.push_back(kSampleType_MAX);
  std::sort(ranges.begin(), ranges.end());
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  return ranges;
}

// --- Histogram ------------------------------------------------------------------------------

Histogram::Histogram(std::string_view name, const BucketRanges* ranges)
    : HistogramBase(name), bucket_ranges_(ranges) {
  // The name hash becomes the sample vectors' id, and NameHash reads it back from there.
  const uint64_t hash = HashMetricName(name);
  unlogged_samples_ = std::make_unique<SampleVector>(hash, ranges);
  logged_samples_ = std::make_unique<SampleVector>(hash, ranges);
}

Histogram::Histogram(std::string_view name, uint64_t name_hash, const BucketRanges* ranges,
                     const DelayedPersistentAllocation& counts,
                     const DelayedPersistentAllocation& logged_counts, SampleMetadata* meta,
                     SampleMetadata* logged_meta)
    : HistogramBase(name), bucket_ranges_(ranges) {
  // The persistent form keeps its counts and metadata in the allocator's memory rather than on the
  // heap.
  unlogged_samples_ =
      std::make_unique<PersistentSampleVector>(name, name_hash, ranges, meta, counts);
  logged_samples_ =
      std::make_unique<PersistentSampleVector>(name, name_hash, ranges, logged_meta, logged_counts);
}

Histogram::~Histogram() = default;

std::unique_ptr<HistogramBase> Histogram::PersistentCreate(
    HistogramType type, std::string_view name, uint64_t name_hash, const BucketRanges* ranges,
    const DelayedPersistentAllocation& counts, const DelayedPersistentAllocation& logged_counts,
    SampleMetadata* meta, SampleMetadata* logged_meta) {
  switch (type) {
    case HISTOGRAM:
      return std::unique_ptr<HistogramBase>(
          new Histogram(name, name_hash, ranges, counts, logged_counts, meta, logged_meta));
    case LINEAR_HISTOGRAM:
      return std::unique_ptr<HistogramBase>(
          new LinearHistogram(name, name_hash, ranges, counts, logged_counts, meta, logged_meta));
    case BOOLEAN_HISTOGRAM:
      return std::unique_ptr<HistogramBase>(
          new BooleanHistogram(name, name_hash, ranges, counts, logged_counts, meta, logged_meta));
    case CUSTOM_HISTOGRAM:
      return std::unique_ptr<HistogramBase>(
          new CustomHistogram(name, name_hash, ranges, counts, logged_counts, meta, logged_meta));
    default:
      // Any other type gives null, so callers must check the result.
      return nullptr;
  }
}

uint64_t Histogram::NameHash() const {
  return unlogged_samples_->id();
}

HistogramType Histogram::GetType() const {
  return HISTOGRAM;
}

Sample Histogram::declared_min() const {
  // With fewer than 3 boundaries there is no declared layout, so both limits read as -1.
  return bucket_ranges_->size() >= 3 ? bucket_ranges_->range(1) : -1;
}

Sample Histogram::declared_max() const {
  return bucket_ranges_->size() >= 3 ? bucket_ranges_->range(bucket_ranges_->bucket_count() - 1)
                                     : -1;
}

bool Histogram::MatchesArguments(Sample minimum, Sample maximum, size_t bucket_count) const {
  return bucket_count == BucketCount() && minimum == declared_min() && maximum == declared_max();
}

void Histogram::AddCount(Sample value, int count) {
  // The count must be at least 1. Values below 1 are recorded as 0, and values above INT32_MAX - 1
  // are capped there; for example, -5 counts in the bucket starting at 0.
  CHECK_GE(count, 1);
  if (value < 1)
    value = 0;
  if (value > kSampleType_MAX - 1)
    value = kSampleType_MAX - 1;
  unlogged_samples_->Accumulate(value, count);
}

void Histogram::AddSamples(const HistogramSamples& samples) {
  unlogged_samples_->Add(samples);
}

bool Histogram::AddSamplesFromPickle(PickleIterator* iter) {
  return unlogged_samples_->AddFromPickle(iter);
}

uint32_t Histogram::CheckConsistency(const HistogramSamples& samples) const {
  uint32_t result = NO_INCONSISTENCIES;
  // Each problem found sets its own bit, so several can be reported at once.
  if (!bucket_ranges_->HasValidChecksum())
    result |= RANGE_CHECKSUM_ERROR;
  int64_t previous = -1;
  // Boundaries must rise strictly; the first is compared against -1, so a boundary 0 passes.
  for (size_t i = 0; i < bucket_ranges_->bucket_count(); ++i) {
    if (bucket_ranges_->range(i) <= previous)
      result |= BUCKET_ORDER_ERROR;
    previous = bucket_ranges_->range(i);
  }
  // A gap of 5 or less between the redundant count and the summed total is tolerated. For example,
  // redundant 10 against total 4 gives 6, which flags COUNT_HIGH_ERROR.
  const int64_t delta = static_cast<int64_t>(samples.redundant_count()) - samples.TotalCount();
  if (delta >= 6)
    result |= COUNT_HIGH_ERROR;
  if (delta <= -6)
    result |= COUNT_LOW_ERROR;
  return result;
}

std::unique_ptr<SampleVectorBase> Histogram::NewSnapshot() const {
  // A snapshot is a fresh heap vector with the same id and ranges, so reading it leaves the live
  // counts untouched.
  return std::make_unique<SampleVector>(unlogged_samples_->id(), bucket_ranges_);
}

std::unique_ptr<HistogramSamples> Histogram::SnapshotSamples() const {
  // The full snapshot sums the unlogged and logged counts.
  std::unique_ptr<SampleVectorBase> snapshot = NewSnapshot();
  snapshot->Add(*unlogged_samples_);
  snapshot->Add(*logged_samples_);
  return snapshot;
}

std::unique_ptr<HistogramSamples> Histogram::SnapshotUnlogged() const {
  std::unique_ptr<SampleVectorBase> snapshot = NewSnapshot();
  snapshot->Add(*unlogged_samples_);
  return snapshot;
}

void Histogram::MarkLogged(const HistogramSamples& samples) {
  // Callers pass counts taken from SnapshotUnlogged, so subtracting them and adding them to the
  // logged vector moves exactly what was reported.
  unlogged_samples_->Subtract(samples);
  logged_samples_->Add(samples);
}

std::unique_ptr<HistogramSamples> Histogram::SnapshotDelta() {
  std::unique_ptr<SampleVectorBase> snapshot = NewSnapshot();
  // The extracted counts are added to the logged samples, so SnapshotSamples still includes them.
  snapshot->Extract(*unlogged_samples_);
  logged_samples_->Add(*snapshot);
  return snapshot;
}

std::unique_ptr<HistogramSamples> Histogram::SnapshotFinalDelta() const {
  // The final delta marks nothing as logged, which is why it can be const.
  return SnapshotUnlogged();
}

void Histogram::SerializeInfo(Pickle* pickle) const {
  // The fields are written in a fixed order: name, flags, minimum, maximum, bucket count, then
  // checksum. Any reader must follow the same order.
  pickle->WriteBytes(histogram_name());
  pickle->WriteInt32(flags());
  pickle->WriteInt32(declared_min());
  pickle->WriteInt32(declared_max());
  pickle->WriteInt32(static_cast<int32_t>(BucketCount()));
  pickle->WriteInt32(static_cast<int32_t>(bucket_ranges_->checksum()));
}

ValueDict Histogram::GetParameters() const {
  ValueDict params;
  params.Set("type", HistogramTypeToString(GetType()));
  params.Set("min", declared_min());
  params.Set("max", declared_max());
  params.Set("bucket_count", static_cast<int>(BucketCount()));
  return params;
}

Sample Histogram::Range(size_t i) const {
  return bucket_ranges_->range(i);
}

size_t Histogram::BucketCount() const {
  return bucket_ranges_->bucket_count();
}

LinearHistogram::~LinearHistogram() = default;
HistogramType LinearHistogram::GetType() const {
  return LINEAR_HISTOGRAM;
}

BooleanHistogram::~BooleanHistogram() = default;
HistogramType BooleanHistogram::GetType() const {
  return BOOLEAN_HISTOGRAM;
}

CustomHistogram::~CustomHistogram() = default;
HistogramType CustomHistogram::GetType() const {
  return CUSTOM_HISTOGRAM;
}

void CustomHistogram::SerializeInfo(Pickle* pickle) const {
  Histogram::SerializeInfo(pickle);
  // After the common fields come boundaries 1 through bucket_count - 1; the outer boundaries 0 and
  // INT32_MAX are not written.
  for (size_t i = 1; i < bucket_ranges()->bucket_count(); ++i)
    pickle->WriteInt32(bucket_ranges()->range(i));
}

}  // namespace base
