// File: tracing/base/uuid.h
//
// Random 128-bit identifiers of traces and sessions, and their 36-character text form.
//
//   Uuid id = NewRandomUuid();
//   std::string text = UuidToText(id);  // "8899aabb-ccdd-eeff-0011-223344556677"
//
// Thread-safety: every function may be called from any thread.

#ifndef TRACING_BASE_UUID_H_
#define TRACING_BASE_UUID_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace lumetra {

// Two words; byte k of the identifier is byte k of the 16-byte little-endian layout, the
// first word at the lower address.
struct Uuid {
  uint64_t first = 0;
  uint64_t second = 0;
};

// A new identifier seeded from two clock readings and two addresses (no version or variant
// bits are set).
Uuid NewRandomUuid();

// Bytes 15 down to 0 as lower-case hex in groups of 8-4-4-4-12 characters.
std::string UuidToText(const Uuid& uuid);

namespace internal {
// The standard seed-sequence mixing of |seeds| into |out_count| 32-bit words.
void SeedSequence(const uint32_t* seeds, size_t seed_count, uint32_t* out, size_t out_count);
}  // namespace internal

}  // namespace lumetra

#endif  // TRACING_BASE_UUID_H_
