// Parcels between two nodes of one process (a broker and a non-broker on the in-memory
// loopback driver, joined by one portal pair), side by side with a plain message-mode named
// pipe whose echo runs on a thread of this process: round trips of one parcel, and a window of
// parcels in flight for throughput.

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"

#include "ipc/driver/bench_echo.h"
#include "ipc/node/loopback_driver.h"

namespace pexa {
namespace {

constexpr DWORD kInProcessPipeBuffer = 64 * 1024;

// Two nodes and the portal pair between them, built once and kept: the benchmark echoes at
// the far portal itself.
const bench::ParcelEcho& SharedInProcessNodes() {
  static const bench::ParcelEcho* nodes = [] {
    auto* echo = new bench::ParcelEcho;
    const PexaAPI& api = echo->api;
    uint64_t broker = 0, client = 0;
    DriverHandle a = 0, b = 0;
    echo->ok =
        api.CreateNode(&LoopbackDriver(), 1, nullptr, &broker) == kResultOk &&
        api.CreateNode(&LoopbackDriver(), 0, nullptr, &client) == kResultOk &&
        LoopbackDriver().CreateTransports(0, 0, 0, nullptr, &a, &b) == kResultOk &&
        api.ConnectNode(broker, a, 1, 0, nullptr, &echo->portal) == kResultOk &&
        api.ConnectNode(client, b, 1, Node::kToBroker, nullptr, &echo->far_portal) == kResultOk;
    return echo;
  }();
  return *nodes;
}

void BM_PexaParcelRoundTripInOneProcess(benchmark::State& state) {
  bench::RunParcelRoundTrips(state, SharedInProcessNodes());
}
BENCHMARK(BM_PexaParcelRoundTripInOneProcess)->Arg(1024);

void BM_PexaParcelThroughputInOneProcess(benchmark::State& state) {
  bench::RunParcelThroughput(state, SharedInProcessNodes());
}
BENCHMARK(BM_PexaParcelThroughputInOneProcess)->Arg(1024);

// A synchronous named pipe whose client end echoes every message on a thread of this process:
// a write finishes when it starts.
class InProcessPipe : public bench::PipeEcho {
 public:
  InProcessPipe() {
    const std::string name =
        "\\\\.\\pipe\\pexa-in-process-bench-" + std::to_string(::GetCurrentProcessId());
    pipe_ = ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                               kInProcessPipeBuffer, kInProcessPipeBuffer, 0, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE)
      return;
    std::thread([name] {
      HANDLE client = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
      if (client != INVALID_HANDLE_VALUE)
        bench::EchoPipeMessages(client, kInProcessPipeBuffer);
    }).detach();
    if (!::ConnectNamedPipe(pipe_, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
      ::CloseHandle(pipe_);
      pipe_ = INVALID_HANDLE_VALUE;
    }
  }

  bool StartWrite(const std::vector<char>& data, int) override {
    DWORD written = 0;
    return ::WriteFile(pipe_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  }
  bool FinishWrite(int) override { return true; }
  bool Read(std::vector<char>& in) override {
    DWORD read = 0;
    return ::ReadFile(pipe_, in.data(), static_cast<DWORD>(in.size()), &read, nullptr) &&
           read == in.size();
  }
};

InProcessPipe& SharedInProcessPipe() {
  static InProcessPipe* pipe = new InProcessPipe;
  return *pipe;
}

void BM_NamedPipeRoundTripInOneProcess(benchmark::State& state) {
  bench::RunPipeRoundTrips(state, SharedInProcessPipe());
}
BENCHMARK(BM_NamedPipeRoundTripInOneProcess)->Arg(1024);

void BM_NamedPipeThroughputInOneProcess(benchmark::State& state) {
  bench::RunPipeThroughput(state, SharedInProcessPipe());
}
BENCHMARK(BM_NamedPipeThroughputInOneProcess)->Arg(1024);

}  // namespace
}  // namespace pexa
