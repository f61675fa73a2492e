// Round trip of one parcel between two processes: a broker node here and a non-broker node in
// a child process (this executable started again) that echoes every parcel, over the
// shared-memory driver; side by side with the same round trip over a plain message-mode named
// pipe to a child that echoes every message. Both children are started once and stay until
// this process ends. Sizes run from 64 bytes to 1 MiB (four times the driver's ring: those
// travel in pieces); the pipe's writes are overlapped, so a window of 1 MiB messages in flight
// does not wait on the echoes behind it.

#include "ipc/driver/shared_memory_driver.h"

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"

#include "ipc/node/api.h"

namespace pexa {
namespace {

constexpr char kBenchTransportVariable[] = "PEXA_BENCH_CHILD_TRANSPORT";
constexpr char kBenchPipeVariable[] = "PEXA_BENCH_CHILD_PIPE";
constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr DWORD kLargestMessage = 1 << 20;

PexaAPI BenchApi() {
  PexaAPI api = {sizeof(PexaAPI)};
  PexaGetAPI(&api);
  return api;
}

// Polls for the next parcel (the node library has no wait of its own yet); false when none
// will come.
bool NextBenchParcel(const PexaAPI& api, uint64_t portal, std::vector<uint8_t>* data) {
  while (true) {
    size_t num_bytes = data->size(), num_handles = 0;
    Result r =
        api.Get(portal, 0, nullptr, data->data(), &num_bytes, nullptr, &num_handles, nullptr);
    if (r == kResultResourceExhausted) {
      data->resize(num_bytes);
      continue;
    }
    if (r == kResultOk) {
      data->resize(num_bytes);
      return true;
    }
    if (r != kResultUnavailable)
      return false;
    ::SwitchToThread();
  }
}

void RunPexaEchoChild(const std::string& descriptor) {
  const PexaAPI api = BenchApi();
  uint64_t node = 0, portal = 0;
  const DriverHandle transport =
      ImportSharedMemoryTransport(std::wstring(descriptor.begin(), descriptor.end()));
  if (transport == 0 || api.CreateNode(&SharedMemoryDriver(), 0, nullptr, &node) != kResultOk ||
      api.ConnectNode(node, transport, 1, Node::kToBroker, nullptr, &portal) != kResultOk) {
    ::ExitProcess(2);
  }
  std::vector<uint8_t> data(kPipeBuffer);
  while (NextBenchParcel(api, portal, &data)) {
    api.Put(portal, data.data(), data.size(), nullptr, 0, 0, nullptr);
    data.resize(kPipeBuffer);
  }
  ::ExitProcess(0);
}

void RunPipeEchoChild(const std::string& name) {
  HANDLE pipe = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE)
    ::ExitProcess(2);
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  std::vector<char> buffer(kLargestMessage);
  DWORD read = 0, written = 0;
  while (::ReadFile(pipe, buffer.data(), kLargestMessage, &read, nullptr) &&
         ::WriteFile(pipe, buffer.data(), read, &written, nullptr)) {
  }
  ::ExitProcess(0);
}

// Started again as an echo child, this executable never reaches the benchmarks.
[[maybe_unused]] const bool kRanAsChild = [] {
  if (const char* d = std::getenv(kBenchTransportVariable); d && *d)
    RunPexaEchoChild(d);
  if (const char* p = std::getenv(kBenchPipeVariable); p && *p)
    RunPipeEchoChild(p);
  return false;
}();

bool StartBenchChild(const char* variable, const std::string& value, bool inherit,
                     PROCESS_INFORMATION* process) {
  wchar_t exe[MAX_PATH];
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(exe) + L"\"";
  ::SetEnvironmentVariableA(variable, value.c_str());
  STARTUPINFOW startup = {sizeof(startup)};
  const bool ok = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, inherit,
                                   CREATE_NO_WINDOW, nullptr, nullptr, &startup, process);
  ::SetEnvironmentVariableA(variable, nullptr);
  if (ok)
    ::CloseHandle(process->hThread);
  return ok;
}

struct PexaPeer {
  PexaAPI api = BenchApi();
  uint64_t portal = 0;
  bool ok = false;
  PexaPeer() {
    uint64_t broker = 0;
    DriverHandle mine = 0, theirs = 0;
    std::wstring descriptor;
    std::vector<HANDLE> inherit;
    PROCESS_INFORMATION child = {};
    if (api.CreateNode(&SharedMemoryDriver(), 1, nullptr, &broker) != kResultOk ||
        SharedMemoryDriver().CreateTransports(0, 0, 0, nullptr, &mine, &theirs) != kResultOk ||
        !ExportSharedMemoryTransport(theirs, &descriptor, &inherit)) {
      return;
    }
    const bool started = StartBenchChild(
        kBenchTransportVariable, std::string(descriptor.begin(), descriptor.end()), true, &child);
    CloseExportedHandles(&inherit);
    ok = started && SetSharedMemoryTransportPeer(mine, child.dwProcessId) &&
         api.ConnectNode(broker, mine, 1, 0, nullptr, &portal) == kResultOk;
    // One echo before any timing: the child's start and the handshake are not measured.
    std::vector<uint8_t> warm(1, 0);
    ok = ok && api.Put(portal, warm.data(), warm.size(), nullptr, 0, 0, nullptr) == kResultOk &&
         NextBenchParcel(api, portal, &warm);
  }
};

