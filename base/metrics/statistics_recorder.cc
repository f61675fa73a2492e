/*
 * Keeps one process-wide StatisticsRecorder behind a single lock; it maps name hashes to
 * histograms and deduplicates BucketRanges in a RangesRegistry. Registration creates the recorder
 * on first use through EnsureRecorder, while readers treat a missing recorder as empty and do not
 * create one. Lookups and listings first pull histograms in from the global persistent allocator,
 * outside the lock. A duplicate object is deleted after the lock is released, and the registered
 * pointer is returned so callers switch to it. ScopedTemporaryRecorder swaps g_recorder under the
 * same lock.
 */
#include "base/metrics/statistics_recorder.h"

#include <algorithm>
#include <utility>

#include "base/at_exit.h"
#include "base/check.h"
#include "base/logging.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

// Allocated once and never freed, so the lock stays usable by callers running during static
// destruction or at exit.
Lock& RecorderLock() {
  static Lock* const lock = new Lock;
  return *lock;
}

// The process-wide recorder; guarded by RecorderLock().
StatisticsRecorder* g_recorder = nullptr;
// Keeps the exit dump registered at most once, even when g_recorder goes back to null after a
// ScopedTemporaryRecorder and EnsureRecorder makes another recorder.
bool g_dump_at_exit_registered = false;

}  // namespace

// --- RangesRegistry -------------------------------------------------------------------------

RangesRegistry::RangesRegistry() = default;

RangesRegistry::~RangesRegistry() {
  if (!do_not_release_)
    ReleaseBucketRanges();
}

const BucketRanges* RangesRegistry::RegisterOrDeleteDuplicateRanges(const BucketRanges* ranges) {
  // insert keeps the existing element when an equal one (same checksum, Equals true) is present,
  // so the returned pointer may differ from `ranges`; deleting the one not kept is left to the
  // caller.
  return *ranges_.insert(ranges).first;
}

std::vector<const BucketRanges*> RangesRegistry::GetBucketRanges() const {
  return std::vector<const BucketRanges*>(ranges_.begin(), ranges_.end());
}

void RangesRegistry::ReleaseBucketRanges() {
  for (const BucketRanges* ranges : ranges_)
    delete ranges;
  ranges_.clear();
}

// --- StatisticsRecorder ---------------------------------------------------------------------

StatisticsRecorder::StatisticsRecorder() {
  // Ranges stay valid for every histogram that was ever handed out.
  ranges_.DoNotReleaseRangesOnDestroyForTesting();
}

StatisticsRecorder::~StatisticsRecorder() = default;

// Must run with RecorderLock() held. The exit dump is registered only if verbose logging at level
// 1 is on when a recorder is first made.
StatisticsRecorder* StatisticsRecorder::EnsureRecorder() {
  if (!g_recorder) {
    g_recorder = new StatisticsRecorder;
    if (!g_dump_at_exit_registered && VLOG_IS_ON(1)) {
      g_dump_at_exit_registered = true;
      AtExitManager::RegisterCallback(&StatisticsRecorder::DumpHistogramsAtExit, nullptr);
    }
  }
  return g_recorder;
}

void StatisticsRecorder::DumpHistogramsAtExit(void*) {
  std::string output;
  WriteGraph(std::string_view(), &output);
  VLOG(1) << output;
}

void StatisticsRecorder::ImportGlobalPersistentHistograms() {
  if (GlobalHistogramAllocator* allocator = GlobalHistogramAllocator::Get())
    allocator->ImportHistogramsToStatisticsRecorder();
}

HistogramBase* StatisticsRecorder::FindHistogram(uint64_t hash) {
  // Runs before the lock is taken because importing registers histograms, and registering takes
  // RecorderLock() itself.
  ImportGlobalPersistentHistograms();
  AutoLock hold(RecorderLock());
  if (!g_recorder)
    return nullptr;
  auto it = g_recorder->histograms_.find(hash);
  return it == g_recorder->histograms_.end() ? nullptr : it->second;
}

