// File: tracing/client/test/packet_reader.h
//
// Reads encoded packets back in tests: the values of a field (integers, bytes, nested
// messages) by id, one level at a time, with the library's zero-copy decoder.

#ifndef TRACING_CLIENT_TEST_PACKET_READER_H_
#define TRACING_CLIENT_TEST_PACKET_READER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "tracing/encoding/proto_decoder.h"

namespace lumetra::test {

// The fields of |bytes| with |id|, in order.
inline std::vector<Field> FieldsOf(const std::string& bytes, uint32_t id) {
  std::vector<Field> result;
  ProtoDecoder decoder(bytes);
  for (Field f = decoder.ReadField(); f.valid(); f = decoder.ReadField()) {
    if (f.id() == id)
      result.push_back(f);
  }
  return result;
}

// The ids of all fields of |bytes|, in the order they were written.
inline std::vector<uint32_t> FieldIds(const std::string& bytes) {
  std::vector<uint32_t> result;
  ProtoDecoder decoder(bytes);
  for (Field f = decoder.ReadField(); f.valid(); f = decoder.ReadField())
    result.push_back(f.id());
  return result;
}

inline bool Has(const std::string& bytes, uint32_t id) {
  return !FieldsOf(bytes, id).empty();
}

// The last value of |id| (0 when absent).
inline uint64_t IntOf(const std::string& bytes, uint32_t id) {
  std::vector<Field> fields = FieldsOf(bytes, id);
  return fields.empty() ? 0 : fields.back().as_uint64();
}

inline std::vector<uint64_t> IntsOf(const std::string& bytes, uint32_t id) {
  std::vector<uint64_t> result;
  for (const Field& f : FieldsOf(bytes, id))
    result.push_back(f.as_uint64());
  return result;
}

// The payload of the last length-delimited |id| ("" when absent).
inline std::string BytesOf(const std::string& bytes, uint32_t id) {
  std::vector<Field> fields = FieldsOf(bytes, id);
  return fields.empty() ? std::string() : fields.back().as_std_string();
}

inline std::vector<std::string> AllBytesOf(const std::string& bytes, uint32_t id) {
  std::vector<std::string> result;
  for (const Field& f : FieldsOf(bytes, id))
    result.push_back(f.as_std_string());
  return result;
}

}  // namespace lumetra::test

#endif  // TRACING_CLIENT_TEST_PACKET_READER_H_
