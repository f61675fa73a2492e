// The hot paths that threads and waits promise to keep small: a thread-local slot read and
// write (one TlsGetValue and a version compare, no lock), a blocking-call scope with tracing
// off and no observer, and polling or passing through an already signaled event.

#include "benchmark/benchmark.h"

#include "base/synchronization/waitable_event.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/thread_local_storage.h"

namespace base {
namespace {

void BM_ThreadLocalSlotGet(benchmark::State& state) {
  static ThreadLocalStorage::Slot slot;
  int value = 0;
  slot.Set(&value);
  for (auto _ : state)
    benchmark::DoNotOptimize(slot.Get());
}
BENCHMARK(BM_ThreadLocalSlotGet);

void BM_ThreadLocalSlotSet(benchmark::State& state) {
  static ThreadLocalStorage::Slot slot;
  int value = 0;
  for (auto _ : state)
    slot.Set(&value);
  slot.Set(nullptr);
}
BENCHMARK(BM_ThreadLocalSlotSet);

void BM_ScopedBlockingCall(benchmark::State& state) {
  for (auto _ : state) {
    ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
    benchmark::DoNotOptimize(scoped_blocking_call.is_will_block());
  }
}
BENCHMARK(BM_ScopedBlockingCall);

void BM_WaitableEventIsSignaled(benchmark::State& state) {
  WaitableEvent event(WaitableEvent::ResetPolicy::kManual, WaitableEvent::InitialState::kSignaled);
  for (auto _ : state)
    benchmark::DoNotOptimize(event.IsSignaled());
}
BENCHMARK(BM_WaitableEventIsSignaled);

void BM_TimedWaitOnSignaledEvent(benchmark::State& state) {
  WaitableEvent event(WaitableEvent::ResetPolicy::kManual, WaitableEvent::InitialState::kSignaled);
  for (auto _ : state)
    benchmark::DoNotOptimize(event.TimedWait(TimeDelta::FromSeconds(1)));
}
BENCHMARK(BM_TimedWaitOnSignaledEvent);

}  // namespace
}  // namespace base
