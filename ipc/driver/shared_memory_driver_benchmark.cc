// Round trip of one parcel between two processes: a broker node here and a non-broker node in
// a child process (this executable started again) that echoes every parcel, over the
// shared-memory driver; side by side with the same round trip over a plain message-mode named
// pipe to a child that echoes every message. Both children are started once and stay until
// this process ends. Sizes run from 64 bytes to 8 MiB (1 MiB and 8 MiB are past what a link
// memory fragment holds, so they cross through the driver's rings); the pipe's writes are
// overlapped, so a window of large messages in flight does not wait on the echoes behind it.

#include "ipc/driver/shared_memory_driver.h"

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"

#include "ipc/driver/bench_echo.h"
#include "ipc/node/api.h"

namespace pexa {
namespace {

constexpr char kBenchTransportVariable[] = "PEXA_BENCH_CHILD_TRANSPORT";
constexpr char kBenchPipeVariable[] = "PEXA_BENCH_CHILD_PIPE";
constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr DWORD kLargeMessage = 1 << 20;
constexpr DWORD kLargestMessage = 8 << 20;

void RunPexaEchoChild(const std::string& descriptor) {
  const PexaAPI api = bench::BenchApi();
  uint64_t node = 0, portal = 0;
  const DriverHandle transport =
      ImportSharedMemoryTransport(std::wstring(descriptor.begin(), descriptor.end()));
  if (transport == 0 || api.CreateNode(&SharedMemoryDriver(), 0, nullptr, &node) != kResultOk ||
      api.ConnectNode(node, transport, 1, Node::kToBroker, nullptr, &portal) != kResultOk) {
    ::ExitProcess(2);
  }
  std::vector<uint8_t> data(kPipeBuffer);
  while (bench::NextParcel(api, portal, &data, true)) {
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
  bench::EchoPipeMessages(pipe, kLargestMessage);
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

// The broker end of a portal pair whose other end, in an echo child, echoes every parcel.
bench::ParcelEcho* StartPexaEchoChild() {
  auto* peer = new bench::ParcelEcho;
  const PexaAPI& api = peer->api;
  uint64_t broker = 0;
  DriverHandle mine = 0, theirs = 0;
  std::wstring descriptor;
  std::vector<HANDLE> inherit;
  PROCESS_INFORMATION child = {};
  if (api.CreateNode(&SharedMemoryDriver(), 1, nullptr, &broker) != kResultOk ||
      SharedMemoryDriver().CreateTransports(0, 0, 0, nullptr, &mine, &theirs) != kResultOk ||
      !ExportSharedMemoryTransport(theirs, &descriptor, &inherit)) {
    return peer;
  }
  const bool started = StartBenchChild(
      kBenchTransportVariable, std::string(descriptor.begin(), descriptor.end()), true, &child);
  CloseExportedHandles(&inherit);
  peer->ok = started && SetSharedMemoryTransportPeer(mine, child.dwProcessId) &&
             api.ConnectNode(broker, mine, 1, 0, nullptr, &peer->portal) == kResultOk;
  // One echo before any timing: the child's start and the handshake are not measured.
  std::vector<uint8_t> warm(1, 0);
  peer->ok = peer->ok && peer->Put(peer->portal, warm) && peer->TakeEcho(&warm, 1);
  return peer;
}

// An overlapped named pipe to an echo child: writes stay in flight while echoes are read.
class ChildPipe : public bench::PipeEcho {
 public:
  ChildPipe() {
    const std::string name = "\\\\.\\pipe\\pexa-bench-" + std::to_string(::GetCurrentProcessId());
    pipe_ = ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                               kPipeBuffer, kPipeBuffer, 0, nullptr);
    PROCESS_INFORMATION child = {};
    if (pipe_ == INVALID_HANDLE_VALUE || !StartBenchChild(kBenchPipeVariable, name, false, &child))
      return;
    OVERLAPPED connect = {};
    connect.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD unused = 0;
    const bool connected = ::ConnectNamedPipe(pipe_, &connect) ||
                           ::GetLastError() == ERROR_PIPE_CONNECTED ||
                           (::GetLastError() == ERROR_IO_PENDING &&
                            ::GetOverlappedResult(pipe_, &connect, &unused, TRUE));
    ::CloseHandle(connect.hEvent);
    if (!connected) {
      ::CloseHandle(pipe_);
      pipe_ = INVALID_HANDLE_VALUE;
    }
    for (HANDLE& event : events_)
      event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }

  bool StartWrite(const std::vector<char>& data, int slot) override {
    writes_[slot] = {};
    writes_[slot].hEvent = events_[slot];
    return ::WriteFile(pipe_, data.data(), static_cast<DWORD>(data.size()), nullptr,
                       &writes_[slot]) ||
           ::GetLastError() == ERROR_IO_PENDING;
  }
  bool FinishWrite(int slot) override {
    DWORD written = 0;
    return ::GetOverlappedResult(pipe_, &writes_[slot], &written, TRUE) != 0;
  }
  bool Read(std::vector<char>& in) override {
    OVERLAPPED read = {};
    read.hEvent = events_[kSlots - 1];
    DWORD count = 0;
    if (!::ReadFile(pipe_, in.data(), static_cast<DWORD>(in.size()), nullptr, &read) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    return ::GetOverlappedResult(pipe_, &read, &count, TRUE) && count == in.size();
  }

 private:
  HANDLE events_[kSlots] = {};
  OVERLAPPED writes_[kSlots] = {};
};

// Each echo child is started once, by the first benchmark that needs it.
const bench::ParcelEcho& SharedPexaPeer() {
  static const bench::ParcelEcho* peer = StartPexaEchoChild();
  return *peer;
}

ChildPipe& SharedPipePeer() {
  static ChildPipe* peer = new ChildPipe;
  return *peer;
}

void BM_PexaParcelRoundTripBetweenProcesses(benchmark::State& state) {
  bench::RunParcelRoundTrips(state, SharedPexaPeer());
}
BENCHMARK(BM_PexaParcelRoundTripBetweenProcesses)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(16 * 1024)
    ->Arg(kLargeMessage)
    ->Arg(kLargestMessage);

void BM_NamedPipeRoundTripBetweenProcesses(benchmark::State& state) {
  bench::RunPipeRoundTrips(state, SharedPipePeer());
}
BENCHMARK(BM_NamedPipeRoundTripBetweenProcesses)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(16 * 1024)
    ->Arg(kLargeMessage)
    ->Arg(kLargestMessage);

// Throughput: a window of parcels (messages) in flight, then all their echoes.
void BM_PexaParcelThroughputBetweenProcesses(benchmark::State& state) {
  bench::RunParcelThroughput(state, SharedPexaPeer());
}
BENCHMARK(BM_PexaParcelThroughputBetweenProcesses)
    ->Arg(1024)
    ->Arg(kLargeMessage)
    ->Arg(kLargestMessage);

void BM_NamedPipeThroughputBetweenProcesses(benchmark::State& state) {
  bench::RunPipeThroughput(state, SharedPipePeer());
}
BENCHMARK(BM_NamedPipeThroughputBetweenProcesses)
    ->Arg(1024)
    ->Arg(kLargeMessage)
    ->Arg(kLargestMessage);

}  // namespace
}  // namespace pexa
