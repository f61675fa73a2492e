#include "base/metrics/statistics_recorder.h"

#include <math.h>

#include <algorithm>
#include <utility>

namespace base {

std::vector<int32_t> LinearBoundaries(int32_t minimum, int32_t maximum, uint32_t bucket_count) {
  if (bucket_count < 3)
    return {};
  const uint32_t n = bucket_count;
  std::vector<int32_t> boundaries(n + 1, 0);
  for (uint32_t i = 1; i < n; ++i) {
    const double value = (static_cast<double>(n - 1 - i) * minimum +
                          static_cast<double>(i - 1) * maximum) /
                         static_cast<double>(n - 2);
    boundaries[i] = static_cast<int32_t>(value + 0.5);
  }
  boundaries[n] = std::numeric_limits<int32_t>::max();
  return boundaries;
}

std::vector<int32_t> ExponentialBoundaries(int32_t minimum, int32_t maximum,
                                           uint32_t bucket_count) {
  if (bucket_count < 3 || minimum < 1 || maximum < minimum)
    return {};
  const uint32_t n = bucket_count;
  std::vector<int32_t> boundaries(n + 1, 0);
  boundaries[1] = minimum;
  int32_t current = minimum;
  const double log_max = log(static_cast<double>(maximum));
  for (uint32_t i = 2; i < n; ++i) {
    const double log_current = log(static_cast<double>(current));
    const double next_value =
        round(exp(log_current + (log_max - log_current) / static_cast<double>(n - i)));
    const int32_t next = static_cast<int32_t>(next_value);
    current = next > current ? next : current + 1;
    boundaries[i] = current;
  }
  boundaries[n] = std::numeric_limits<int32_t>::max();
  return boundaries;
}

namespace {

// Adds one sample to the bucket of `h` that holds it.
void AddToBuckets(HistogramSnapshot& h, int32_t sample) {
  const std::vector<int32_t>& b = h.boundaries;
  int32_t bucket = 0;
  if (b.size() >= 2) {
    // The last boundary is exclusive: samples at or above it join the overflow bucket.
    auto above = std::upper_bound(b.begin(), b.end() - 1, sample);
    bucket = above == b.begin() ? b[0] : *(above - 1);
  }
  ++h.counts[bucket];
  ++h.total_count;
}

}  // namespace

struct StatisticsRecorder::Store {
  std::mutex lock;
  std::map<std::string, HistogramSnapshot, std::less<>> histograms;

  HistogramSnapshot& FindOrCreate(std::string_view name, HistogramKind kind, int32_t minimum,
                                  int32_t maximum, uint32_t bucket_count, int32_t flags) {
    auto it = histograms.find(name);
    if (it != histograms.end())
      return it->second;
    HistogramSnapshot h;
    h.name.assign(name.data(), name.size());
    h.kind = kind;
    h.minimum = minimum;
    h.maximum = maximum;
    h.bucket_count = bucket_count;
    h.flags = flags;
    return histograms.emplace(h.name, std::move(h)).first->second;
  }
};

StatisticsRecorder::Store& StatisticsRecorder::GetStore() {
  // Leaky: histograms may be recorded until the process ends.
  static Store* store = new Store;
  return *store;
}

void StatisticsRecorder::AddLinear(std::string_view name, int32_t minimum, int32_t maximum,
                                   uint32_t bucket_count, int32_t flags, int32_t sample) {
  Store& store = GetStore();
  std::lock_guard<std::mutex> hold(store.lock);
  HistogramSnapshot& h =
      store.FindOrCreate(name, HistogramKind::kLinear, minimum, maximum, bucket_count, flags);
  if (h.boundaries.empty() && h.kind == HistogramKind::kLinear)
    h.boundaries = LinearBoundaries(h.minimum, h.maximum, h.bucket_count);
  AddToBuckets(h, sample);
}

void StatisticsRecorder::AddExponential(std::string_view name, int32_t minimum,
                                        int32_t maximum, uint32_t bucket_count, int32_t flags,
                                        int32_t sample) {
  Store& store = GetStore();
  std::lock_guard<std::mutex> hold(store.lock);
  HistogramSnapshot& h = store.FindOrCreate(name, HistogramKind::kExponential, minimum,
                                            maximum, bucket_count, flags);
  if (h.boundaries.empty() && h.kind == HistogramKind::kExponential)
    h.boundaries = ExponentialBoundaries(h.minimum, h.maximum, h.bucket_count);
  AddToBuckets(h, sample);
}

void StatisticsRecorder::AddSparse(std::string_view name, int32_t flags, int32_t sample) {
  Store& store = GetStore();
  std::lock_guard<std::mutex> hold(store.lock);
  HistogramSnapshot& h = store.FindOrCreate(name, HistogramKind::kSparse, 0, 0, 0, flags);
  ++h.counts[sample];
  ++h.total_count;
}

bool StatisticsRecorder::GetSnapshot(std::string_view name, HistogramSnapshot* snapshot) {
  Store& store = GetStore();
  std::lock_guard<std::mutex> hold(store.lock);
  auto it = store.histograms.find(name);
  if (it == store.histograms.end())
    return false;
  *snapshot = it->second;
  return true;
}

std::vector<std::string> StatisticsRecorder::GetHistogramNames() {
  Store& store = GetStore();
  std::lock_guard<std::mutex> hold(store.lock);
  std::vector<std::string> names;
  for (const auto& entry : store.histograms)
    names.push_back(entry.first);
  return names;
}

}  // namespace base