struct PipePeer {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  PipePeer() {
    const std::string name = "\\\\.\\pipe\\pexa-bench-" + std::to_string(::GetCurrentProcessId());
    pipe = ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, kPipeBuffer,
                              kPipeBuffer, 0, nullptr);
    PROCESS_INFORMATION child = {};
    if (pipe == INVALID_HANDLE_VALUE || !StartBenchChild(kBenchPipeVariable, name, false, &child))
      return;
    OVERLAPPED connect = {};
    connect.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD unused = 0;
    const bool connected = ::ConnectNamedPipe(pipe, &connect) ||
                           ::GetLastError() == ERROR_PIPE_CONNECTED ||
                           (::GetLastError() == ERROR_IO_PENDING &&
                            ::GetOverlappedResult(pipe, &connect, &unused, TRUE));
    ::CloseHandle(connect.hEvent);
    if (!connected) {
      ::CloseHandle(pipe);
      pipe = INVALID_HANDLE_VALUE;
    }
    for (HANDLE& event : events)
      event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }

  // Starts writing one message with the overlapped slot `slot`; false on failure.
  bool StartWrite(const std::vector<char>& data, int slot) {
    writes[slot] = {};
    writes[slot].hEvent = events[slot];
    return ::WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), nullptr,
                       &writes[slot]) ||
           ::GetLastError() == ERROR_IO_PENDING;
  }
  bool FinishWrite(int slot) {
    DWORD written = 0;
    return ::GetOverlappedResult(pipe, &writes[slot], &written, TRUE) != 0;
  }
  // Reads one whole message of `in.size()` bytes.
  bool Read(std::vector<char>& in) {
    OVERLAPPED read = {};
    read.hEvent = events[kSlots - 1];
    DWORD count = 0;
    if (!::ReadFile(pipe, in.data(), static_cast<DWORD>(in.size()), nullptr, &read) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    return ::GetOverlappedResult(pipe, &read, &count, TRUE) && count == in.size();
  }

  static constexpr int kSlots = 17;
  HANDLE events[kSlots] = {};
  OVERLAPPED writes[kSlots] = {};
};

// Each echo child is started once, by the first benchmark that needs it.
PexaPeer* SharedPexaPeer() {
  static PexaPeer* peer = new PexaPeer;
  return peer;
}

PipePeer* SharedPipePeer() {
  static PipePeer* peer = new PipePeer;
  return peer;
}

void BM_PexaParcelRoundTripBetweenProcesses(benchmark::State& state) {
  PexaPeer* peer = SharedPexaPeer();
  if (!peer->ok) {
    state.SkipWithError("the echo child did not connect");
    return;
  }
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<uint8_t> in(out.size());
  for (auto _ : state) {
    peer->api.Put(peer->portal, out.data(), out.size(), nullptr, 0, 0, nullptr);
    in.resize(out.size());
    if (!NextBenchParcel(peer->api, peer->portal, &in) || in.size() != out.size()) {
      state.SkipWithError("the echo did not come back");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_PexaParcelRoundTripBetweenProcesses)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(16 * 1024)
    ->Arg(kLargestMessage);

void BM_NamedPipeRoundTripBetweenProcesses(benchmark::State& state) {
  PipePeer* peer = SharedPipePeer();
  if (peer->pipe == INVALID_HANDLE_VALUE) {
    state.SkipWithError("the echo child did not connect");
    return;
  }
  std::vector<char> out(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<char> in(out.size());
  for (auto _ : state) {
    if (!peer->StartWrite(out, 0) || !peer->Read(in) || !peer->FinishWrite(0)) {
      state.SkipWithError("the echo did not come back");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_NamedPipeRoundTripBetweenProcesses)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(16 * 1024)
    ->Arg(kLargestMessage);

// Throughput: a window of parcels (messages) in flight, then all their echoes.
constexpr int kThroughputWindow = 16;

void BM_PexaParcelThroughputBetweenProcesses(benchmark::State& state) {
  PexaPeer* peer = SharedPexaPeer();
  if (!peer->ok) {
    state.SkipWithError("the echo child did not connect");
    return;
  }
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<uint8_t> in(out.size());
  for (auto _ : state) {
    for (int i = 0; i < kThroughputWindow; ++i)
      peer->api.Put(peer->portal, out.data(), out.size(), nullptr, 0, 0, nullptr);
    for (int i = 0; i < kThroughputWindow; ++i) {
      in.resize(out.size());
      if (!NextBenchParcel(peer->api, peer->portal, &in) || in.size() != out.size()) {
        state.SkipWithError("the echo did not come back");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kThroughputWindow);
  state.SetBytesProcessed(state.iterations() * kThroughputWindow * 2 * state.range(0));
}
BENCHMARK(BM_PexaParcelThroughputBetweenProcesses)->Arg(1024)->Arg(kLargestMessage);

void BM_NamedPipeThroughputBetweenProcesses(benchmark::State& state) {
  PipePeer* peer = SharedPipePeer();
  if (peer->pipe == INVALID_HANDLE_VALUE) {
    state.SkipWithError("the echo child did not connect");
    return;
  }
  std::vector<char> out(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<char> in(out.size());
  for (auto _ : state) {
    for (int i = 0; i < kThroughputWindow; ++i) {
      if (!peer->StartWrite(out, i)) {
        state.SkipWithError("the pipe refused a write");
        return;
      }
    }
    for (int i = 0; i < kThroughputWindow; ++i) {
      if (!peer->Read(in)) {
        state.SkipWithError("the echo did not come back");
        return;
      }
    }
    for (int i = 0; i < kThroughputWindow; ++i) {
      if (!peer->FinishWrite(i)) {
        state.SkipWithError("a write did not finish");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kThroughputWindow);
  state.SetBytesProcessed(state.iterations() * kThroughputWindow * 2 * state.range(0));
}
BENCHMARK(BM_NamedPipeThroughputBetweenProcesses)->Arg(1024)->Arg(kLargestMessage);

}  // namespace
}  // namespace pexa
