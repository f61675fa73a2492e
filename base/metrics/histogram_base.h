// File: base/metrics/histogram_base.h
//
// HistogramBase: the interface every histogram kind offers (bucketed kinds in histogram.h,
// the sparse kind in sparse_histogram.h, the dummy in dummy_histogram.h). A histogram is made
// by a factory, registered in the StatisticsRecorder and lives until the process ends.
//
//   HistogramBase* h = Histogram::FactoryGet("Setup.Foo", 1, 1000, 50,
//                                            HistogramBase::kUmaTargetedHistogramFlag);
//   h->Add(42);
//
// Thread-safety: recording, snapshots and flag changes may run on any thread at once.

#ifndef BASE_METRICS_HISTOGRAM_BASE_H_
#define BASE_METRICS_HISTOGRAM_BASE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/time/time.h"

namespace base {

class HistogramSamples;
class Pickle;
class PickleIterator;
class ValueDict;

// The kind numbers, as GetType returns them and persistent records store them.
enum HistogramType : uint32_t {
  HISTOGRAM = 0,
  LINEAR_HISTOGRAM = 1,
  BOOLEAN_HISTOGRAM = 2,
  CUSTOM_HISTOGRAM = 3,
  SPARSE_HISTOGRAM = 4,
  DUMMY_HISTOGRAM = 5,
};

// "HISTOGRAM", "LINEAR_HISTOGRAM", ...; any other number ends the process.
std::string HistogramTypeToString(HistogramType type);

// The process-wide copy of `name` (inserted on first use, never freed) that heap histograms
// keep as their name.
std::string_view InternHistogramName(std::string_view name);

class HistogramBase {
 public:
  using Sample = int32_t;
  using Count = int32_t;

  static constexpr Sample kSampleType_MAX = INT32_MAX;

  enum Flags : int32_t {
    kNoFlags = 0,
    // Passed by every factory call of this system; tested by none.
    kUmaTargetedHistogramFlag = 0x1,
    // A sample callback is registered for the name.
    kCallbackExists = 0x20,
    // The histogram lives in the persistent allocator's segment.
    kIsPersistent = 0x40,
    // Left out of the statistics recorder's text dump.
    kNoDumpFlag = 0x80,
  };

  // Bits of CheckConsistency.
  enum Inconsistency : uint32_t {
    NO_INCONSISTENCIES = 0x0,
    RANGE_CHECKSUM_ERROR = 0x1,
    BUCKET_ORDER_ERROR = 0x2,
    COUNT_HIGH_ERROR = 0x4,
    COUNT_LOW_ERROR = 0x8,
  };

  // `name` is not copied and must outlive the histogram; more than 65535 bytes are cut.
  explicit HistogramBase(std::string_view name);
  HistogramBase(const HistogramBase&) = delete;
  HistogramBase& operator=(const HistogramBase&) = delete;
  virtual ~HistogramBase();

  std::string_view histogram_name() const { return std::string_view(name_, name_length_); }

  int32_t flags() const { return flags_.load(std::memory_order_relaxed); }
  // Sets the bits of `flags` (atomic OR; bits are never cleared).
  void SetFlags(int32_t flags) { flags_.fetch_or(static_cast<uint16_t>(flags)); }
  // True when every bit of `mask` is set.
  bool HasFlags(int32_t mask) const { return (flags() & mask) == mask; }

  // The 64-bit hash of the name (HashMetricName).
  virtual uint64_t NameHash() const = 0;
  virtual HistogramType GetType() const = 0;
  // True when the histogram was built with these arguments.
  virtual bool MatchesArguments(Sample minimum, Sample maximum, size_t bucket_count) const = 0;

  void Add(Sample value) { AddCount(value, 1); }
  // `count` must be at least 1.
  virtual void AddCount(Sample value, int count) = 0;
  // Adds a whole sample container to the unlogged samples.
  virtual void AddSamples(const HistogramSamples& samples) = 0;
  // Adds samples serialised as HistogramSamples::Serialize writes them; false on bad input.
  virtual bool AddSamplesFromPickle(PickleIterator* iter) = 0;
  // The Inconsistency bits of `samples` against this histogram.
  virtual uint32_t CheckConsistency(const HistogramSamples& samples) const = 0;

  // Unlogged plus logged samples.
  virtual std::unique_ptr<HistogramSamples> SnapshotSamples() const = 0;
  // A copy of the unlogged samples.
  virtual std::unique_ptr<HistogramSamples> SnapshotUnlogged() const = 0;
  // Moves `samples` from the unlogged to the logged samples.
  virtual void MarkLogged(const HistogramSamples& samples) = 0;
  // Takes the unlogged samples out, adds them to the logged ones and returns them.
  virtual std::unique_ptr<HistogramSamples> SnapshotDelta() = 0;
  // A copy of the unlogged samples, taken as the last delta of the process.
  virtual std::unique_ptr<HistogramSamples> SnapshotFinalDelta() const = 0;

  // Appends the header, "\n" and the body of the text form.
  virtual void WriteAscii(std::string* output) const;
  // {"name", "header", "body"} of the text form.
  virtual ValueDict ToTextDict() const;
  // Writes the construction arguments.
  virtual void SerializeInfo(Pickle* pickle) const = 0;
  // {"type", "min", "max", "bucket_count"} (what applies to the kind).
  virtual ValueDict GetParameters() const = 0;
  // Boundary `i` and the number of buckets (0 for kinds without buckets).
  virtual Sample Range(size_t /*i*/) const { return 0; }
  virtual size_t BucketCount() const { return 0; }

  // Adds 1 for true, 0 for false.
  void AddBoolean(bool value) { Add(value ? 1 : 0); }
  // Adds the duration in whole milliseconds (truncated toward zero), clamped to 32 bits.
  void AddTime(TimeDelta time);
  // Adds the duration in microseconds, clamped to 32 bits, when the tick clock is
  // high-resolution; otherwise records nothing.
  void AddTimeMicrosecondsGranularity(TimeDelta time);

 private:
  const char* const name_;
  const uint16_t name_length_;
  std::atomic<uint16_t> flags_{0};
};

// A duration in whole milliseconds (truncated toward zero; the infinite durations map to the
// int64 limits), clamped to the int32 range.
HistogramBase::Sample TimeDeltaToClampedMilliseconds(TimeDelta delta);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_BASE_H_
