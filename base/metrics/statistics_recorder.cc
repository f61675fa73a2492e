#include "base/metrics/statistics_recorder.h"

#include <utility>

namespace base {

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
  // Underflow collects everything below the minimum (bucket 0), overflow everything at or
  // above the maximum.
  int32_t bucket = sample;
  if (sample < h.minimum)
    bucket = 0;
  else if (sample >= h.maximum)
    bucket = h.maximum;
  ++h.counts[bucket];
  ++h.total_count;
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
