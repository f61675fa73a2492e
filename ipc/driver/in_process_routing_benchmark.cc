// Parcels between two nodes of one process (a broker and a non-broker on the in-memory
// loopback driver, joined by one portal pair), side by side with a plain message-mode named
// pipe whose echo runs on a thread of this process: round trips of one parcel, and a window of
// parcels in flight for throughput.

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"

#include "ipc/node/api.h"
#include "ipc/node/loopback_driver.h"

namespace pexa {
namespace {

constexpr int kInProcessWindow = 16;
constexpr DWORD kInProcessPipeBuffer = 64 * 1024;

// Two nodes and the portal pair between them; built once and kept.
struct InProcessNodes {
  PexaAPI api = {sizeof(PexaAPI)};
  uint64_t near_portal = 0, far_portal = 0;
  bool ok = false;
  InProcessNodes() {
    PexaGetAPI(&api);
    uint64_t broker = 0, client = 0;
    DriverHandle a = 0, b = 0;
    ok = api.CreateNode(&LoopbackDriver(), 1, nullptr, &broker) == kResultOk &&
         api.CreateNode(&LoopbackDriver(), 0, nullptr, &client) == kResultOk &&
         LoopbackDriver().CreateTransports(0, 0, 0, nullptr, &a, &b) == kResultOk &&
         api.ConnectNode(broker, a, 1, 0, nullptr, &near_portal) == kResultOk &&
         api.ConnectNode(client, b, 1, Node::kToBroker, nullptr, &far_portal) == kResultOk;
  }
};

InProcessNodes* SharedInProcessNodes() {
  static InProcessNodes* nodes = new InProcessNodes;
  return nodes;
}

// The loopback driver delivers on the sender's thread: the parcel is there once Put returns.
bool TakeInProcessParcel(const PexaAPI& api, uint64_t portal, std::vector<uint8_t>* data) {
  size_t num_bytes = data->size(), num_handles = 0;
  return api.Get(portal, 0, nullptr, data->data(), &num_bytes, nullptr, &num_handles, nullptr) ==
         kResultOk;
}

void BM_PexaParcelRoundTripInOneProcess(benchmark::State& state) {
  InProcessNodes* nodes = SharedInProcessNodes();
  if (!nodes->ok) {
    state.SkipWithError("the nodes did not connect");
    return;
  }
  const PexaAPI& api = nodes->api;
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<uint8_t> in(out.size());
  for (auto _ : state) {
    api.Put(nodes->near_portal, out.data(), out.size(), nullptr, 0, 0, nullptr);
    if (!TakeInProcessParcel(api, nodes->far_portal, &in)) {
      state.SkipWithError("the parcel did not arrive");
      return;
    }
    api.Put(nodes->far_portal, in.data(), in.size(), nullptr, 0, 0, nullptr);
    if (!TakeInProcessParcel(api, nodes->near_portal, &in)) {
      state.SkipWithError("the echo did not come back");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_PexaParcelRoundTripInOneProcess)->Arg(1024);

void BM_PexaParcelThroughputInOneProcess(benchmark::State& state) {
  InProcessNodes* nodes = SharedInProcessNodes();
  if (!nodes->ok) {
    state.SkipWithError("the nodes did not connect");
    return;
  }
  const PexaAPI& api = nodes->api;
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<uint8_t> in(out.size());
  for (auto _ : state) {
    for (int i = 0; i < kInProcessWindow; ++i)
      api.Put(nodes->near_portal, out.data(), out.size(), nullptr, 0, 0, nullptr);
    for (int i = 0; i < kInProcessWindow; ++i) {
      if (!TakeInProcessParcel(api, nodes->far_portal, &in)) {
        state.SkipWithError("a parcel did not arrive");
        return;
      }
      api.Put(nodes->far_portal, in.data(), in.size(), nullptr, 0, 0, nullptr);
    }
    for (int i = 0; i < kInProcessWindow; ++i) {
      if (!TakeInProcessParcel(api, nodes->near_portal, &in)) {
        state.SkipWithError("an echo did not come back");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kInProcessWindow);
  state.SetBytesProcessed(state.iterations() * kInProcessWindow * 2 * state.range(0));
}
BENCHMARK(BM_PexaParcelThroughputInOneProcess)->Arg(1024);

// A named pipe whose client end echoes every message on a thread of this process.
struct InProcessPipe {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  InProcessPipe() {
    const std::string name =
        "\\\\.\\pipe\\pexa-in-process-bench-" + std::to_string(::GetCurrentProcessId());
    pipe = ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                              kInProcessPipeBuffer, kInProcessPipeBuffer, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
      return;
    std::thread([name] {
      HANDLE client = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
      if (client == INVALID_HANDLE_VALUE)
        return;
      DWORD mode = PIPE_READMODE_MESSAGE;
      ::SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
      std::vector<char> buffer(kInProcessPipeBuffer);
      DWORD read = 0, written = 0;
      while (::ReadFile(client, buffer.data(), kInProcessPipeBuffer, &read, nullptr) &&
             ::WriteFile(client, buffer.data(), read, &written, nullptr)) {
      }
    }).detach();
    if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
      ::CloseHandle(pipe);
      pipe = INVALID_HANDLE_VALUE;
    }
  }
};

InProcessPipe* SharedInProcessPipe() {
  static InProcessPipe* pipe = new InProcessPipe;
  return pipe;
}

void BM_NamedPipeRoundTripInOneProcess(benchmark::State& state) {
  InProcessPipe* peer = SharedInProcessPipe();
  if (peer->pipe == INVALID_HANDLE_VALUE) {
    state.SkipWithError("the echo thread did not connect");
    return;
  }
  std::vector<char> out(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<char> in(out.size());
  for (auto _ : state) {
    DWORD written = 0, read = 0;
    if (!::WriteFile(peer->pipe, out.data(), static_cast<DWORD>(out.size()), &written, nullptr) ||
        !::ReadFile(peer->pipe, in.data(), static_cast<DWORD>(in.size()), &read, nullptr) ||
        read != out.size()) {
      state.SkipWithError("the echo did not come back");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_NamedPipeRoundTripInOneProcess)->Arg(1024);

void BM_NamedPipeThroughputInOneProcess(benchmark::State& state) {
  InProcessPipe* peer = SharedInProcessPipe();
  if (peer->pipe == INVALID_HANDLE_VALUE) {
    state.SkipWithError("the echo thread did not connect");
    return;
  }
  std::vector<char> out(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<char> in(out.size());
  for (auto _ : state) {
    DWORD written = 0, read = 0;
    for (int i = 0; i < kInProcessWindow; ++i) {
      if (!::WriteFile(peer->pipe, out.data(), static_cast<DWORD>(out.size()), &written, nullptr)) {
        state.SkipWithError("the pipe refused a write");
        return;
      }
    }
    for (int i = 0; i < kInProcessWindow; ++i) {
      if (!::ReadFile(peer->pipe, in.data(), static_cast<DWORD>(in.size()), &read, nullptr) ||
          read != out.size()) {
        state.SkipWithError("the echo did not come back");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kInProcessWindow);
  state.SetBytesProcessed(state.iterations() * kInProcessWindow * 2 * state.range(0));
}
BENCHMARK(BM_NamedPipeThroughputInOneProcess)->Arg(1024);

}  // namespace
}  // namespace pexa
