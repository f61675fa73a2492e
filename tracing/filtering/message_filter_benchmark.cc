// Filter throughput on a 10 MB trace, packet by packet as the service reads a session out:
// the trace filter (keeping timestamps, the event's name, track, flags and arguments' keys and
// values, dropping the payload, the category and the arguments' texts), the same with one
// redaction rule on event names, and as the yardstick protobuf-lite parsing each packet and
// writing it again. Bytes per second count input bytes.

#include "tracing/filtering/message_filter.h"

#include <stdint.h>

#include <string>
#include <vector>

#include "bench_trace.pb.h"
#include "benchmark/benchmark.h"

#include "tracing/filtering/test/bench_trace_packets.h"
#include "tracing/filtering/test/filter_bytecode_builder.h"

namespace lumetra {
namespace {

constexpr size_t kTraceBytes = 10u << 20;

const std::vector<std::string>& FilterBenchPackets() {
  static const std::vector<std::string>* packets =
      new std::vector<std::string>(bench_trace::MakePackets(kTraceBytes));
  return *packets;
}

std::string BenchBytecode() {
  filter_test::FilterBytecodeBuilder b;
  b.Nested(1, 1).EndMessage();                                          // 0: trace
  b.Simple(8).Simple(10).Nested(11, 2).EndMessage();                    // 1: packet
  b.Simple(1).String(2).Simple(3).Nested(5, 3).Simple(6).EndMessage();  // 2: event
  b.String(1).Simple(2).EndMessage();                                   // 3: argument
  return b.Build();
}

void RunTraceFilterBenchmark(benchmark::State& state, bool with_rule) {
  MessageFilter filter;
  const std::string bytecode = BenchBytecode();
  if (!filter.LoadBytecode(bytecode.data(), bytecode.size(), nullptr, 0) || !filter.SetRoot({1})) {
    state.SkipWithError("bytecode refused");
    return;
  }
  if (with_rule) {
    StringRuleSet::TypeMask mask;
    mask.Set(0);
    filter.mutable_config()->string_rules.AddRule(StringRuleSet::kRedactOnMatch,
                                                  "RunTask pid=(\\d+)", "", "", mask);
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& packet : FilterBenchPackets()) {
      FilteredOutput out = filter.FilterMessage(packet.data(), packet.size());
      benchmark::DoNotOptimize(out.data.get());
      bytes += packet.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_TraceFilter(benchmark::State& state) {
  RunTraceFilterBenchmark(state, false);
}
BENCHMARK(BM_TraceFilter)->Unit(benchmark::kMillisecond);

void BM_TraceFilterWithRedactionRule(benchmark::State& state) {
  RunTraceFilterBenchmark(state, true);
}
BENCHMARK(BM_TraceFilterWithRedactionRule)->Unit(benchmark::kMillisecond);

void BM_ProtobufLiteParseAndSerialize(benchmark::State& state) {
  uint64_t bytes = 0;
  std::string out;
  for (auto _ : state) {
    for (const std::string& packet : FilterBenchPackets()) {
      lumetra_bench::BenchPacket parsed;
      parsed.ParseFromString(packet);
      out.clear();
      parsed.SerializeToString(&out);
      benchmark::DoNotOptimize(out.data());
      bytes += packet.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ProtobufLiteParseAndSerialize)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumetra
