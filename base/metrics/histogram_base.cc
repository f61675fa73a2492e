/*
 * Implements the parts shared by every histogram kind: the type-name table, a process-wide pool of
 * interned names, name and flag storage, the text dump, and the time-recording helpers. The
 * helpers turn a TimeDelta into a clamped 32-bit sample and pass it to Add, which forwards to the
 * kind's AddCount. Both text forms call the virtual SnapshotSamples once and build the header and
 * the body from that one snapshot. Interned names are never freed, so a histogram can keep only a
 * pointer and a length for its name.
 */
#include "base/metrics/histogram_base.h"

#include <limits>
#include <set>
#include <string>

#include "base/check.h"
#include "base/json/values.h"
#include "base/metrics/histogram_samples.h"
#include "base/synchronization/lock.h"

namespace base {

std::string HistogramTypeToString(HistogramType type) {
  switch (type) {
    case HISTOGRAM:
      return "HISTOGRAM";
    case LINEAR_HISTOGRAM:
      return "LINEAR_HISTOGRAM";
    case BOOLEAN_HISTOGRAM:
      return "BOOLEAN_HISTOGRAM";
    case CUSTOM_HISTOGRAM:
      return "CUSTOM_HISTOGRAM";
    case SPARSE_HISTOGRAM:
      return "SPARSE_HISTOGRAM";
    case DUMMY_HISTOGRAM:
      return "DUMMY_HISTOGRAM";
  }
  NOTREACHED();
}

std::string_view InternHistogramName(std::string_view name) {
  // The lock and the set are heap objects that are never deleted, so views returned earlier stay
  // valid while static destructors run at exit.
  static Lock* const lock = new Lock;
  // std::less<> makes the set transparent, so find accepts the string_view directly and a
  // std::string is built only on first insertion.
  static std::set<std::string, std::less<>>* const names = new std::set<std::string, std::less<>>;
  AutoLock hold(*lock);
  auto it = names->find(name);
  if (it == names->end())
    it = names->emplace(name).first;
  // The view points into the set's node, and std::set does not move its elements on later inserts.
  return *it;
}

// Only the data pointer is stored, so the caller must keep the bytes alive, which an interned name
// does; a 70000-byte name reads back as its first 65535 bytes.
HistogramBase::HistogramBase(std::string_view name)
    : name_(name.data()),
      name_length_(static_cast<uint16_t>(name.size() > 0xFFFF ? 0xFFFF : name.size())) {}

HistogramBase::~HistogramBase() = default;

void HistogramBase::WriteAscii(std::string* output) const {
  // One snapshot feeds both the header and the body, so the header's count agrees with the rows
  // even while other threads keep recording.
  const std::unique_ptr<HistogramSamples> snapshot = SnapshotSamples();
  output->append(snapshot->GetAsciiHeader(histogram_name(), flags()));
  output->append("\n");
  output->append(snapshot->GetAsciiBody());
}

ValueDict HistogramBase::ToTextDict() const {
  const std::unique_ptr<HistogramSamples> snapshot = SnapshotSamples();
  ValueDict dict;
  dict.Set("name", histogram_name());
  dict.Set("header", snapshot->GetAsciiHeader(histogram_name(), flags()));
  dict.Set("body", snapshot->GetAsciiBody());
  return dict;
}

HistogramBase::Sample TimeDeltaToClampedMilliseconds(TimeDelta delta) {
  // Example: 1999 us gives 1 ms and -1999 us gives -1 ms. The infinite durations skip the division
  // and go straight to the int64 limits, which the checks below clamp.
  int64_t ms;
  if (delta.is_max())
    ms = std::numeric_limits<int64_t>::max();
  else if (delta.is_min())
    ms = std::numeric_limits<int64_t>::min();
  else
    ms = delta.InMicroseconds() / 1000;  // truncates toward zero
  // Example: 3,000,000,000 ms is above 2147483647, so 2147483647 is recorded.
  if (ms > std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  if (ms < std::numeric_limits<int32_t>::min())
    return std::numeric_limits<int32_t>::min();
  return static_cast<HistogramBase::Sample>(ms);
}

void HistogramBase::AddTime(TimeDelta time) {
  Add(TimeDeltaToClampedMilliseconds(time));
}

void HistogramBase::AddTimeMicrosecondsGranularity(TimeDelta time) {
  // Returns without recording, so on such clocks a histogram fed only through this call stays
  // empty, as the unittest expects.
  if (!IsHighResolutionTicks())
    return;
  const int64_t us = time.InMicroseconds();
  // Example: 2500 s is 2,500,000,000 us, which is above the int32 limit, so 2147483647 is
  // recorded.
  Add(us > std::numeric_limits<int32_t>::max()   ? std::numeric_limits<int32_t>::max()
      : us < std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min()
                                                 : static_cast<Sample>(us));
}

}  // namespace base
