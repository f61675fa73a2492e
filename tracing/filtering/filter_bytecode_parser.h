// File: tracing/filtering/filter_bytecode_parser.h
//
// `FilterBytecodeParser` reads the trace filter's bytecode: a byte string of varint-encoded
// 32-bit words ending in a checksum word (the low 32 bits of FNV-1a over the little-endian
// bytes of every word before it). The words describe, message by message, which fields may
// pass and as what: a simple field, a nested message (by message index), or a string to run
// through the string rules (with a semantic type). An optional overlay, in the same outer
// encoding, adds or replaces single fields as (message index, field word, argument) triples.
// The parsed table answers `Query` in constant time for field ids below 128 and by a short
// ordered scan above.
//
//   FilterBytecodeParser parser;
//   if (!parser.Load(bytecode.data(), bytecode.size(), nullptr, 0)) ... refuse the filter ...
//   FilterQueryResult r = parser.Query(/*message_index=*/0, /*field_id=*/1);
//   if (r.allowed && r.nested_message()) ... filter the field as message r.kind ...
//
// Bytecode comes from a trace configuration: Load refuses every malformed input (bad varint,
// checksum mismatch, invalid opcode, ranges out of order, nested indices past the last
// message, overlay out of order) and then leaves a table in which nothing is allowed.
//
// Thread-safety: none; Query may run concurrently only while nothing calls Load or Reset.

#ifndef TRACING_FILTERING_FILTER_BYTECODE_PARSER_H_
#define TRACING_FILTERING_FILTER_BYTECODE_PARSER_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace lumetra {

// Opcodes of an instruction word (bits 0-2; the field id is the word shifted right by 3).
enum FilterOpcode : uint32_t {
  kFilterOpcodeEndOfMessage = 0,
  kFilterOpcodeSimpleField = 1,
  kFilterOpcodeSimpleFieldRange = 2,
  kFilterOpcodeNestedField = 3,
  kFilterOpcodeFilterString = 4,
  kFilterOpcodeFilterStringWithType = 5,
};

// Kinds of an allowed field (an entry value without its allowed bit).
inline constexpr uint32_t kFilterKindSimpleField = 0x7FFFFFFF;
inline constexpr uint32_t kFilterKindFilterString = 0x7FFFFFFE;
inline constexpr uint32_t kFilterKindTypedStringBase = 0x7FFF0000;
inline constexpr uint32_t kFilterKindMaxMessageIndex = 0x7FFEFFFF;

struct FilterQueryResult {
  bool allowed = false;
  uint32_t kind = 0;           // entry value without bit 31
  uint32_t semantic_type = 0;  // for strings to filter with a type

  bool simple_field() const { return kind == kFilterKindSimpleField; }
  bool nested_message() const { return kind <= kFilterKindMaxMessageIndex; }
  bool filter_string() const { return kind >= kFilterKindTypedStringBase && !simple_field(); }
};

class FilterBytecodeParser {
 public:
  FilterBytecodeParser() = default;

  // Parses |bytecode| and the optional |overlay| (used when not null and not empty) into the
  // table; false, with an empty table, on any malformed input.
  bool Load(const void* bytecode, size_t bytecode_length, const void* overlay,
            size_t overlay_length);
  // Whether field |field_id| of message |message_index| may pass, and as what.
  FilterQueryResult Query(uint32_t message_index, uint32_t field_id) const;
  // Empties the table.
  void Reset();

  // Silences the checksum-mismatch log line (set before Load).
  void set_suppress_logs(bool suppress) { suppress_logs_ = suppress; }
  // Number of messages in the table.
  size_t message_count() const { return message_offset_.empty() ? 0 : message_offset_.size() - 1; }

 private:
  bool LoadInternal(const uint8_t* bytecode, size_t bytecode_length, const uint8_t* overlay,
                    size_t overlay_length);
  // Decodes the varint words of |data| and checks the trailing checksum; the words before it
  // go to |words|.
  bool DecodeWords(const uint8_t* data, size_t length, std::vector<uint32_t>* words) const;

  // One block per message: D, then D direct entries (entry of field f at position f), then
  // (first id, end id, entry) range triples.
  std::vector<uint32_t> words_;
  // Start of each message's block, then the table's size.
  std::vector<uint32_t> message_offset_;
  bool suppress_logs_ = false;
};

}  // namespace lumetra

#endif  // TRACING_FILTERING_FILTER_BYTECODE_PARSER_H_
