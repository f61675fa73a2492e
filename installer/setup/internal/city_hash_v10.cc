/*
 * Computes an unseeded 64-bit hash of a byte range, using a separate mixing routine for each
 * length band: up to 16, 17 to 32, 33 to 64, and longer. Each band reads the input as 64- or
 * 32-bit words through memcpy, so the data needs no alignment. The words are folded with
 * rotations, multiplications by the four fixed constants, and ShiftMix. Inputs over 64 bytes seed
 * their state from the final 64 bytes, run 64-byte chunks from the start through
 * WeakHashLen32WithSeeds, and finish with nested HashLen16 calls.
 */
#include "installer/setup/internal/city_hash_v10.h"

#include <string.h>

#include <utility>

namespace installer::internal {

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;

// Reads are little-endian, which is the byte order of every target this runs on.
uint64_t Fetch64(const unsigned char* p) {
  uint64_t value;
  memcpy(&value, p, sizeof(value));
  return value;
}

uint32_t Fetch32(const unsigned char* p) {
  uint32_t value;
  memcpy(&value, p, sizeof(value));
  return value;
}

uint64_t Rotate(uint64_t value, int shift) {
  // Shift 0 is handled apart because shifting a 64-bit value left by 64 is undefined in C++.
  return shift == 0 ? value : ((value >> shift) | (value << (64 - shift)));
}

// Only for 0 < shift < 64.
uint64_t RotateByAtLeast1(uint64_t value, int shift) {
  // The one caller passes len between 9 and 16, so the shift is never zero here.
  return (value >> shift) | (value << (64 - shift));
}

uint64_t ShiftMix(uint64_t value) {
  return value ^ (value >> 47);
}

// Folds two words into one in two rounds. Each round xors, multiplies by kMul and xors in the bits
// above bit 46, and the second round starts from the first round's result.
uint64_t HashLen16(uint64_t u, uint64_t v) {
  constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;
  uint64_t a = (u ^ v) * kMul;
  a ^= (a >> 47);
  uint64_t b = (v ^ a) * kMul;
  b ^= (b >> 47);
  b *= kMul;
  return b;
}

uint64_t HashLen0to16(const unsigned char* s, size_t len) {
  // For 9 to 16 bytes the first and last 8-byte words overlap when len is below 16. For example,
  // len 12 reads bytes 0 to 7 and 4 to 11, so every byte is covered without reading past the end.
  if (len > 8) {
    uint64_t a = Fetch64(s);
    uint64_t b = Fetch64(s + len - 8);
    return HashLen16(a, RotateByAtLeast1(b + len, static_cast<int>(len))) ^ b;
  }
  // For 4 to 8 bytes it uses the first and last 32-bit words. For example, len 6 reads bytes 0 to
  // 3 and 2 to 5.
  if (len >= 4) {
    uint64_t a = Fetch32(s);
    return HashLen16(len + (a << 3), Fetch32(s + len - 4));
  }
  // For 1 to 3 bytes it takes the first, middle and last byte. For len 1 all three are s[0]; for
  // len 3 they are s[0], s[1] and s[2].
  if (len > 0) {
    uint8_t a = s[0];
    uint8_t b = s[len >> 1];
    uint8_t c = s[len - 1];
    uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
    return ShiftMix(y * k2 ^ z * k3) * k2;
  }
  // An empty input returns k2 and reads no data.
  return k2;
}

// Reads the words at offsets 0, 8, len-16 and len-8. These overlap for lengths under 32, for
// example at len 17.
uint64_t HashLen17to32(const unsigned char* s, size_t len) {
  uint64_t a = Fetch64(s) * k1;
  uint64_t b = Fetch64(s + 8);
  uint64_t c = Fetch64(s + len - 8) * k2;
  uint64_t d = Fetch64(s + len - 16) * k0;
  return HashLen16(Rotate(a - b, 43) + Rotate(c, 30) + d, a + Rotate(b ^ k3, 20) - c + len);
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z,
                                                     uint64_t a, uint64_t b) {
  a += w;
  b = Rotate(b + a + z, 21);
  uint64_t c = a;
  a += x;
  a += y;
  b += Rotate(a, 44);
  return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const unsigned char* s, uint64_t a,
                                                     uint64_t b) {
  return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a, b);
}

// Mixes the first 32 bytes into vf/vs and the last 32 into wf/ws. Since len is at least 33,
// s+len-32 never reaches before the start.
uint64_t HashLen33to64(const unsigned char* s, size_t len) {
  uint64_t z = Fetch64(s + 24);
  uint64_t a = Fetch64(s) + (len + Fetch64(s + len - 16)) * k0;
  uint64_t b = Rotate(a + z, 52);
  uint64_t c = Rotate(a, 37);
  a += Fetch64(s + 8);
  c += Rotate(a, 7);
  a += Fetch64(s + 16);
  uint64_t vf = a + z;
  uint64_t vs = b + Rotate(a, 31) + c;
  a = Fetch64(s + 16) + Fetch64(s + len - 32);
  z = Fetch64(s + len - 8);
  b = Rotate(a + z, 52);
  c = Rotate(a, 37);
  a += Fetch64(s + len - 24);
  c += Rotate(a, 7);
  a += Fetch64(s + len - 16);
  uint64_t wf = a + z;
  uint64_t ws = b + Rotate(a, 31) + c;
  uint64_t r = ShiftMix((vf + ws) * k2 + (wf + vs) * k0);
  return ShiftMix(r * k0 + vs) * k2;
}

}  // namespace

uint64_t CityHash64V10(const void* data, size_t len) {
  const unsigned char* s = static_cast<const unsigned char*>(data);
  if (len <= 32) {
    return len <= 16 ? HashLen0to16(s, len) : HashLen17to32(s, len);
  }
  if (len <= 64)
    return HashLen33to64(s, len);

  // Longer inputs: the last 64 bytes seed the state, then 64-byte chunks are mixed in.
  uint64_t x = Fetch64(s);
  uint64_t y = Fetch64(s + len - 16) ^ k1;
  uint64_t z = Fetch64(s + len - 56) ^ k0;
  std::pair<uint64_t, uint64_t> v = WeakHashLen32WithSeeds(s + len - 64, len, y);
  std::pair<uint64_t, uint64_t> w = WeakHashLen32WithSeeds(s + len - 32, len * k1, k0);
  z += ShiftMix(v.second) * k1;
  x = Rotate(z + x, 39) * k1;
  y = Rotate(y, 33) * k1;

  // Rounds len-1 down to a multiple of 64: len 65 gives 64 (one round), len 128 gives 64, and len
  // 129 gives 128. The loop walks that many bytes from the start. The tail already went in through
  // the seeds, so the last chunk the loop reads and the final 64 bytes can overlap.
  len = (len - 1) & ~static_cast<size_t>(63);
  do {
    x = Rotate(x + y + v.first + Fetch64(s + 16), 37) * k1;
    y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y ^= v.first;
    z = Rotate(z ^ w.first, 33);
    v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = WeakHashLen32WithSeeds(s + 32, z + w.second, y);
    // The z and x lanes trade places after every chunk, and that exchange is part of the mix.
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  // Combines both pairs and the three lanes through three HashLen16 calls.
  return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z,
                   HashLen16(v.second, w.second) + x);
}

}  // namespace installer::internal