HistogramBase* StatisticsRecorder::RegisterOrDeleteDuplicate(HistogramBase* histogram) {
  CHECK(histogram);
  const uint64_t hash = histogram->NameHash();
  HistogramBase* registered;
  {
    AutoLock hold(RecorderLock());
    StatisticsRecorder* recorder = EnsureRecorder();
    // emplace leaves the map unchanged when the hash is present, and inserted.first then points at
    // the earlier histogram, so the first registration wins.
    auto inserted = recorder->histograms_.emplace(hash, histogram);
    registered = inserted.first->second;
  }
  // Deleting after the lock is released keeps histogram destructors from running while
  // RecorderLock() is held.
  if (registered != histogram)
    delete histogram;
  return registered;
}

const BucketRanges* StatisticsRecorder::RegisterOrDeleteDuplicateRanges(
    const BucketRanges* ranges) {
  const BucketRanges* registered;
  {
    AutoLock hold(RecorderLock());
    registered = EnsureRecorder()->ranges_.RegisterOrDeleteDuplicateRanges(ranges);
  }
  if (registered != ranges)
    delete ranges;
  return registered;
}

std::vector<HistogramBase*> StatisticsRecorder::GetHistograms(bool include_persistent,
                                                              int32_t excluded_flags) {
  ImportGlobalPersistentHistograms();
  std::vector<HistogramBase*> out;
  AutoLock hold(RecorderLock());
  if (!g_recorder)
    return out;
  for (const auto& entry : g_recorder->histograms_) {
    HistogramBase* h = entry.second;
    // Example: include_persistent false with excluded_flags kNoDumpFlag skips a histogram that has
    // either flag and returns one that has neither.
    if (!include_persistent && (h->flags() & HistogramBase::kIsPersistent))
      continue;
    if (h->flags() & excluded_flags)
      continue;
    out.push_back(h);
  }
  return out;
}

size_t StatisticsRecorder::GetHistogramCount() {
  AutoLock hold(RecorderLock());
  return g_recorder ? g_recorder->histograms_.size() : 0;
}

bool StatisticsRecorder::ShouldRecordHistogram(uint32_t histogram_hash_high) {
  AutoLock hold(RecorderLock());
  return !g_recorder || !g_recorder->record_checker_ ||
         g_recorder->record_checker_->ShouldRecord(histogram_hash_high);
}

void StatisticsRecorder::SetRecordChecker(std::unique_ptr<RecordChecker> checker) {
  AutoLock hold(RecorderLock());
  EnsureRecorder()->record_checker_ = std::move(checker);
}

std::vector<const BucketRanges*> StatisticsRecorder::GetBucketRanges() {
  AutoLock hold(RecorderLock());
  return g_recorder ? g_recorder->ranges_.GetBucketRanges() : std::vector<const BucketRanges*>();
}

void StatisticsRecorder::WriteGraph(std::string_view query, std::string* output) {
  if (query.empty()) {
    output->append("Collections of all histograms\n");
  } else {
    output->append("Collections of histograms for ");
    output->append(query);
    output->append("\n");
  }
  // Persistent histograms are included and those flagged kNoDumpFlag are left out. An empty query
  // keeps every name because find of an empty view returns 0.
  std::vector<HistogramBase*> histograms = GetHistograms(true, HistogramBase::kNoDumpFlag);
  histograms.erase(std::remove_if(histograms.begin(), histograms.end(),
                                  [query](HistogramBase* h) {
                                    return h->histogram_name().find(query) ==
                                           std::string_view::npos;
                                  }),
                   histograms.end());
  // The map's iteration order is unspecified, so sorting by name gives a fixed order, e.g.
  // Setup.A, Setup.AB, Setup.B.
  std::sort(histograms.begin(), histograms.end(), [](HistogramBase* a, HistogramBase* b) {
    return a->histogram_name() < b->histogram_name();
  });
  for (HistogramBase* h : histograms) {
    h->WriteAscii(output);
    output->append("\n");
  }
}

StatisticsRecorder::ScopedTemporaryRecorder::ScopedTemporaryRecorder() {
  AutoLock hold(RecorderLock());
  previous_ = g_recorder;
  // The new recorder starts empty; the remembered one keeps its histograms and is put back by the
  // destructor.
  g_recorder = new StatisticsRecorder;
}

StatisticsRecorder::ScopedTemporaryRecorder::~ScopedTemporaryRecorder() {
  AutoLock hold(RecorderLock());
  // The temporary recorder and its histograms are left alive: callers may keep pointers.
  g_recorder = previous_;
}

}  // namespace base
