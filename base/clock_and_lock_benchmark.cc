// The hot paths whose cost the clocks, locks and sampling promise to keep small: the
// uncontended lock, a tick read, a sampling decision, and the handle-map hash.

#include <stdint.h>

#include "benchmark/benchmark.h"

#include "base/hash/hash.h"
#include "base/rand_util.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {
namespace {

void BM_LockUncontended(benchmark::State& state) {
  Lock lock;
  for (auto _ : state) {
    lock.Acquire();
    lock.Release();
  }
}
BENCHMARK(BM_LockUncontended);

void BM_TimeTicksNow(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(TimeTicks::Now());
}
BENCHMARK(BM_TimeTicksNow);

void BM_TimeNow(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(Time::Now());
}
BENCHMARK(BM_TimeNow);

void BM_ShouldSampleWithProbability(benchmark::State& state) {
  FastRandomGenerator generator;
  for (auto _ : state)
    benchmark::DoNotOptimize(ShouldSampleWithProbability(generator, 0.001));
}
BENCHMARK(BM_ShouldSampleWithProbability);

void BM_ShouldSampleOnThisThread(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(ShouldSampleOnThisThread(0.001));
}
BENCHMARK(BM_ShouldSampleOnThisThread);

void BM_CityHash64OfAHandleValue(benchmark::State& state) {
  uint64_t value = 0x1234;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CityHash64(&value, sizeof(value)));
    value += 4;
  }
}
BENCHMARK(BM_CityHash64OfAHandleValue);

void BM_RandUint64(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(RandUint64());
}
BENCHMARK(BM_RandUint64);

}  // namespace
}  // namespace base
