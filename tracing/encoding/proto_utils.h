// File: tracing/encoding/proto_utils.h
//
// Wire-format primitives shared by the message writer and the decoder: varints, tags and the
// redundant 4-byte length of a nested message.
//
// Thread-safety: pure functions.

#ifndef TRACING_ENCODING_PROTO_UTILS_H_
#define TRACING_ENCODING_PROTO_UTILS_H_

#include <stddef.h>
#include <stdint.h>

namespace lumetra {
namespace proto_utils {

enum WireType : uint32_t {
  kWireVarInt = 0,
  kWireFixed64 = 1,
  kWireLengthDelimited = 2,
  kWireFixed32 = 5,
};

// Longest varint of a 64-bit value.
inline constexpr size_t kMaxVarIntSize = 10;
// Bytes reserved for a nested message's length.
inline constexpr size_t kMessageLengthFieldSize = 4;
// A nested message body must stay below this size (28 bits of length).
inline constexpr uint32_t kMaxMessageLength = (1u << 28) - 1;

// The tag of |field_id| with |type|, computed in 32 bits.
constexpr uint32_t MakeTag(uint32_t field_id, WireType type) {
  return (field_id << 3) | type;
}

// Writes |value| as a varint at |out|; returns the end of what was written.
inline uint8_t* WriteVarInt(uint64_t value, uint8_t* out) {
  while (value >= 0x80) {
    *out++ = static_cast<uint8_t>(value) | 0x80;
    value >>= 7;
  }
  *out++ = static_cast<uint8_t>(value);
  return out;
}

// Writes |size| in the redundant 4-byte form (continuation bits set on the first three bytes
// even when the higher groups are zero).
inline void WriteRedundantVarInt(uint32_t size, uint8_t* out) {
  out[0] = static_cast<uint8_t>(size | 0x80);
  out[1] = static_cast<uint8_t>((size >> 7) | 0x80);
  out[2] = static_cast<uint8_t>((size >> 14) | 0x80);
  out[3] = static_cast<uint8_t>(size >> 21);
}

// Zig-zag forms of signed values, for schemas that ask for them.
constexpr uint64_t ZigZagEncode(int64_t value) {
  return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}
constexpr uint32_t ZigZagEncode32(int32_t value) {
  return (static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31);
}
constexpr int64_t ZigZagDecode(uint64_t value) {
  return static_cast<int64_t>((value >> 1) ^ (~(value & 1) + 1));
}

}  // namespace proto_utils
}  // namespace lumetra

#endif  // TRACING_ENCODING_PROTO_UTILS_H_
