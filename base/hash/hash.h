// File: base/hash/hash.h
//
// Small hashes and identifiers:
//   CityHash64        a fast 64-bit non-cryptographic hash of bytes (CityHash64 of CityHash
//                     1.1, no seed), for hash maps keyed by values such as handles.
//   Sha1PrefixHash64  a stable 64-bit identifier of a string (first eight bytes of its
//                     SHA-1 digest, little-endian), for memory-dump identifiers.
//   Uint64ToHexString lower-case hexadecimal text of a 64-bit value.
//
// Thread-safety: pure functions, callable from any thread.

#ifndef BASE_HASH_HASH_H_
#define BASE_HASH_HASH_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace base {

// CityHash64 (version 1.1, unseeded) of |length| bytes at |data|. The empty input hashes to
// 0x9AE16A3B2F90404F.
uint64_t CityHash64(const void* data, size_t length);

// The first eight bytes of the SHA-1 digest of |text|, read as a little-endian value.
uint64_t Sha1PrefixHash64(std::string_view text);

// |value| as lower-case hexadecimal without leading zeros ("0" for 0, "ff" for 255).
std::string Uint64ToHexString(uint64_t value);

}  // namespace base

#endif  // BASE_HASH_HASH_H_
