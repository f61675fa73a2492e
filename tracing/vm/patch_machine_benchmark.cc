// Patch-machine operations per second with a typical program: each packet's event is merged
// into the state entry of its track (a register loaded from the event's track, a mapped
// destination step, a merge), over the 10 MB benchmark trace with 1,000 tracks. The yardstick
// is protobuf-lite doing the same: parse the packet, merge its event into a map of events by
// track. Items per second count packets applied.

#include "tracing/vm/patch_machine.h"

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "bench_trace.pb.h"
#include "benchmark/benchmark.h"

#include "tracing/filtering/test/bench_trace_packets.h"
#include "tracing/vm/test/patch_program_builder.h"

namespace lumetra {
namespace vm_test {
namespace {

const std::vector<std::string>& MachineBenchPackets() {
  static const std::vector<std::string>* packets =
      new std::vector<std::string>(bench_trace::MakePackets(10u << 20));
  return *packets;
}

void BM_PatchMachineKeyedMerge(benchmark::State& state) {
  const std::string program =
      ProgramOf({SelectOf(kSrc, {Step(11)},
                          {SelectOf(kSrc, {Step(3)}, {RegLoadOp(kSrc, 0)}),
                           SelectOf(kDst, {Step(1), KeyQualifier(3, 0)}, {MergeOp()}, true)})});
  uint64_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PatchMachine machine(Data(program), program.size(), 256u << 20);
    state.ResumeTiming();
    for (const std::string& packet : MachineBenchPackets()) {
      VmStatus status = machine.ApplyPatch(Data(packet), packet.size());
      if (!status.IsOk()) {
        state.SkipWithError("patch not applied");
        return;
      }
      ++applied;
    }
    state.PauseTiming();
    benchmark::DoNotOptimize(machine.MemoryUsageBytes());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(applied));
}
BENCHMARK(BM_PatchMachineKeyedMerge)->Unit(benchmark::kMillisecond);

void BM_ProtobufLiteKeyedMerge(benchmark::State& state) {
  uint64_t applied = 0;
  for (auto _ : state) {
    std::map<uint64_t, lumetra_bench::BenchEvent> tracks;
    for (const std::string& packet : MachineBenchPackets()) {
      lumetra_bench::BenchPacket parsed;
      parsed.ParseFromString(packet);
      tracks[parsed.event().track()].MergeFrom(parsed.event());
      ++applied;
    }
    benchmark::DoNotOptimize(tracks.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(applied));
}
BENCHMARK(BM_ProtobufLiteKeyedMerge)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vm_test
}  // namespace lumetra
