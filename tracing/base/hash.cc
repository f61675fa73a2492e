/*
 * Computes a 64-bit hash of a byte range. Each full 8-byte block is mixed and folded into a
 * running value seeded with the size. The 0 to 7 leftover bytes are folded in with one multiply,
 * and a final shift-multiply-shift spreads the bits.
 */
#include "tracing/base/hash.h"

#include <string.h>

namespace lumetra {

uint64_t MurmurHash64A(const void* data, size_t size, uint64_t seed) {
  constexpr uint64_t m = 0xC6A4A7935BD1E995ull;
  constexpr int r = 47;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint64_t h = seed ^ (size * m);
  const size_t blocks = size / 8;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k;
    // memcpy loads the block in host byte order without needing aligned data.
    memcpy(&k, bytes + i * 8, 8);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const uint8_t* tail = bytes + blocks * 8;
  switch (size & 7) {
    case 7:
      h ^= uint64_t{tail[6]} << 48;
      [[fallthrough]];
    case 6:
      h ^= uint64_t{tail[5]} << 40;
      [[fallthrough]];
    case 5:
      h ^= uint64_t{tail[4]} << 32;
      [[fallthrough]];
    case 4:
      h ^= uint64_t{tail[3]} << 24;
      [[fallthrough]];
    case 3:
      h ^= uint64_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= uint64_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= uint64_t{tail[0]};
      h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

}  // namespace lumetra
