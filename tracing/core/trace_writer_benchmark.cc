// Cost of one enabled event written into shared memory: a trace writer begins a packet, writes
// a timestamp, a track uuid, a name and one nested annotation, and finishes it; chunks go back
// to the buffer as soon as they are committed. One thread, and four threads each with its own
// writer on one arbiter.

#include "benchmark/benchmark.h"

#include "tracing/core/shared_memory_arbiter.h"
#include "tracing/core/test/bench_shared_buffer.h"

namespace lumetra {
namespace {

bench::BenchSharedBuffer* g_fixture = nullptr;

void BM_EnabledEventIntoSharedMemory(benchmark::State& state) {
  // Made before the threads start iterating together; kept for the process (a benchmark).
  if (state.thread_index() == 0)
    g_fixture = new bench::BenchSharedBuffer();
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
