// Costs of the trace sites: a disabled site (the state-byte test) against an empty loop, and
// an enabled begin/end pair written through the whole track-event writing path (per-instance
// loop, incremental state, interned ids, packet header) into a producer's shared buffer,
// against the same two packets written by hand into the same kind of writer. In one run.

#include <stdint.h>

#include "benchmark/benchmark.h"

#include "tracing/base/paged_memory.h"
#include "tracing/base/time.h"
#include "tracing/client/tracing_muxer.h"
#include "tracing/client/track_event_data_source.h"
#include "tracing/core/shared_memory_arbiter.h"

namespace lumetra {
namespace {

// Runs posted work at once on the posting thread.
class TrackEventInlineRunner : public TracingTaskRunner {
 public:
  void PostTask(std::function<void()> task) override { task(); }
  void PostDelayedTask(std::function<void()> task, uint32_t) override { task(); }
  void AddHandleWatch(void*, std::function<void()>) override {}
  void RemoveHandleWatch(void*) override {}
  bool RunsTasksOnCurrentThread() const override { return true; }
};

// Plays a service that reads every committed chunk at once.
class TrackEventFreeingEndpoint : public ProducerEndpoint {
 public:
  void RegisterTraceWriter(uint32_t, uint32_t) override {}
  void UnregisterTraceWriter(uint32_t) override {}
  void CommitData(const CommitDataRequest& request, std::function<void()> callback) override {
    for (const ChunkToMove& move : request.chunks_to_move()) {
      SharedMemoryABI::Chunk chunk = abi->AcquireChunkForReading(move.page(), move.chunk());
      if (chunk.is_valid())
        abi->ReleaseChunkAsFree(std::move(chunk));
    }
    if (callback)
      callback();
  }
  SharedMemoryABI* abi = nullptr;
};

// A producer's shared buffer and a muxer whose writers write into it; instance 0 of the
// track-event data source records "base".
class SharedBufferMuxer : public TracingMuxer {
 public:
  static constexpr size_t kSize = 1024 * 1024;

  SharedBufferMuxer()
      : TracingMuxer(DefaultTracingPlatform::Get()),
        memory_(PagedMemory::Allocate(kSize, 0)),
        arbiter_(memory_.Get(), kSize, SharedMemoryABI::ShmemMode::kDefault, 4096, &endpoint_,
                 &runner_) {
    endpoint_.abi = arbiter_.shmem_abi_for_testing();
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
    return arbiter_.CreateTraceWriter(1, BufferExhaustedPolicy::kStall);
  }
  void ReleaseStaleThreadWriters() override {
    ReleaseStaleRecords(platform()->GetOrCreateThreadLocalObject(), generation());
  }
  SharedMemoryArbiterImpl& arbiter() { return arbiter_; }

 private:
  TrackEventInlineRunner runner_;
  TrackEventFreeingEndpoint endpoint_;
  PagedMemory memory_;
  SharedMemoryArbiterImpl arbiter_;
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
