// File: base/metrics/statistics_recorder.h
//
// StatisticsRecorder: the process-wide registry of histograms, keyed by the 64-bit hash of
// their names, and of the shared BucketRanges. Factories look a name up here and register
// what they create; the persistent histogram allocator registers the histograms it finds in
// its segment. Created on first registration and never destroyed, so registered histograms
// and ranges live until the process ends.
//
//   HistogramBase* h = StatisticsRecorder::FindHistogram(HashMetricName("Setup.Foo"));
//
// Thread-safety: every operation may run on any thread; one lock guards the registries and is
// never held while a histogram or ranges object is deleted or while histograms are imported.

#ifndef BASE_METRICS_STATISTICS_RECORDER_H_
#define BASE_METRICS_STATISTICS_RECORDER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_base.h"

namespace base {

// The set of registered BucketRanges, deduplicated by checksum and content.
class RangesRegistry {
 public:
  RangesRegistry();
  RangesRegistry(const RangesRegistry&) = delete;
  RangesRegistry& operator=(const RangesRegistry&) = delete;
  // Deletes every registered BucketRanges unless told not to.
  virtual ~RangesRegistry();

  // Inserts `ranges` unless an equal one is present; returns the registered one.
  virtual const BucketRanges* RegisterOrDeleteDuplicateRanges(const BucketRanges* ranges);
  virtual std::vector<const BucketRanges*> GetBucketRanges() const;
  // Deletes every registered BucketRanges and empties the set.
  virtual void ReleaseBucketRanges();

  void DoNotReleaseRangesOnDestroyForTesting() { do_not_release_ = true; }

 private:
  struct Hash {
    size_t operator()(const BucketRanges* r) const { return r->checksum(); }
  };
  struct Equal {
    bool operator()(const BucketRanges* a, const BucketRanges* b) const { return a->Equals(b); }
  };
  std::unordered_set<const BucketRanges*, Hash, Equal> ranges_;
  bool do_not_release_ = false;
};

class StatisticsRecorder {
 public:
  // Answers whether a histogram whose name hash has the given high 32 bits may be recorded.
  class RecordChecker {
   public:
    virtual ~RecordChecker() = default;
    virtual bool ShouldRecord(uint32_t histogram_hash_high) const = 0;
  };

  // Replaces the process-wide recorder with an empty one for the life of the object (tests
  // only). The temporary recorder's histograms are never freed, so pointers kept in statics
  // stay valid.
  class ScopedTemporaryRecorder {
   public:
    ScopedTemporaryRecorder();
    ScopedTemporaryRecorder(const ScopedTemporaryRecorder&) = delete;
    ScopedTemporaryRecorder& operator=(const ScopedTemporaryRecorder&) = delete;
    ~ScopedTemporaryRecorder();

   private:
    StatisticsRecorder* previous_;
  };

  StatisticsRecorder(const StatisticsRecorder&) = delete;
  StatisticsRecorder& operator=(const StatisticsRecorder&) = delete;

  // Imports the global persistent allocator's histograms, then the histogram registered
  // under `hash`, or null.
  static HistogramBase* FindHistogram(uint64_t hash);
  // Registers `histogram` (not null) unless its hash is taken; then deletes it and returns
  // the registered one.
  static HistogramBase* RegisterOrDeleteDuplicate(HistogramBase* histogram);
  // Registers `ranges` unless equal ones are registered; then deletes them and returns those.
  static const BucketRanges* RegisterOrDeleteDuplicateRanges(const BucketRanges* ranges);
  // The registered histograms, without persistent ones unless `include_persistent`, and
  // without those having any of `excluded_flags`.
  static std::vector<HistogramBase*> GetHistograms(bool include_persistent = true,
                                                   int32_t excluded_flags = 0);
  static size_t GetHistogramCount();
  // The record checker's answer; true without a recorder or checker.
  static bool ShouldRecordHistogram(uint32_t histogram_hash_high);
  // Installs the record checker (none in this program).
  static void SetRecordChecker(std::unique_ptr<RecordChecker> checker);
  // Appends the text dump of the histograms whose names contain `query`.
  static void WriteGraph(std::string_view query, std::string* output);
  // All registered bucket ranges.
  static std::vector<const BucketRanges*> GetBucketRanges();

 private:
  StatisticsRecorder();
  ~StatisticsRecorder();

  // The recorder, created when `create` and none exists. Call under the lock.
  static StatisticsRecorder* EnsureRecorder();
  static void ImportGlobalPersistentHistograms();
  static void DumpHistogramsAtExit(void*);

  std::unordered_map<uint64_t, HistogramBase*> histograms_;
  RangesRegistry ranges_;
  std::unique_ptr<RecordChecker> record_checker_;
};

}  // namespace base

#endif  // BASE_METRICS_STATISTICS_RECORDER_H_
