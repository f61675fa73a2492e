// File: tracing/filtering/test/filter_bytecode_builder.h
//
// Test helper: writes filter bytecode (and overlays) word by word and appends the checksum,
// so tests can state a filter as the instructions it holds.
//
//   FilterBytecodeBuilder b;
//   b.Simple(1).Nested(2, 1).EndMessage();  // message 0
//   b.Simple(1).EndMessage();               // message 1
//   std::string bytecode = b.Build();
//
// Header-only; for tests.

#ifndef TRACING_FILTERING_TEST_FILTER_BYTECODE_BUILDER_H_
#define TRACING_FILTERING_TEST_FILTER_BYTECODE_BUILDER_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace lumetra {
namespace filter_test {

inline void AppendWordVarint(uint64_t value, std::string* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// The checksum of a word list: the low 32 bits of 64-bit FNV-1a over each word's four
// little-endian bytes.
inline uint32_t WordChecksum(const std::vector<uint32_t>& words) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint32_t word : words) {
    for (int i = 0; i < 4; ++i) {
      hash ^= (word >> (8 * i)) & 0xFF;
      hash *= 0x100000001B3ull;
    }
  }
  return static_cast<uint32_t>(hash);
}

// |words| then their checksum, as varints.
inline std::string EncodeWords(const std::vector<uint32_t>& words) {
  std::string out;
  for (uint32_t word : words)
    AppendWordVarint(word, &out);
  AppendWordVarint(WordChecksum(words), &out);
  return out;
}

class FilterBytecodeBuilder {
 public:
  FilterBytecodeBuilder& Simple(uint32_t field_id) { return Word(field_id << 3 | 1); }
  FilterBytecodeBuilder& Range(uint32_t first, uint32_t count) {
    return Word(first << 3 | 2).Word(count);
  }
  FilterBytecodeBuilder& Nested(uint32_t field_id, uint32_t message_index) {
    return Word(field_id << 3 | 3).Word(message_index);
  }
  FilterBytecodeBuilder& String(uint32_t field_id) { return Word(field_id << 3 | 4); }
  FilterBytecodeBuilder& TypedString(uint32_t field_id, uint32_t semantic_type) {
    return Word(field_id << 3 | 5).Word(semantic_type);
  }
  FilterBytecodeBuilder& EndMessage() { return Word(0); }
  FilterBytecodeBuilder& Word(uint32_t word) {
    words_.push_back(word);
    return *this;
  }

  const std::vector<uint32_t>& words() const { return words_; }
  std::string Build() const { return EncodeWords(words_); }

 private:
  std::vector<uint32_t> words_;
};

// Overlay triples (message index, field word, argument).
class FilterOverlayBuilder {
 public:
  FilterOverlayBuilder& Entry(uint32_t message_index, uint32_t field_id, uint32_t opcode,
                              uint32_t argument = 0) {
    words_.insert(words_.end(), {message_index, field_id << 3 | opcode, argument});
    return *this;
  }
  std::string Build() const { return EncodeWords(words_); }

 private:
  std::vector<uint32_t> words_;
};

}  // namespace filter_test
}  // namespace lumetra

#endif  // TRACING_FILTERING_TEST_FILTER_BYTECODE_BUILDER_H_
