// File: schedule_probe.h
// Schedule probes: the points where one thread's work on a route may be overtaken by
// another's: a router's lock let go, a parcel or route message handed to a link, a node
// message's handler entered. ipc_unittests link a build of this library that defines
// PEXA_SCHEDULE_PROBES; there a test can make each probe yield, spin or sleep as a seed
// chooses, so the interleavings of threads moving one route are explored on purpose rather
// than left to a loaded machine to find. Every other build (the product's, the benchmarks')
// compiles ScheduleProbe to nothing and has no ScopedSchedulePerturbation.
//
//   {
//     ScopedSchedulePerturbation perturb(seed);
//     ... threads move portals; the routers' probes pause as `seed` says ...
//   }  // the probes are quiet again
//
// Thread-safety: probes run on any thread. A ScopedSchedulePerturbation is made and ended
// on one thread, one at a time; the threads it perturbs should be done before it ends.
#ifndef IPC_NODE_SCHEDULE_PROBE_H_
#define IPC_NODE_SCHEDULE_PROBE_H_

#include <cstdint>

#if defined(PEXA_SCHEDULE_PROBES)
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#endif

namespace pexa {

enum class SchedulePoint : uint8_t {
  kLockRelease,   // a router's lock was just let go
  kLinkSend,      // a parcel or route message is about to go to a link's peer
  kHandlerEntry,  // a node message is about to be handled
};

#if defined(PEXA_SCHEDULE_PROBES)

// Everything of the probes lives in this header: a build without them compiles none of it.
namespace schedule_probe_internal {

// The perturbation in force. `generation` changes with every scope, so that each thread
// starts its count (and takes its place in the order of threads) afresh.
struct Perturbation {
  std::atomic<bool> active{false};
  std::atomic<uint64_t> seed{0};
  std::atomic<uint64_t> generation{0};
  std::atomic<uint64_t> threads{0};
  std::atomic<uint64_t> probes{0};
  std::atomic<uint64_t> pauses{0};
};
inline Perturbation g_perturbation;

struct ThreadProbes {
  uint64_t generation = ~uint64_t{0};
  uint64_t ordinal = 0;  // this thread's place among the threads that reached a probe
  uint64_t count = 0;    // probes this thread reached
};
inline thread_local ThreadProbes t_probes;

inline uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

}  // namespace schedule_probe_internal

// Pauses the calling thread, or not, as the perturbation in force chooses for this thread's
// next probe; nothing without one.
inline void ScheduleProbe(SchedulePoint point) {
  using namespace schedule_probe_internal;
  Perturbation& p = g_perturbation;
  if (!p.active.load(std::memory_order_acquire))
    return;
  const uint64_t generation = p.generation.load(std::memory_order_acquire);
  ThreadProbes& t = t_probes;
  if (t.generation != generation) {
    t.generation = generation;
    t.ordinal = p.threads.fetch_add(1, std::memory_order_relaxed);
    t.count = 0;
  }
  const uint64_t seed = p.seed.load(std::memory_order_relaxed);
  const uint64_t h =
      Mix(seed ^ Mix((t.ordinal << 48) ^ (t.count << 2) ^ static_cast<uint64_t>(point)));
  ++t.count;
  p.probes.fetch_add(1, std::memory_order_relaxed);
  // One probe in 2, 4, 8 or 16 pauses, as the seed says.
  const uint64_t every = uint64_t{2} << (Mix(seed) % 4);
  if (h % every != 0)
    return;
  p.pauses.fetch_add(1, std::memory_order_relaxed);
  const uint64_t how = (h >> 8) % 32;
  if (how < 20) {
    std::this_thread::yield();
  } else if (how < 31) {
    for (uint64_t spins = 1000 + (h >> 16) % 20000; spins > 0; --spins)
      __builtin_ia32_pause();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(200 + (h >> 16) % 800));
  }
}

// While it lives, probes pause as `seed` chooses: the seed picks how often a probe pauses
// (from every second probe to every sixteenth) and, for each thread's nth probe, whether and
// how (a yield, a short spin, or a sleep of about a millisecond). Each thread's choices
// depend on the seed, the order in which threads first reach a probe, and its own count.
class ScopedSchedulePerturbation {
 public:
  explicit ScopedSchedulePerturbation(uint64_t seed) {
    schedule_probe_internal::Perturbation& p = schedule_probe_internal::g_perturbation;
    if (p.active.load())
      std::abort();  // one perturbation at a time
    p.seed.store(seed);
    p.threads.store(0);
    p.probes.store(0);
    p.pauses.store(0);
    p.generation.fetch_add(1);
    p.active.store(true, std::memory_order_release);
  }
  ScopedSchedulePerturbation(const ScopedSchedulePerturbation&) = delete;
  ScopedSchedulePerturbation& operator=(const ScopedSchedulePerturbation&) = delete;
  ~ScopedSchedulePerturbation() {
    schedule_probe_internal::g_perturbation.active.store(false, std::memory_order_release);
    schedule_probe_internal::g_perturbation.generation.fetch_add(1);
  }

  // Probes reached and pauses made on every thread since this perturbation began.
  uint64_t probes() const { return schedule_probe_internal::g_perturbation.probes.load(); }
  uint64_t pauses() const { return schedule_probe_internal::g_perturbation.pauses.load(); }
};

#else

inline void ScheduleProbe(SchedulePoint) {}

#endif  // defined(PEXA_SCHEDULE_PROBES)

}  // namespace pexa

#endif  // IPC_NODE_SCHEDULE_PROBE_H_
