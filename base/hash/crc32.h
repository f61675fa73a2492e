// File: base/hash/crc32.h
//
// A running CRC-32 register (reflected polynomial 0xEDB88320) over byte spans, computed by
// zlib, without the initial and final inversions of standard CRC-32. Long inputs can be
// split: feed each result into the next call.
//
//   uint32_t crc = base::Crc32(0xFFFFFFFF, part1);
//   crc = base::Crc32(crc, part2);
//   uint32_t standard_crc32 = ~crc;
//
// Thread-safety: pure function, callable from any thread.

#ifndef BASE_HASH_CRC32_H_
#define BASE_HASH_CRC32_H_

#include <stdint.h>

#include <span>

namespace base {

// |value| updated with the bytes of |data|; an empty span returns |value| unchanged.
uint32_t Crc32(uint32_t value, std::span<const uint8_t> data);

}  // namespace base

#endif  // BASE_HASH_CRC32_H_
