// File: bench_echo.h
// What the transport benchmarks share: a portal whose parcels come back (echoed by a node of
// this process or of a child process), a message-mode named pipe whose messages come back, and
// the round-trip and throughput loops run over either. Header-only; for the benchmark
// executables of this folder.
#ifndef IPC_DRIVER_BENCH_ECHO_H_
#define IPC_DRIVER_BENCH_ECHO_H_

#include <windows.h>

#include <cstdint>
#include <vector>

#include "benchmark/benchmark.h"

#include "ipc/node/api.h"

namespace pexa {
namespace bench {

// Parcels (messages) in flight in a throughput iteration, before their echoes are read.
inline constexpr int kThroughputWindow = 16;

// Runs `window` (one throughput window; false once it has set the benchmark's error) once
// untimed, then once per iteration, and counts the window's parcels and bytes both ways.
template <typename Window>
void TimeThroughputWindows(benchmark::State& state, Window& window) {
  if (!window())
    return;
  for (auto _ : state) {
    if (!window())
      return;
  }
  state.SetItemsProcessed(state.iterations() * kThroughputWindow);
  state.SetBytesProcessed(state.iterations() * kThroughputWindow * 2 * state.range(0));
}

inline PexaAPI BenchApi() {
  PexaAPI api = {sizeof(PexaAPI)};
  PexaGetAPI(&api);
  return api;
}

// Takes the next parcel at `portal` into `data` (resized to it). With `wait`, polls until one
// comes (the node library has no wait of its own); false when none is there (without `wait`) or
// none will come.
inline bool NextParcel(const PexaAPI& api, uint64_t portal, std::vector<uint8_t>* data, bool wait) {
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
    if (r != kResultUnavailable || !wait)
      return false;
    ::SwitchToThread();
  }
}

// A portal whose parcels come back. With `far_portal` set, the other end is a node of this
// process, on a driver that delivers on the sender's thread: the loops echo each parcel there
// themselves. Otherwise another process echoes, and the loops wait for the echoes.
struct ParcelEcho {
  PexaAPI api = BenchApi();
  uint64_t portal = 0;
  uint64_t far_portal = 0;
  bool ok = false;

  bool Put(uint64_t at, const std::vector<uint8_t>& data) const {
    return api.Put(at, data.data(), data.size(), nullptr, 0, 0, nullptr) == kResultOk;
  }
  // Echoes one parcel at the far end when that end is here; true when another process does.
  bool EchoHere(std::vector<uint8_t>* scratch) const {
    return far_portal == 0 ||
           (NextParcel(api, far_portal, scratch, false) && Put(far_portal, *scratch));
  }
  bool TakeEcho(std::vector<uint8_t>* in, size_t size) const {
    in->resize(size);
    return NextParcel(api, portal, in, far_portal == 0) && in->size() == size;
  }
};

// False, and the benchmark skipped, when its echoing end is not there.
inline bool EchoReady(benchmark::State& state, bool ok) {
  if (!ok)
    state.SkipWithError("the echoing end did not connect");
  return ok;
}

// Each loop below runs once before the timing starts (the pipe's as the parcel's), so that
// both measure the steady state: buffers of this size already touched on both sides.
inline void RunParcelRoundTrips(benchmark::State& state, const ParcelEcho& peer) {
  if (!EchoReady(state, peer.ok))
    return;
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<uint8_t> in(out.size());
  auto round_trip = [&] {
    peer.Put(peer.portal, out);
    return peer.EchoHere(&in) && peer.TakeEcho(&in, out.size());
  };
  if (!round_trip()) {
    state.SkipWithError("the echo did not come back");
    return;
  }
  for (auto _ : state) {
    if (!round_trip()) {
      state.SkipWithError("the echo did not come back");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}

inline void RunParcelThroughput(benchmark::State& state, const ParcelEcho& peer) {
  if (!EchoReady(state, peer.ok))
    return;
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<uint8_t> in(out.size());
  auto window = [&] {
    for (int i = 0; i < kThroughputWindow; ++i)
      peer.Put(peer.portal, out);
    for (int i = 0; i < kThroughputWindow; ++i) {
      if (!peer.EchoHere(&in)) {
        state.SkipWithError("a parcel did not arrive");
        return false;
      }
    }
    for (int i = 0; i < kThroughputWindow; ++i) {
      if (!peer.TakeEcho(&in, out.size())) {
        state.SkipWithError("an echo did not come back");
        return false;
      }
    }
    return true;
  };
  TimeThroughputWindows(state, window);
}

// Reads each message of up to `capacity` bytes from `pipe` and writes it back, until either
// fails (the other end went away).
inline void EchoPipeMessages(HANDLE pipe, DWORD capacity) {
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  std::vector<char> buffer(capacity);
  DWORD read = 0, written = 0;
  while (::ReadFile(pipe, buffer.data(), capacity, &read, nullptr) &&
         ::WriteFile(pipe, buffer.data(), read, &written, nullptr)) {
  }
}

// The server end of a message-mode pipe whose client echoes every message. A write may stay
// in flight in one of kSlots - 1 slots while echoes are read (overlapped pipes), or finish at
// once (synchronous ones).
class PipeEcho {
 public:
  static constexpr int kSlots = kThroughputWindow + 1;
  virtual ~PipeEcho() = default;
  bool ok() const { return pipe_ != INVALID_HANDLE_VALUE; }
  // Starts writing `data` with slot `slot`.
  virtual bool StartWrite(const std::vector<char>& data, int slot) = 0;
  // Waits for the write of slot `slot` to finish.
  virtual bool FinishWrite(int slot) = 0;
  // Reads one whole message of `in.size()` bytes.
  virtual bool Read(std::vector<char>& in) = 0;

 protected:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

inline void RunPipeRoundTrips(benchmark::State& state, PipeEcho& peer) {
  if (!EchoReady(state, peer.ok()))
    return;
  std::vector<char> out(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<char> in(out.size());
  auto round_trip = [&] { return peer.StartWrite(out, 0) && peer.Read(in) && peer.FinishWrite(0); };
  if (!round_trip()) {
    state.SkipWithError("the echo did not come back");
    return;
  }
  for (auto _ : state) {
    if (!round_trip()) {
      state.SkipWithError("the echo did not come back");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
}

inline void RunPipeThroughput(benchmark::State& state, PipeEcho& peer) {
  if (!EchoReady(state, peer.ok()))
    return;
  std::vector<char> out(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<char> in(out.size());
  auto window = [&] {
    for (int i = 0; i < kThroughputWindow; ++i) {
      if (!peer.StartWrite(out, i)) {
        state.SkipWithError("the pipe refused a write");
        return false;
      }
    }
    for (int i = 0; i < kThroughputWindow; ++i) {
      if (!peer.Read(in)) {
        state.SkipWithError("the echo did not come back");
        return false;
      }
    }
    for (int i = 0; i < kThroughputWindow; ++i) {
      if (!peer.FinishWrite(i)) {
        state.SkipWithError("a write did not finish");
        return false;
      }
    }
    return true;
  };
  TimeThroughputWindows(state, window);
}

}  // namespace bench
}  // namespace pexa

#endif  // IPC_DRIVER_BENCH_ECHO_H_
