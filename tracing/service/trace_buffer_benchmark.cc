// Read-out of a full 32 MB trace buffer, version 1 against version 2 on the same input: chunks
// of 4 KB, each holding 16 packets of 250 bytes from one of 8 writers, copied until the ring is
// full, then one read pass drains it (bytes per second counts the packet bytes read). And the
// tracing base's FlatHashMap against absl::flat_hash_map on the same 32-bit keys (the
// writer-statistics key): inserts, then hits.

#include <stdint.h>

#include <random>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "benchmark/benchmark.h"

#include "tracing/base/flat_hash_map.h"
#include "tracing/service/trace_buffer_v1.h"
#include "tracing/service/trace_buffer_v2.h"

namespace lumetra {
namespace {

constexpr size_t kBufferSize = 32u << 20;

std::vector<uint8_t> ChunkPayload() {
  std::vector<uint8_t> payload;
  for (int i = 0; i < 16; ++i) {
    payload.push_back(0xFA);  // 250 as a varint
    payload.push_back(0x01);
    payload.insert(payload.end(), 250, static_cast<uint8_t>('a' + i));
  }
  return payload;
}

template <typename Buffer>
void ReadOutFullBuffer(benchmark::State& state) {
  const std::vector<uint8_t> payload = ChunkPayload();
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto buffer = Buffer::Create(kBufferSize, TraceBuffer::kOverwrite);
    const size_t chunks = kBufferSize / (payload.size() + 16 + 15);
    for (uint32_t i = 0; i < chunks; ++i) {
      buffer->CopyChunk(1, {}, static_cast<uint16_t>(i % 8), i / 8, 16, 0, true, payload.data(),
                        payload.size());
    }
    state.ResumeTiming();
    buffer->StartRead();
    SequenceProperties properties;
    bool dropped;
    for (;;) {
      TracePacket next;
      if (!buffer->ReadNextPacket(&next, &properties, &dropped))
        break;
      bytes += next.size();
      benchmark::DoNotOptimize(next.slices().data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_TraceBufferV1ReadOut(benchmark::State& state) {
  ReadOutFullBuffer<TraceBufferV1>(state);
}
BENCHMARK(BM_TraceBufferV1ReadOut)->Unit(benchmark::kMillisecond);

void BM_TraceBufferV2ReadOut(benchmark::State& state) {
  ReadOutFullBuffer<TraceBufferV2>(state);
}
BENCHMARK(BM_TraceBufferV2ReadOut)->Unit(benchmark::kMillisecond);

std::vector<uint32_t> Keys(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint32_t> keys(n);
  for (uint32_t& key : keys)
    key = rng();
  return keys;
}

void BM_FlatHashMapInsertFind(benchmark::State& state) {
  const std::vector<uint32_t> keys = Keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    FlatHashMap<uint32_t, uint64_t> map;
    for (uint32_t key : keys)
      map.Insert(key, key);
    uint64_t sum = 0;
    for (uint32_t key : keys)
      sum += *map.Find(key);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_FlatHashMapInsertFind)->Arg(1000)->Arg(100000);

void BM_AbslFlatHashMapInsertFind(benchmark::State& state) {
  const std::vector<uint32_t> keys = Keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    absl::flat_hash_map<uint32_t, uint64_t> map;
    for (uint32_t key : keys)
      map.emplace(key, key);
    uint64_t sum = 0;
    for (uint32_t key : keys)
      sum += map.find(key)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_AbslFlatHashMapInsertFind)->Arg(1000)->Arg(100000);

}  // namespace
}  // namespace lumetra
