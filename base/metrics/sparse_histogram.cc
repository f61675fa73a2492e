/*
 * Implements sparse histograms, which keep two sample maps guarded by one lock: unlogged samples,
 * which recording fills, and logged samples, which snapshots move counts into. FactoryGet looks a
 * name up by hash. When it is missing, FactoryGet creates the histogram in the global persistent
 * allocator if there is one, or on the heap otherwise, and registers it. A name already registered
 * with another kind yields the dummy histogram and is reported once through a mismatch histogram.
 */
#include "base/metrics/sparse_histogram.h"

#include <utility>

#include "base/check.h"
#include "base/json/values.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/statistics_recorder.h"
#include "base/pickle.h"

namespace base {

HistogramBase* SparseHistogram::FactoryGet(std::string_view name, int32_t flags) {
  const uint64_t name_hash = HashMetricName(name);
  HistogramBase* histogram = StatisticsRecorder::FindHistogram(name_hash);
  if (!histogram) {
    // The upper 32 bits of the name hash decide whether this name is recorded at all; if not, the
    // dummy stands in.
    if (!StatisticsRecorder::ShouldRecordHistogram(static_cast<uint32_t>(name_hash >> 32)))
      return DummyHistogram::GetInstance();
    PersistentHistogramAllocator::Reference ref = 0;
    std::unique_ptr<HistogramBase> tentative;
    GlobalHistogramAllocator* allocator = GlobalHistogramAllocator::Get();
    if (allocator) {
      tentative = allocator->AllocateHistogram(SPARSE_HISTOGRAM, name, name_hash, 0, 0, nullptr,
                                               flags, &ref);
    }
    // The heap fallback interns the name because the constructor requires it to outlive the
    // histogram. It clears kIsPersistent because nothing lives in a segment.
    if (!tentative) {
      tentative.reset(new SparseHistogram(InternHistogramName(name)));
      tentative->SetFlags(flags & ~kIsPersistent);
    }
    // The pointer is saved before release because RegisterOrDeleteDuplicate may keep an existing
    // histogram from another thread and delete this one.
    HistogramBase* const created = tentative.get();
    histogram = StatisticsRecorder::RegisterOrDeleteDuplicate(tentative.release());
    // A nonzero ref means a persistent record exists; the allocator is told whether that record's
    // histogram won registration.
    if (ref)
      allocator->FinalizeHistogram(ref, histogram == created);
  }
  if (histogram->GetType() == SPARSE_HISTOGRAM)
    return histogram;
  // The mismatch histogram itself taken by another kind must not recurse.
  constexpr std::string_view kMismatch = "Histogram.MismatchedConstructionArguments";
  if (name == kMismatch)
    return DummyHistogram::GetInstance();
  // The mismatch is recorded as the low 32 bits of the offending name's hash.
  SparseHistogram::FactoryGet("Histogram.MismatchedConstructionArguments",
                              kUmaTargetedHistogramFlag)
      ->Add(static_cast<int32_t>(name_hash & 0xFFFFFFFF));
  return DummyHistogram::GetInstance();
}

std::unique_ptr<HistogramBase> SparseHistogram::PersistentCreate(
    PersistentHistogramAllocator* allocator, std::string_view name, uint64_t name_hash,
    SampleMetadata* meta, SampleMetadata* logged_meta) {
  return std::unique_ptr<HistogramBase>(
      new SparseHistogram(allocator, name, name_hash, meta, logged_meta));
}

// Both heap maps use the name hash as id.
SparseHistogram::SparseHistogram(std::string_view name) : HistogramBase(name) {
  const uint64_t hash = HashMetricName(name);
  unlogged_samples_ = std::make_unique<SampleMap>(hash);
  logged_samples_ = std::make_unique<SampleMap>(hash);
}

SparseHistogram::SparseHistogram(PersistentHistogramAllocator* allocator, std::string_view name,
                                 uint64_t name_hash, SampleMetadata* meta,
                                 SampleMetadata* logged_meta)
    : HistogramBase(name) {
  // The logged map's id is the unlogged id + 1, so the two maps get different ids in the
  // allocator.
  unlogged_samples_ = std::make_unique<PersistentSampleMap>(name_hash, allocator, meta);
  logged_samples_ =
      std::make_unique<PersistentSampleMap>(unlogged_samples_->id() + 1, allocator, logged_meta);
}

SparseHistogram::~SparseHistogram() = default;

uint64_t SparseHistogram::NameHash() const {
  // Both constructors give the unlogged map the name hash as id, so it doubles as NameHash.
  return unlogged_samples_->id();
}

HistogramType SparseHistogram::GetType() const {
  return SPARSE_HISTOGRAM;
}

// Sparse histograms have no minimum, maximum or bucket count to compare, so this never matches.
bool SparseHistogram::MatchesArguments(Sample, Sample, size_t) const {
  return false;
}

void SparseHistogram::AddCount(Sample value, int count) {
  // Counts below 1 stop the process rather than being recorded.
  CHECK_GE(count, 1);
  AutoLock hold(lock_);
  unlogged_samples_->Accumulate(value, count);
}

void SparseHistogram::AddSamples(const HistogramSamples& samples) {
  AutoLock hold(lock_);
  unlogged_samples_->Add(samples);
}

bool SparseHistogram::AddSamplesFromPickle(PickleIterator* iter) {
  AutoLock hold(lock_);
  return unlogged_samples_->AddFromPickle(iter);
}

uint32_t SparseHistogram::CheckConsistency(const HistogramSamples&) const {
  return NO_INCONSISTENCIES;
}

std::unique_ptr<HistogramSamples> SparseHistogram::SnapshotSamples() const {
  // The snapshot is allocated before the lock is taken; unlogged plus logged gives every sample
  // recorded so far.
  auto snapshot = std::make_unique<SampleMap>(unlogged_samples_->id());
  AutoLock hold(lock_);
  snapshot->Add(*unlogged_samples_);
  snapshot->Add(*logged_samples_);
  return snapshot;
}

std::unique_ptr<HistogramSamples> SparseHistogram::SnapshotUnlogged() const {
  auto snapshot = std::make_unique<SampleMap>(unlogged_samples_->id());
  AutoLock hold(lock_);
  snapshot->Add(*unlogged_samples_);
  return snapshot;
}

void SparseHistogram::MarkLogged(const HistogramSamples& samples) {
  AutoLock hold(lock_);
  // Subtracting and adding under one hold keeps a concurrent SnapshotSamples from seeing the
  // samples twice or not at all.
  unlogged_samples_->Subtract(samples);
  logged_samples_->Add(samples);
}

std::unique_ptr<HistogramSamples> SparseHistogram::SnapshotDelta() {
  auto snapshot = std::make_unique<SampleMap>(unlogged_samples_->id());
  AutoLock hold(lock_);
  // Extract empties the unlogged map into the snapshot; the same counts are then added to the
  // logged map.
  snapshot->Extract(*unlogged_samples_);
  logged_samples_->Add(*snapshot);
  return snapshot;
}

std::unique_ptr<HistogramSamples> SparseHistogram::SnapshotFinalDelta() const {
  // The flag is set, but the unlogged samples are returned without being marked logged.
  final_delta_created_.store(true);
  return SnapshotUnlogged();
}

// Only the name and flags are written, since a sparse histogram has no ranges to rebuild.
void SparseHistogram::SerializeInfo(Pickle* pickle) const {
  pickle->WriteBytes(histogram_name());
  pickle->WriteInt32(flags());
}

ValueDict SparseHistogram::GetParameters() const {
  ValueDict params;
  params.Set("type", HistogramTypeToString(SPARSE_HISTOGRAM));
  return params;
}

}  // namespace base
