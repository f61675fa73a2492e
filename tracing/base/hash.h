// File: tracing/base/hash.h
//
// MurmurHash64A, the tracing library's hash for byte strings (hash-map keys, packet
// fingerprints, patch-program identities), and the seed the library uses with it.
//
// Thread-safety: pure functions.

#ifndef TRACING_BASE_HASH_H_
#define TRACING_BASE_HASH_H_

#include <stddef.h>
#include <stdint.h>

namespace lumetra {

inline constexpr uint64_t kMurmurSeed = 0xE17A1465u;

// The 64-bit hash of |size| bytes at |data| (little-endian 8-byte blocks, then the tail).
uint64_t MurmurHash64A(const void* data, size_t size, uint64_t seed = kMurmurSeed);

}  // namespace lumetra

#endif  // TRACING_BASE_HASH_H_
