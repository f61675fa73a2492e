/*
 * Makes random identifiers by mixing clock readings and two addresses through a seed-sequence
 * mixer, and renders identifiers as hex text. NewRandomUuid feeds six 32-bit seeds into
 * SeedSequence, asks for four output words and packs them into the two 64-bit halves. UuidToText
 * prints the 16 bytes from the highest down.
 */
#include "tracing/base/uuid.h"

#include <string.h>

#include <algorithm>

#include "tracing/base/time.h"

namespace lumetra {
namespace internal {

void SeedSequence(const uint32_t* v, size_t s, uint32_t* out, size_t n) {
  if (n == 0)
    return;
  // Every output word starts from the same fill pattern before the mixing rounds.
  memset(out, 0x8B, n * sizeof(uint32_t));
  // t is a lag chosen by the output count. With n = 4, as NewRandomUuid uses, t = (4-1)/2 = 1, p =
  // 1 and q = 2.
  const size_t t = n >= 623 ? 11 : n >= 68 ? 7 : n >= 39 ? 5 : n >= 7 ? 3 : (n - 1) / 2;
  const size_t p = (n - t) / 2;
  const size_t q = p + t;
  // The first pass runs at least once per seed plus one, so every seed is mixed in even when there
  // are more seeds than output words; 6 seeds and 4 words give m = 7.
  const size_t m = std::max(s + 1, n);
  auto tx = [](uint32_t x) { return x ^ (x >> 27); };
  for (size_t k = 0; k < m; ++k) {
    const uint32_t r1 = 1664525u * tx(out[k % n] ^ out[(k + p) % n] ^ out[(k + n - 1) % n]);
    uint32_t r2;
    if (k == 0)
      r2 = r1 + static_cast<uint32_t>(s);
    else if (k <= s)
      r2 = r1 + static_cast<uint32_t>(k % n) + v[k - 1];
    else
      r2 = r1 + static_cast<uint32_t>(k % n);
    out[(k + p) % n] += r1;
    out[(k + q) % n] += r2;
    out[k % n] = r2;
  }
  // The second pass runs n more rounds with another multiplier and with XOR instead of addition,
  // and k continues from m so the index offsets carry on.
  for (size_t k = m; k < m + n; ++k) {
    const uint32_t r3 = 1566083941u * tx(out[k % n] + out[(k + p) % n] + out[(k + n - 1) % n]);
    const uint32_t r4 = r3 - static_cast<uint32_t>(k % n);
    out[(k + p) % n] ^= r3;
    out[(k + q) % n] ^= r4;
    out[k % n] = r4;
  }
}

}  // namespace internal

Uuid NewRandomUuid() {
  const uint64_t t1 = MonotonicNowNs();
  const uint64_t t2 = MonotonicNowNs();
  // The address of this stack variable and the address of the function itself, each shifted right
  // 12 bits, are the two address seeds.
  int local = 0;
  const uint32_t seeds[6] = {
      static_cast<uint32_t>(t1 >> 32),
      static_cast<uint32_t>(t1),
      static_cast<uint32_t>(t2 >> 32),
      static_cast<uint32_t>(t2),
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&NewRandomUuid) >> 12),
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&local) >> 12),
  };
  uint32_t w[4];
  internal::SeedSequence(seeds, 6, w, 4);
  Uuid uuid;
  // w[2] and w[3] form the first word, and w[0] and w[1] form the second.
  uuid.first = (static_cast<uint64_t>(w[2]) << 32) | w[3];
  uuid.second = (static_cast<uint64_t>(w[0]) << 32) | w[1];
  return uuid;
}

std::string UuidToText(const Uuid& uuid) {
  static const char kDigits[] = "0123456789abcdef";
  uint8_t bytes[16];
  memcpy(bytes, &uuid.first, 8);
  memcpy(bytes + 8, &uuid.second, 8);
  std::string text(36, '-');
  size_t pos = 0;
  int written = 0;
  // Bytes run from 15 down to 0, so the text starts with the second word's highest byte. Hyphens
  // follow the 4th, 6th, 8th and 10th byte, which gives groups of 8-4-4-4-12.
  for (int i = 15; i >= 0; --i) {
    text[pos++] = kDigits[bytes[i] >> 4];
    text[pos++] = kDigits[bytes[i] & 0xF];
    ++written;
    // The text is filled with '-' beforehand, so skipping a position leaves a hyphen there.
    if (written == 4 || written == 6 || written == 8 || written == 10)
      ++pos;  // leave the '-'
  }
  return text;
}

}  // namespace lumetra
