// Cost of one stack sample (suspend, copy with pointer rewriting, resume, walk of the first
// frame) of a thread whose stack holds 64 KiB, beside a raw suspend + context read + memcpy
// + resume of the same bytes as the yardstick.

#include "base/profiler/stack_copier.h"

#include <windows.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "benchmark/benchmark.h"

#include "base/profiler/module_cache.h"

namespace base {
namespace {

// Bytes the spinning thread claims on its stack before it spins, so each sample has at least this
// much live stack to copy.
constexpr size_t kStackUse = 64 * 1024;

__attribute__((noinline)) void Spin(volatile long* stop, std::atomic<uint32_t>* id) {
  id->store(::GetCurrentThreadId());
  while (!*stop) {
  }
}

__attribute__((noinline)) void UseStackThenSpin(volatile long* stop, std::atomic<uint32_t>* id) {
  // The loop writes one byte every 64 bytes, 1024 writes for 64 KiB, so every page of the region
  // is touched before the thread spins.
  volatile char* used = static_cast<volatile char*>(alloca(kStackUse));
  for (size_t i = 0; i < kStackUse; i += 64)
    used[i] = static_cast<char>(i);
  Spin(stop, id);
  // A use after Spin returns keeps this frame, and the region with it, below Spin's frame for the
  // whole spin.
  used[0] = 1;
}

class SpinningThread {
 public:
  SpinningThread() : thread_([this] { UseStackThenSpin(&stop_, &id_); }) {
    // Waits for the thread to publish its ID, so id() is never 0 once the constructor returns.
    while (id_.load() == 0)
      ::Sleep(1);
  }
  ~SpinningThread() {
    // Setting stop_ ends Spin's loop. The join then waits for the thread to unwind and return.
    stop_ = 1;
    thread_.join();
  }
  uint32_t id() const { return id_.load(); }

 private:
  volatile long stop_ = 0;
  std::atomic<uint32_t> id_{0};
  std::thread thread_;
};

void BM_StackSample64KiB(benchmark::State& state) {
  SpinningThread thread;
  StackCopierSuspend copier(std::make_unique<SuspendableThreadDelegateWin>(thread.id()));
  StackBuffer buffer(StackBuffer::kDefaultSize);
  ModuleCache cache;
  for (auto _ : state) {
    CONTEXT context;
    uintptr_t top = 0;
    TimeTicks timestamp;
    // A failed copy stops the benchmark with an error rather than timing samples that did nothing.
    if (!copier.CopyStack(&buffer, &top, &timestamp, &context, nullptr)) {
      state.SkipWithError("copy failed");
      break;
    }
    // DoNotOptimize keeps the walk's result, so the walk of the first frame is part of each
    // iteration's cost.
    benchmark::DoNotOptimize(WalkStack(&cache, &context, top, {}));
  }
}
BENCHMARK(BM_StackSample64KiB);

void BM_RawSuspendCopy64KiB(benchmark::State& state) {
  SpinningThread thread;
  HANDLE handle = ::OpenThread(THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME, FALSE, thread.id());
  SuspendableThreadDelegateWin delegate(thread.id());
  const uintptr_t top = delegate.GetStackBaseAddress();
  auto* buffer = static_cast<uint8_t*>(_aligned_malloc(StackBuffer::kDefaultSize, 16));
  for (auto _ : state) {
    ::SuspendThread(handle);
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_FULL;
    ::GetThreadContext(handle, &context);
    // The live stack runs from the suspended Rsp up to the base read once above, so size is the
    // spin frames plus the 64 KiB region.
    const size_t size = top - context.Rsp;
    memcpy(buffer, reinterpret_cast<const void*>(context.Rsp), size);
    ::ResumeThread(handle);
    benchmark::DoNotOptimize(buffer);
  }
  _aligned_free(buffer);
  ::CloseHandle(handle);
}
BENCHMARK(BM_RawSuspendCopy64KiB);

}  // namespace
}  // namespace base
