// The recording costs the metrics code promises to keep small, each beside a plain atomic
// increment as the yardstick: a sample added through a cached histogram pointer, and a
// factory lookup of an existing name from four threads at once.

#include "base/metrics/histogram.h"

#include <atomic>

#include "benchmark/benchmark.h"

#include "base/metrics/sparse_histogram.h"

namespace base {
namespace {

constexpr int32_t kFlag = HistogramBase::kUmaTargetedHistogramFlag;

std::atomic<int32_t> g_counter{0};

void BM_AtomicIncrement(benchmark::State& state) {
  for (auto _ : state)
    g_counter.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_AtomicIncrement);
BENCHMARK(BM_AtomicIncrement)->Threads(4);

void BM_HistogramAddCachedPointer(benchmark::State& state) {
  static HistogramBase* const histogram =
      Histogram::FactoryGet("Bench.AddCached", 1, 10000, 50, kFlag);
  int32_t value = 0;
  for (auto _ : state) {
    histogram->Add(value);
    value = (value + 37) & 8191;
  }
}
BENCHMARK(BM_HistogramAddCachedPointer);

void BM_HistogramAddSingleBucket(benchmark::State& state) {
  // Samples of one bucket stay in the single-sample word until 65535 of them.
  static HistogramBase* const histogram =
      LinearHistogram::FactoryGet("Bench.AddSingle", 1, 10, 11, kFlag);
  for (auto _ : state)
    histogram->Add(3);
}
BENCHMARK(BM_HistogramAddSingleBucket);

void BM_FactoryGetExisting(benchmark::State& state) {
  Histogram::FactoryGet("Bench.FactoryGet", 1, 10000, 50, kFlag);
  for (auto _ : state)
    benchmark::DoNotOptimize(Histogram::FactoryGet("Bench.FactoryGet", 1, 10000, 50, kFlag));
}
BENCHMARK(BM_FactoryGetExisting);
BENCHMARK(BM_FactoryGetExisting)->Threads(4);

void BM_SparseAddCachedPointer(benchmark::State& state) {
  static HistogramBase* const histogram = SparseHistogram::FactoryGet("Bench.Sparse", kFlag);
  int32_t value = 0;
  for (auto _ : state) {
    histogram->Add(value);
    value = (value + 1) & 63;
  }
}
BENCHMARK(BM_SparseAddCachedPointer);

}  // namespace
}  // namespace base
