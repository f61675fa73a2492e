// Small-object churn (16-512 bytes, one and two threads), a realloc ladder, a fragmentation
// run and repeated allocation and free of one large block (16 KiB to 4 MiB) through three
// heaps side by side: the process's own (Slabwick, through malloc), the C runtime DLL's heap
// (the Wine heap here) and mimalloc. Prints the memory each heap holds committed after churn;
// tools/bench.sh runs the benchmarks in turns and prints their ratios (tools/bench_turns.py).

#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <iterator>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "mimalloc.h"

#include "allocator/slabwick_root.h"
#include "allocator/statistics.h"
#include "allocator/thread_cache.h"

namespace {

using slabwick::SlabwickRoot;
using slabwick::SlabwickRootOptions;
using slabwick::ThreadCache;

using AllocFunction = void* (*)(size_t);
using FreeFunction = void (*)(void*);
using ReallocFunction = void* (*)(void*, size_t);

struct Heap {
  const char* name;
  AllocFunction alloc;
  FreeFunction release;
  ReallocFunction realloc;
};

template <typename Function>
Function RuntimeFunction(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"msvcrt.dll"), name)));
}

// Two roots of the same options but the thread cache.
SlabwickRoot* CachedRoot() {
  static SlabwickRoot* root = [] {
    SlabwickRootOptions options;
    options.with_thread_cache = true;
    options.thread_cache_index = 2;
    return new SlabwickRoot(options);
  }();
  return root;
}
SlabwickRoot* UncachedRoot() {
  static SlabwickRoot* root = new SlabwickRoot(SlabwickRootOptions());
  return root;
}
// A root that holds nothing but the large-block benchmark's one block: the smallest heap a
// component of its own would have.
SlabwickRoot* LoneRoot() {
  static SlabwickRoot* root = new SlabwickRoot(SlabwickRootOptions());
  return root;
}

const Heap& HeapAt(int index) {
  static const Heap heaps[] = {
      {"slabwick", &malloc, &free, &realloc},
      {"wine", RuntimeFunction<AllocFunction>("malloc"), RuntimeFunction<FreeFunction>("free"),
       RuntimeFunction<ReallocFunction>("realloc")},
      {"mimalloc", &mi_malloc, &mi_free, &mi_realloc},
      {"root with thread cache", [](size_t size) { return CachedRoot()->Allocate(size); },
       [](void* block) { CachedRoot()->Free(block); },
       [](void* block, size_t size) { return CachedRoot()->Reallocate(block, size, false); }},
      {"root without thread cache", [](size_t size) { return UncachedRoot()->Allocate(size); },
       [](void* block) { UncachedRoot()->Free(block); },
       [](void* block, size_t size) { return UncachedRoot()->Reallocate(block, size, false); }},
      {"lone root", [](size_t size) { return LoneRoot()->Allocate(size); },
       [](void* block) { LoneRoot()->Free(block); },
       [](void* block, size_t size) { return LoneRoot()->Reallocate(block, size, false); }},
  };
  return heaps[index];
}

struct Random {
  uint32_t state;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

constexpr int kLive = 1024;
constexpr int kOpsPerIteration = 1000;

void BM_Churn(benchmark::State& state) {
  const Heap& heap = HeapAt(static_cast<int>(state.range(0)));
  Random random{2463534242u + static_cast<uint32_t>(state.thread_index()) * 7919u};
  std::vector<void*> live(kLive);
  for (auto& block : live)
    block = heap.alloc(16 + random.Next() % 497);
  for (auto _ : state) {
    for (int i = 0; i < kOpsPerIteration; ++i) {
      void*& slot = live[random.Next() % kLive];
      heap.release(slot);
      slot = heap.alloc(16 + random.Next() % 497);
      static_cast<char*>(slot)[0] = 1;
    }
  }
  for (void* block : live)
    heap.release(block);
  state.SetItemsProcessed(state.iterations() * kOpsPerIteration);
}
BENCHMARK(BM_Churn)->DenseRange(0, 4)->Threads(1)->Threads(2)->UseRealTime();

void BM_ReallocLadder(benchmark::State& state) {
  const Heap& heap = HeapAt(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    void* block = heap.alloc(16);
    for (size_t size = 16; size <= 256 * 1024; size += size / 4 + 16) {
      block = heap.realloc(block, size);
      static_cast<char*>(block)[size - 1] = 1;
    }
    heap.release(block);
  }
}
BENCHMARK(BM_ReallocLadder)->DenseRange(0, 2)->UseRealTime();

void BM_Fragmentation(benchmark::State& state) {
  const Heap& heap = HeapAt(static_cast<int>(state.range(0)));
  Random random{88675123u};
  std::vector<void*> blocks(20000);
  for (auto _ : state) {
    for (auto& block : blocks)
      block = heap.alloc(16 + random.Next() % 4081);
    for (size_t i = 0; i < blocks.size(); i += 2)
      heap.release(blocks[i]);
    for (size_t i = 0; i < blocks.size(); i += 2)
      blocks[i] = heap.alloc(64 + random.Next() % 8129);
    for (void* block : blocks)
      heap.release(block);
  }
}
BENCHMARK(BM_Fragmentation)->DenseRange(0, 2)->UseRealTime();

// One block of range(1) bytes allocated, touched at both ends and freed, again and again:
// what a growing table or buffer does each time it moves to a larger array.
void BM_LargePair(benchmark::State& state) {
  const Heap& heap = HeapAt(static_cast<int>(state.range(0)));
  const size_t size = static_cast<size_t>(state.range(1));
  const int64_t syscalls_before = LoneRoot()->syscall_count.load();
  for (auto _ : state) {
    char* block = static_cast<char*>(heap.alloc(size));
    block[0] = 1;
    block[size - 1] = 1;
    benchmark::DoNotOptimize(block);
    heap.release(block);
  }
  if (state.range(0) == 5) {
    state.counters["syscalls/pair"] =
        static_cast<double>(LoneRoot()->syscall_count.load() - syscalls_before) /
        static_cast<double>(state.iterations());
  }
}
constexpr int64_t kLargeSizes[] = {16 << 10, 32 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20};
BENCHMARK(BM_LargePair)
    ->ArgsProduct({{0, 1, 2, 5}, {std::begin(kLargeSizes), std::end(kLargeSizes)}})
    ->UseRealTime();

// Private committed bytes of the whole process.
uint64_t CommittedBytes() {
  uint64_t total = 0;
  MEMORY_BASIC_INFORMATION info;
  for (uintptr_t address = 0x10000;
       ::VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info));
       address = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE)
      total += info.RegionSize;
  }
  return total;
}

