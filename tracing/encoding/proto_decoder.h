// File: tracing/encoding/proto_decoder.h
//
// Zero-copy protobuf decoding: `ProtoDecoder` yields one `Field` at a time pointing into the
// caller's buffer; `TypedProtoDecoder<N>` parses a whole buffer into slots indexed by field id
// (slot i holds the last occurrence of id i; earlier occurrences of repeated fields go to an
// overflow region in arrival order). Malformed input is never fatal: reading stops at the
// first field that cannot be decoded and bytes_left() stays above 0.
//
//   ProtoDecoder decoder(data, size);
//   for (Field f = decoder.ReadField(); f.valid(); f = decoder.ReadField()) { ... }
//   bool parsed_whole_buffer = decoder.bytes_left() == 0;
//
// Thread-safety: none. The buffer must stay unchanged and alive while fields are in use.

#ifndef TRACING_ENCODING_PROTO_DECODER_H_
#define TRACING_ENCODING_PROTO_DECODER_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "tracing/encoding/proto_utils.h"

namespace lumetra {

// One decoded field (16 bytes, copied by value). For varints the value; for fixed fields the
// little-endian bytes (fixed32 zero-extended); for length-delimited fields the payload address.
class Field {
 public:
  Field() = default;
  Field(uint64_t value, uint32_t length, uint32_t id, uint8_t wire_type)
      : value_(value), length_(length), id_and_type_((id << 8) | wire_type) {}

  bool valid() const { return id() != 0; }
  uint32_t id() const { return id_and_type_ >> 8; }
  uint8_t type() const { return static_cast<uint8_t>(id_and_type_); }

  bool as_bool() const { return value_ != 0; }
  uint32_t as_uint32() const { return static_cast<uint32_t>(value_); }
  int32_t as_int32() const { return static_cast<int32_t>(value_); }
  uint64_t as_uint64() const { return value_; }
  int64_t as_int64() const { return static_cast<int64_t>(value_); }
  int32_t as_sint32() const {
    const uint32_t v = static_cast<uint32_t>(value_);
    return static_cast<int32_t>((v >> 1) ^ (~(v & 1) + 1));
  }
  int64_t as_sint64() const { return proto_utils::ZigZagDecode(value_); }
  float as_float() const {
    const uint32_t bits = static_cast<uint32_t>(value_);
    float f;
    memcpy(&f, &bits, 4);
    return f;
  }
  double as_double() const {
    double d;
    memcpy(&d, &value_, 8);
    return d;
  }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(value_); }
  size_t size() const { return length_; }
  std::string as_std_string() const {
    return length_ ? std::string(reinterpret_cast<const char*>(data()), length_) : std::string();
  }

  // Replaces |out| with the payload bytes.
  void CopyToString(std::string* out) const;
  // Appends the field, encoded again, to |out|.
  void AppendEncoded(std::string* out) const;

 private:
  uint64_t value_ = 0;
  uint32_t length_ = 0;
  uint32_t id_and_type_ = 0;  // id in bits 8-31 (24 bits), wire type in bits 0-7
};

static_assert(sizeof(Field) == 16, "a decoded field is 16 bytes");

namespace proto_decoder_internal {

enum class ParseResult { kAbort, kSkip, kOk };

struct ParseFieldResult {
  ParseResult result;
  const uint8_t* next;
  Field field;
};

// Decodes the field at |p|. Abort leaves |next| at |p|; fields with ids of 2^24 or more or
// lengths of 2^28 or more are consumed and skipped.
ParseFieldResult DecodeOneField(const uint8_t* p, const uint8_t* end);

}  // namespace proto_decoder_internal

class ProtoDecoder {
 public:
  ProtoDecoder(const void* data, size_t size)
      : begin_(static_cast<const uint8_t*>(data)), end_(begin_ + size), read_ptr_(begin_) {}
  explicit ProtoDecoder(const std::string& bytes) : ProtoDecoder(bytes.data(), bytes.size()) {}

  // The next field; the empty field at the end and at the first malformed field (and again
  // on every later call).
  Field ReadField();
  size_t bytes_left() const { return static_cast<size_t>(end_ - read_ptr_); }
  void Reset() { read_ptr_ = begin_; }

 private:
  const uint8_t* begin_;
  const uint8_t* end_;
  const uint8_t* read_ptr_;
};

// Appends every varint of a packed field's payload to |out|; false when a varint runs past
// the payload or past 10 bytes (values before it stay appended).
bool ReadPackedVarInts(const Field& field, std::vector<uint64_t>* out);

// Parses the whole buffer into slots for field ids below |num_fields|.
class TypedProtoDecoderBase {
 public:
  // The last occurrence of |id| (an empty field when absent); |id| < num_fields.
  const Field& Get(uint32_t id) const { return fields_[id]; }

  // Every occurrence of |id| in arrival order.
  class RepeatedIterator {
   public:
    RepeatedIterator(const Field* fields, size_t overflow_begin, size_t overflow_end, uint32_t id);
    bool valid() const { return current_ != nullptr; }
    const Field& operator*() const { return *current_; }
    const Field* operator->() const { return current_; }
    RepeatedIterator& operator++();
    explicit operator bool() const { return valid(); }

   private:
    void Advance(size_t from);

    const Field* fields_;
    size_t overflow_end_;
    uint32_t id_;
    size_t index_;  // position in the overflow region; overflow_end_ means the slot itself
    const Field* current_ = nullptr;
  };
  RepeatedIterator GetRepeated(uint32_t id) const;

  size_t bytes_left() const { return static_cast<size_t>(end_ - read_ptr_); }
  uint32_t num_fields() const { return num_fields_; }

 protected:
  TypedProtoDecoderBase(const uint8_t* data, size_t size, Field* inline_fields, uint32_t num_fields,
                        uint32_t capacity);
  ~TypedProtoDecoderBase();
  TypedProtoDecoderBase(const TypedProtoDecoderBase&) = delete;
  TypedProtoDecoderBase& operator=(const TypedProtoDecoderBase&) = delete;

  void ParseAllFields();

 private:
  void ExpandStorage();

  const uint8_t* begin_;
  const uint8_t* end_;
  const uint8_t* read_ptr_;
  std::unique_ptr<Field[]> heap_storage_;
  Field* fields_;
  uint32_t num_fields_;
  uint32_t size_;
  uint32_t capacity_;
};

// A decoder for a schema whose highest field id is |kMaxFieldId|, with 100 inline slots.
template <uint32_t kMaxFieldId>
class TypedProtoDecoder : public TypedProtoDecoderBase {
 public:
  static constexpr uint32_t kInlineSlots = 100;

  TypedProtoDecoder(const void* data, size_t size)
      : TypedProtoDecoderBase(static_cast<const uint8_t*>(data), size, inline_fields_,
                              kMaxFieldId + 1, kInlineSlots) {
    ParseAllFields();
  }
  explicit TypedProtoDecoder(const std::string& bytes)
      : TypedProtoDecoder(bytes.data(), bytes.size()) {}

 private:
  Field inline_fields_[kInlineSlots];
};

}  // namespace lumetra

#endif  // TRACING_ENCODING_PROTO_DECODER_H_
