// File: base/hash/sha1.h
//
// SHA-1 digests (FIPS 180-4) of byte spans, computed by the BoringSSL-API crypto library.
// For identifiers and checksums only; SHA-1 is not a secure hash for new security uses.
//
// Thread-safety: pure function, callable from any thread.

#ifndef BASE_HASH_SHA1_H_
#define BASE_HASH_SHA1_H_

#include <stdint.h>

#include <array>
#include <span>

namespace base {

inline constexpr size_t kSHA1Length = 20;
using SHA1Digest = std::array<uint8_t, kSHA1Length>;

// The 20-byte SHA-1 digest of |data|.
SHA1Digest SHA1HashSpan(std::span<const uint8_t> data);

}  // namespace base

#endif  // BASE_HASH_SHA1_H_
