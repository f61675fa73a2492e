#include "base/rand_util.h"

#include <windows.h>
#include <string.h>

#include <limits>

namespace base {

namespace {

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE data, SIZE_T size);

// The operating system's random-bytes function, looked up once for the life of the process.
// A missing library or export ends the process: nothing else is an acceptable source.
ProcessPrngFunction GetProcessPrng() {
  static const ProcessPrngFunction process_prng = [] {
    HMODULE library = ::LoadLibraryW(L"bcryptprimitives.dll");
    if (!library)
      __builtin_trap();
    // Through void* so the cast between function types is explicit about its intent.
    auto function = reinterpret_cast<ProcessPrngFunction>(
        reinterpret_cast<void*>(::GetProcAddress(library, "ProcessPrng")));
    if (!function)
      __builtin_trap();
    return function;
  }();
  return process_prng;
}

// The per-thread sampling state, zero when the thread starts. One trivially initialised
// object, so a decision costs one thread-local look-up.
struct ThreadSamplingState {
  bool seeded;
  uint64_t s0;
  uint64_t s1;
};
thread_local ThreadSamplingState t_sampling;

// One xorshift128+ step (shifts 23, 17, 26) on the two state words; returns the output.
inline uint64_t XorShift128PlusStep(uint64_t& s0, uint64_t& s1) {
  uint64_t t = s0;
  const uint64_t old_s1 = s1;
  t ^= t << 23;
  s0 = old_s1;
  s1 = t ^ (t >> 17) ^ old_s1 ^ (old_s1 >> 26);
  return s1 + old_s1;
}

inline double ToUnitDouble(uint64_t output) {
  return static_cast<double>(output >> 11) * 0x1.0p-53;
}

}  // namespace

void RandBytes(std::span<uint8_t> output) {
  RandBytes(output.data(), output.size());
}

void RandBytes(void* output, size_t size) {
  if (size == 0)
    return;
  if (!GetProcessPrng()(static_cast<PBYTE>(output), size))
    __builtin_trap();
}

uint64_t RandUint64() {
  uint8_t bytes[8];
  RandBytes(bytes, sizeof(bytes));
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | bytes[i];
  return value;
}

int RandInt(int min, int max) {
  if (min > max)
    __builtin_trap();
  const uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(max) - min) + 1;
  // Values above the largest multiple of |range| (minus one) are drawn again, so that every
  // residue is equally likely.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t limit = kMax - (kMax % range) - 1;
  uint64_t value;
  do {
    value = RandUint64();
  } while (value > limit);
  return static_cast<int>(static_cast<int64_t>(min) + static_cast<int64_t>(value % range));
}

double RandDouble() {
  constexpr uint64_t kMask = (uint64_t{1} << 53) - 1;
  return static_cast<double>(RandUint64() & kMask) * 0x1.0p-53;
}

std::vector<uint8_t> RandBytesAsVector(size_t length) {
  std::vector<uint8_t> bytes(length);
  RandBytes(bytes.data(), bytes.size());
  return bytes;
}

FastRandomGenerator::FastRandomGenerator() {
  RandBytes(&s0_, sizeof(s0_));
  RandBytes(&s1_, sizeof(s1_));
}

uint64_t FastRandomGenerator::Next() {
  return XorShift128PlusStep(s0_, s1_);
}

double FastRandomGenerator::NextDouble() {
  return ToUnitDouble(Next());
}

bool ShouldSampleWithProbability(FastRandomGenerator& generator, double probability) {
  // The step is taken in every case, so a generator's sequence does not depend on the
  // probabilities asked.
  return probability > generator.NextDouble();
}

bool ShouldSampleOnThisThread(double probability) {
  ThreadSamplingState& state = t_sampling;
  if (!state.seeded) {
    state.seeded = true;
    RandBytes(&state.s0, sizeof(state.s0));
    RandBytes(&state.s1, sizeof(state.s1));
  }
  // The same decision as ShouldSampleWithProbability, on the thread's own words.
  return probability > ToUnitDouble(XorShift128PlusStep(state.s0, state.s1));
}

}  // namespace base
