// Costs of the trace sites: a disabled site (the state-byte test) against an empty loop, and
// an enabled begin/end pair written through the whole track-event writing path (per-instance
// loop, incremental state, interned ids, packet header) into a producer's shared buffer,
// against the same two packets written by hand into the same kind of writer. In one run.

#include <stdint.h>

#include "benchmark/benchmark.h"

#include "tracing/base/time.h"
#include "tracing/client/tracing_muxer.h"
#include "tracing/client/track_event_data_source.h"
#include "tracing/core/shared_memory_arbiter.h"
#include "tracing/core/test/bench_shared_buffer.h"

namespace lumetra {
namespace {

// A producer's shared buffer and a muxer whose writers write into it; instance 0 of the
// track-event data source records "base".
class SharedBufferMuxer : public TracingMuxer {
 public:
  SharedBufferMuxer() : TracingMuxer(DefaultTracingPlatform::Get()) {
    InstallTracingMuxer(this);
    DataSourceTypeRecord* type = TrackEventDataSource::GetStaticState();
    DataSourceInstanceState& instance = type->static_state.instances[0];
    instance.muxer_id = 1;
    instance.instance_id = 1;
    type->static_state.valid_instances.fetch_or(1);
    TrackEventCategoryRegistry::Get().EnableCategoryForInstance(kCategoryBase, 0);
    instance.enabled.store(1);
  }

  std::unique_ptr<TraceWriterBase> CreateTraceWriter(DataSourceStaticState*, uint32_t,
                                                     DataSourceInstanceState*, uint32_t) override {
    return buffer_.arbiter.CreateTraceWriter(1, BufferExhaustedPolicy::kStall);
  }
  void ReleaseStaleThreadWriters() override {
    ReleaseStaleRecords(platform()->GetOrCreateThreadLocalObject(), generation());
  }
  SharedMemoryArbiterImpl& arbiter() { return buffer_.arbiter; }

 private:
  bench::BenchSharedBuffer buffer_;
};

SharedBufferMuxer* Muxer() {
  // Kept for the process (a benchmark).
  static SharedBufferMuxer* const muxer = new SharedBufferMuxer;
  return muxer;
}

void BM_DisabledSite(benchmark::State& state) {
  const size_t category = kCategoryDisabledByDefaultCpuProfiler;
  for (auto _ : state) {
    const uint8_t mask = TrackEventCategoryRegistry::Get().GetCategoryState(category).load(
        std::memory_order_relaxed);
    if (mask)
      TrackEventDataSource::TraceEvent(mask, category, "Disabled", kInstant);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledSite);

void BM_DisabledSite_EmptyLoop(benchmark::State& state) {
  for (auto _ : state)
    benchmark::ClobberMemory();
}
BENCHMARK(BM_DisabledSite_EmptyLoop);

void BM_EnabledBeginEndPair(benchmark::State& state) {
  Muxer();
  for (auto _ : state) {
    uint8_t mask = TrackEventCategoryRegistry::Get()
                       .GetCategoryState(kCategoryBase)
                       .load(std::memory_order_relaxed);
    if (mask)
      TrackEventDataSource::TraceEvent(mask, kCategoryBase, "MessageLoop::RunTask", kSliceBegin);
    mask = TrackEventCategoryRegistry::Get()
               .GetCategoryState(kCategoryBase)
               .load(std::memory_order_relaxed);
    if (mask)
      TrackEventDataSource::TraceEvent(mask, kCategoryBase, nullptr, kSliceEnd);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_EnabledBeginEndPair);

// The same two packets (delta timestamp, flags, type, category and name ids) written straight
// into a shared-buffer writer.
void BM_EnabledBeginEndPair_RawWriter(benchmark::State& state) {
  std::unique_ptr<TraceWriter> writer =
      Muxer()->arbiter().CreateTraceWriter(1, BufferExhaustedPolicy::kStall);
  uint64_t last = MonotonicNowNs();
  for (auto _ : state) {
    for (int type : {1, 2}) {
      const uint64_t now = MonotonicNowNs();
      PacketHandle packet = writer->BeginPacket();
      packet->AppendVarInt(8, now - last);
      last = now;
      packet->AppendVarInt(13, uint32_t{2});
      ProtoMessage* event = packet->BeginNestedMessage(11);
      event->AppendVarInt(9, static_cast<uint32_t>(type));
      if (type == 1) {
        event->AppendVarInt(3, uint32_t{1});
        event->AppendVarInt(10, uint32_t{1});
      }
      packet.Finish();
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_EnabledBeginEndPair_RawWriter);

}  // namespace
}  // namespace lumetra
