// Costs of the trace-site path: a disabled site (one state-byte test) and writing a 10-field
// message with the tracing library's writer, against protobuf-lite serializing the same
// message (SerializeToArray of a filled message) in the same run.

#include "tracing/encoding/proto_message.h"

#include <stdint.h>

#include "bench_message.pb.h"
#include "benchmark/benchmark.h"

#include "tracing/client/track_event_category_registry.h"
#include "tracing/encoding/scattered_heap_buffer.h"

namespace lumetra {
namespace {

void BM_DisabledTraceSite(benchmark::State& state) {
  int emitted = 0;
  for (auto _ : state) {
    if (IsCategoryEnabled(kCategoryBase))
      ++emitted;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(emitted);
}
BENCHMARK(BM_DisabledTraceSite);

// Writes into one fixed range, as a trace writer writes into a chunk.
class OneRange : public StreamWriterDelegate {
 public:
  ContiguousMemoryRange GetNewBuffer() override { return {buffer, buffer + sizeof(buffer)}; }
  uint8_t buffer[512];
};

void BM_WriteTenFieldMessage_Lumetra(benchmark::State& state) {
  OneRange range;
  ChunkedStreamWriter writer(&range);
  ProtoMessageArena arena;
  ProtoMessage message;
  for (auto _ : state) {
    writer.Reset(range.GetNewBuffer());
    message.Reset(&writer, &arena);
    message.AppendVarInt(1, uint64_t{1234567890123});
    message.AppendVarInt(2, uint32_t{1});
    message.AppendVarInt(3, int64_t{-42});
    message.AppendString(4, "MessageLoop::RunTask");
    message.AppendFixed64(5, uint64_t{99});
    message.AppendFixed64(6, 3.5);
    message.AppendTinyVarInt(7, 1);
    message.AppendVarInt(8, uint32_t{2});
    ProtoMessage* inner = message.BeginNestedMessage(9);
    inner->AppendVarInt(1, uint64_t{77});
    inner->AppendString(2, "inner");
    message.AppendString(10, "toplevel");
    benchmark::DoNotOptimize(message.Finalize());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WriteTenFieldMessage_Lumetra);

void BM_WriteTenFieldMessage_ProtobufLite(benchmark::State& state) {
  lumetra_bench::TenFields message;
  message.set_timestamp(1234567890123);
  message.set_type(1);
  message.set_track_uuid(-42);
  message.set_name("MessageLoop::RunTask");
  message.set_counter(99);
  message.set_value(3.5);
  message.set_flag(true);
  message.set_sequence_flags(2);
  message.mutable_inner()->set_id(77);
  message.mutable_inner()->set_name("inner");
  message.set_category("toplevel");
  uint8_t buffer[512];
  for (auto _ : state) {
    benchmark::DoNotOptimize(message.SerializeToArray(buffer, sizeof(buffer)));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WriteTenFieldMessage_ProtobufLite);

}  // namespace
}  // namespace lumetra
