// File: tracing/filtering/message_filter.h
//
// `MessageFilter` rewrites one serialized protobuf message (a trace packet) into a new buffer
// that keeps only the fields its filter bytecode allows (`FilterBytecodeParser`): allowed
// nested messages are filtered in turn, allowed strings are copied and run through the string
// rules (`StringRuleSet`) in place, every kept tag, varint and length is re-encoded minimally,
// and each nested message's length prefix is rewritten to its filtered size. It works in one
// pass, byte by byte, over input that may come in several slices, with a stack of nested
// messages instead of a parse tree; the output is never longer than the input.
//
//   MessageFilter filter;
//   Status status = ConfigureTraceFilter(trace_config.packet_filter(), &filter);
//   if (status.ok() && filter.SetRoot({1})) {
//     FilterInputSlice slice{packet.data(), packet.size()};
//     FilteredOutput out = filter.FilterSlices(&slice, 1);
//     if (!out.error) ... out.data.get(), out.size ...
//   }
//
// Malformed input never stops filtering: a length past its enclosing message, a message that
// ends inside a field, an invalid wire type, a length of 256 MiB or more or an over-long
// varint give an empty result with the error flag set. Input of 4 GiB or more in total is
// refused the same way (the per-message counters are 32-bit).
//
// Thread-safety: none; a filter belongs to one tracing session.

#ifndef TRACING_FILTERING_MESSAGE_FILTER_H_
#define TRACING_FILTERING_MESSAGE_FILTER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tracing/base/status.h"
#include "tracing/filtering/filter_bytecode_parser.h"
#include "tracing/filtering/string_filter.h"

namespace lumetra {

class PacketFilter;

// What a filter is made from; copyable (a copy compiles the string rules' patterns again).
struct MessageFilterConfig {
  FilterBytecodeParser bytecode;
  StringRuleSet string_rules;
  uint32_t root_msg_index = 0;
};

struct FilterInputSlice {
  const void* data = nullptr;
  uint64_t len = 0;
};

struct FilteredOutput {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  bool error = false;
};

class MessageFilter {
 public:
  MessageFilter();
  explicit MessageFilter(MessageFilterConfig config);
  MessageFilter(const MessageFilter&) = delete;
  MessageFilter& operator=(const MessageFilter&) = delete;
  ~MessageFilter();

  // Loads the bytecode table (FilterBytecodeParser::Load).
  bool LoadBytecode(const void* bytecode, size_t length, const void* overlay,
                    size_t overlay_length);
  // Makes the message reached from message 0 through |field_ids| (each an allowed nested
  // message) the root; false, keeping the previous root, otherwise. {} selects message 0.
  bool SetRoot(const std::vector<uint32_t>& field_ids);

  // Filters the concatenation of |slices|; the caller owns the result's buffer.
  FilteredOutput FilterSlices(const FilterInputSlice* slices, size_t count);
  FilteredOutput FilterMessage(const void* data, size_t length) {
    FilterInputSlice slice{data, length};
    return FilterSlices(&slice, 1);
  }

  // Applies the string rules to [data, data + length) in place; true when a rule redacted.
  bool FilterStringField(char* data, size_t length, uint32_t semantic_type) {
    return config_.string_rules.Filter(data, length, semantic_type);
  }

  // Field-usage counting: per field path (the minimal varints of the field ids from the root's
  // children down), +1 for every allowed occurrence and -1 for every dropped one.
  void SetFieldUsageTracking(bool enabled) { track_field_usage_ = enabled; }
  const std::unordered_map<std::string, int32_t>& field_usage() const { return field_usage_; }

  const MessageFilterConfig& config() const { return config_; }
  MessageFilterConfig* mutable_config() { return &config_; }

 private:
  struct FilterStackEntry {
    uint32_t in_bytes = 0;
    uint32_t in_bytes_limit = 0;
    uint32_t eat_next_bytes = 0;
    uint32_t out_bytes_written_at_start = 0;
    uint32_t field_id = 0;
    uint32_t msg_index = 0;
    uint8_t* size_field = nullptr;
    uint32_t size_field_len = 0;
    uint8_t* filter_string_ptr = nullptr;
    uint32_t semantic_type = 0;
    uint32_t action = 0;  // kDrop, kPassthrough or kFilterString
  };

  struct FieldToken {
    uint32_t field_id = 0;  // 0: no token
    uint32_t wire_type = 0;
    uint64_t value = 0;  // the value, or the length of a length-delimited field
  };

  struct FieldTokenizer {
    enum State : uint32_t {
      kExpectTag = 0,
      kExpectVarInt = 1,
      kExpectFixed = 2,
      kExpectLength = 3,
      kInvalidWireType = 4,
      kLengthTooLarge = 5,
      kVarIntTooLong = 6,
    };
    uint32_t state = kExpectTag;
    uint32_t field_id = 0;
    uint64_t varint = 0;
    uint32_t varint_shift = 0;
    uint32_t fixed_pos = 0;
    uint32_t fixed_size = 0;
    uint64_t fixed = 0;

    bool idle() const { return state == kExpectTag && varint_shift == 0 && fixed_pos == 0; }
    FieldToken Push(uint8_t byte);
  };

  void FilterOneByte(uint8_t byte);
  void SetUnrecoverableErrorState();
  void AppendVarInt(uint64_t value);
  void AppendTag(uint32_t field_id, uint32_t wire_type);
  void IncrementFieldUsage(uint32_t field_id, bool allowed);

  MessageFilterConfig config_;
  std::unique_ptr<uint8_t[]> out_buf_;
  uint8_t* out_ = nullptr;
  uint8_t* out_end_ = nullptr;
  FieldTokenizer tokenizer_;
  std::vector<FilterStackEntry> stack_;
  // The nested message a byte has opened, pushed once the byte's step has closed nothing.
  FilterStackEntry pending_push_;
  bool error_ = false;
  bool track_field_usage_ = false;
  std::unordered_map<std::string, int32_t> field_usage_;
};

// Fills |filter| from a trace configuration's filter section: the string rules (base list,
// then the later list, a named rule overriding the earlier one of that name), then the
// bytecode (the second form when present) and its overlay. An error status names what was
// refused.
Status ConfigureTraceFilter(const PacketFilter& filter_config, MessageFilter* filter);

}  // namespace lumetra

#endif  // TRACING_FILTERING_MESSAGE_FILTER_H_