double NowSeconds() {
  LARGE_INTEGER counter, frequency;
  ::QueryPerformanceCounter(&counter);
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Committed memory a heap holds with 50,000 live 16-512-byte blocks after 1,000,000 churn
// operations (measured before the benchmarks warm any heap up). |seconds| receives the time the
// churn took: the Wine heap's takes several seconds, since with 50,000 live blocks each of its
// allocations walks a long free list.
uint64_t CommittedAfterChurn(const Heap& heap, double* seconds) {
  const double start = NowSeconds();
  const uint64_t before = CommittedBytes();
  Random random{12345u};
  std::vector<void*> live(50000);
  for (auto& block : live)
    block = heap.alloc(16 + random.Next() % 497);
  for (int i = 0; i < 1000000; ++i) {
    void*& slot = live[random.Next() % live.size()];
    heap.release(slot);
    slot = heap.alloc(16 + random.Next() % 497);
  }
  const uint64_t after = CommittedBytes();
  for (void* block : live)
    heap.release(block);
  *seconds = NowSeconds() - start;
  return after - before;
}

// Keeps the decommittable bytes of a root's statistics totals.
class TotalsReader final : public slabwick::PartitionStatsDumper {
 public:
  void PartitionDumpTotals(const char*, const slabwick::RootStatsRecord& totals) override {
    decommittable = static_cast<double>(totals.decommittable_bytes);
  }
  void PartitionsDumpBucketStats(const char*, const slabwick::BucketStatsRecord&) override {}

  double decommittable = 0;
};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  // Memory first, each heap in a fresh state but Slabwick's (the process has allocated
  // through it since start-up; its figure includes that).
  printf("measuring committed memory after churn...\n");
  double mimalloc_seconds, slabwick_seconds, wine_seconds;
  const uint64_t mimalloc_bytes = CommittedAfterChurn(HeapAt(2), &mimalloc_seconds);
  const uint64_t slabwick_bytes = CommittedAfterChurn(HeapAt(0), &slabwick_seconds);
  const uint64_t wine_bytes = CommittedAfterChurn(HeapAt(1), &wine_seconds);
  printf(
      "committed after churn: slabwick %.2f MiB, wine %.2f MiB, mimalloc %.2f MiB; "
      "slabwick/mimalloc %.2fx (goal <= 1.2x); churn took slabwick %.2f s, wine %.2f s, "
      "mimalloc %.2f s\n",
      slabwick_bytes / 1048576.0, wine_bytes / 1048576.0, mimalloc_bytes / 1048576.0,
      static_cast<double>(slabwick_bytes) / static_cast<double>(mimalloc_bytes), slabwick_seconds,
      wine_seconds, mimalloc_seconds);
  {
    // The thread-cache root after churn; then with every block of 257-512 bytes freed, so
    // that whole spans of those buckets empty (the cached slots purged back to their spans);
    // then after decommitting the ring's empty spans.
    SlabwickRoot* root = CachedRoot();
    Random random{777u};
    std::vector<std::pair<void*, size_t>> live(50000);
    for (auto& [block, size] : live) {
      size = 16 + random.Next() % 497;
      block = root->Allocate(size);
    }
    for (int i = 0; i < 1000000; ++i) {
      auto& [block, size] = live[random.Next() % live.size()];
      root->Free(block);
      size = 16 + random.Next() % 497;
      block = root->Allocate(size);
    }
    const int64_t churned = root->committed_bytes.load();
    for (auto& [block, size] : live) {
      if (size > 256) {
        root->Free(block);
        block = nullptr;
      }
    }
    ThreadCache::PurgeCallingThread();
    TotalsReader totals;
    slabwick::ReportStatistics(root, "thread-cache root", true, false, &totals);
    const int64_t freed = root->committed_bytes.load();
    root->lock().Acquire();
    root->DecommitAllRingSpans();
    root->lock().Release();
    const int64_t purged = root->committed_bytes.load();
    printf(
        "thread-cache root, committed after churn %.2f MiB; with the 257-512-byte blocks freed "
        "%.2f MiB (%.2f MiB of it in empty spans); after decommitting the ring %.2f MiB "
        "(%.2f MiB given back)\n",
        churned / 1048576.0, freed / 1048576.0, totals.decommittable / 1048576.0,
        purged / 1048576.0, (freed - purged) / 1048576.0);
    for (auto& [block, size] : live)
      root->Free(block);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
