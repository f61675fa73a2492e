// File: tracing/filtering/test/bench_trace_packets.h
//
// The benchmarks' trace: about 10 MB of serialized `BenchPacket`s (protobuf-lite messages of
// tracing/filtering/testdata/bench_trace.proto), each a timestamped event on one of 1,000
// tracks with a name, a category, three arguments and a payload. Header-only; for benchmarks.

#ifndef TRACING_FILTERING_TEST_BENCH_TRACE_PACKETS_H_
#define TRACING_FILTERING_TEST_BENCH_TRACE_PACKETS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "bench_trace.pb.h"

namespace lumetra {
namespace bench_trace {

inline std::vector<std::string> MakePackets(size_t total_bytes) {
  std::vector<std::string> packets;
  size_t size = 0;
  for (uint64_t i = 0; size < total_bytes; ++i) {
    lumetra_bench::BenchPacket packet;
    packet.set_timestamp(1000000 + i * 137);
    packet.set_sequence_id(static_cast<uint32_t>(i % 8 + 1));
    lumetra_bench::BenchEvent* event = packet.mutable_event();
    event->set_timestamp(i);
    event->set_name("RunTask pid=" + std::to_string(1000 + i % 97));
    event->set_track(i % 1000);
    event->set_category("toplevel");
    for (int a = 0; a < 3; ++a) {
      lumetra_bench::BenchArg* arg = event->add_args();
      arg->set_key("arg" + std::to_string(a));
      arg->set_value(static_cast<int64_t>(i * 31 + a));
      arg->set_text("value text " + std::to_string(i));
    }
    event->set_flags(static_cast<uint32_t>(i & 7));
    packet.set_payload(std::string(48, static_cast<char>('a' + i % 26)));
    packets.push_back(packet.SerializeAsString());
    size += packets.back().size();
  }
  return packets;
}

}  // namespace bench_trace
}  // namespace lumetra

#endif  // TRACING_FILTERING_TEST_BENCH_TRACE_PACKETS_H_
