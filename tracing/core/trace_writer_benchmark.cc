// Cost of one enabled event written into shared memory: a trace writer begins a packet, writes
// a timestamp, a track uuid, a name and one nested annotation, and finishes it; chunks go back
// to the buffer as soon as they are committed. One thread, and four threads each with its own
// writer on one arbiter.

#include "benchmark/benchmark.h"

#include "tracing/base/paged_memory.h"
#include "tracing/core/shared_memory_arbiter.h"

namespace lumetra {
namespace {

// Runs posted work at once on the posting thread.
class InlineRunner : public TracingTaskRunner {
 public:
  void PostTask(std::function<void()> task) override { task(); }
  void PostDelayedTask(std::function<void()> task, uint32_t) override { task(); }
  void AddHandleWatch(void*, std::function<void()>) override {}
  void RemoveHandleWatch(void*) override {}
  bool RunsTasksOnCurrentThread() const override { return true; }
};

// Plays a service that reads every committed chunk at once.
class FreeingEndpoint : public ProducerEndpoint {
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

struct Fixture {
  Fixture()
      : memory(PagedMemory::Allocate(kSize, 0)),
        arbiter(memory.Get(), kSize, SharedMemoryABI::ShmemMode::kDefault, 4096, &endpoint,
                &runner) {
    endpoint.abi = arbiter.shmem_abi_for_testing();
  }
  static constexpr size_t kSize = 1024 * 1024;
  InlineRunner runner;
  FreeingEndpoint endpoint;
  PagedMemory memory;
  SharedMemoryArbiterImpl arbiter;
};

Fixture* g_fixture = nullptr;

void BM_EnabledEventIntoSharedMemory(benchmark::State& state) {
  // Made before the threads start iterating together; kept for the process (a benchmark).
  if (state.thread_index() == 0)
    g_fixture = new Fixture();
  std::unique_ptr<TraceWriter> writer;
  uint64_t timestamp = 1000;
  for (auto _ : state) {
    if (!writer)
      writer = g_fixture->arbiter.CreateTraceWriter(1, BufferExhaustedPolicy::kStall);
    PacketHandle packet = writer->BeginPacket();
    packet->AppendVarInt(8, timestamp++);
    packet->AppendVarInt(11, uint64_t{42});
    ProtoMessage* event = packet->BeginNestedMessage(11);
    event->AppendVarInt(9, uint32_t{1});
    event->AppendString(23, "MessageLoop::RunTask");
    ProtoMessage* annotation = event->BeginNestedMessage(4);
    annotation->AppendString(10, "src_file");
    annotation->AppendString(6, "base/task/sequence_manager.cc");
    packet.Finish();
  }
  writer.reset();
}
BENCHMARK(BM_EnabledEventIntoSharedMemory)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace lumetra
