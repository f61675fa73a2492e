// File: base/rand_util.h
//
// Random numbers. RandBytes and everything built on it draw cryptographically strong bytes
// from the operating system (ProcessPrng of bcryptprimitives.dll); the process ends if that
// source is missing or fails, so none of these functions has an error result.
// FastRandomGenerator is a cheap xorshift128+ generator for sampling decisions only.
//
//   int port = base::RandInt(1024, 65535);
//   if (base::ShouldSampleOnThisThread(0.001)) RecordExpensiveMetric();
//
// Thread-safety: the free functions may be called from any thread. A FastRandomGenerator
// must be used by one thread at a time.

#ifndef BASE_RAND_UTIL_H_
#define BASE_RAND_UTIL_H_

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <vector>

namespace base {

// Fills |output| with cryptographically strong random bytes.
void RandBytes(std::span<uint8_t> output);
// Overload for untyped buffers.
void RandBytes(void* output, size_t size);
// 64 random bits: eight RandBytes bytes read little-endian.
uint64_t RandUint64();
// A uniformly distributed integer in [min, max]; requires min <= max.
int RandInt(int min, int max);
// A uniformly distributed double in [0, 1): 53 random bits scaled by 2^-53.
double RandDouble();
// |length| random bytes.
std::vector<uint8_t> RandBytesAsVector(size_t length);

// xorshift128+ (shifts 23, 17, 26). Not cryptographic; not for concurrent use.
class FastRandomGenerator {
 public:
  // Seeded from two separate eight-byte RandBytes draws.
  FastRandomGenerator();
  // Seeded with the given state words (for reproducible sequences in tests).
  FastRandomGenerator(uint64_t s0, uint64_t s1) : s0_(s0), s1_(s1) {}

  // One step: the next 64-bit output.
  uint64_t Next();
  // One step as a double in [0, 1): the top 53 bits of the output scaled by 2^-53.
  double NextDouble();

 private:
  uint64_t s0_;
  uint64_t s1_;
};

// True with the given probability, deciding on one step of |generator|: 0 or less never
// samples, 1 or more always does.
bool ShouldSampleWithProbability(FastRandomGenerator& generator, double probability);
// The same with the calling thread's own generator, seeded on the thread's first call.
bool ShouldSampleOnThisThread(double probability);

}  // namespace base

#endif  // BASE_RAND_UTIL_H_
