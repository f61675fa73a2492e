/*
 * Rewrites a serialized protobuf message into a new buffer in one pass, one input byte at a time.
 * FilterSlices bounds the total input, allocates an output buffer of that size, resets the
 * tokenizer and the stack, and feeds every byte to FilterOneByte. FilterOneByte either eats a
 * payload byte for the top stack entry (drop, copy, or copy then string-filter) or hands it to
 * FieldTokenizer, whose finished tokens are looked up in the bytecode and then dropped, re-encoded
 * or opened as a nested message on stack_. A nested entry is popped when its input count reaches
 * its limit, and its length prefix is rewritten to the filtered size.
 */
#include "tracing/filtering/message_filter.h"

#include <utility>

#include "tracing/base/logging.h"
#include "tracing/messages/messages.h"

namespace lumetra {

namespace {

// Stored in FilterStackEntry::action: what happens to each payload byte the top entry eats. The
// values are discard, copy, or copy and then run the string rules over the copy.
enum FilterAction : uint32_t { kDrop = 0, kPassthrough = 1, kFilterString = 2 };

// Wire types as found in the low three bits of a tag; 3, 4, 6 and 7 match no case in
// FieldTokenizer::Push and stick it in kInvalidWireType.
constexpr uint32_t kWireVarInt = 0;
constexpr uint32_t kWireFixed64 = 1;
constexpr uint32_t kWireLengthDelimited = 2;
constexpr uint32_t kWireFixed32 = 5;

// Lengths of 256 MiB or more are refused by the tokenizer.
constexpr uint64_t kMaxFieldLength = 0x10000000;
// The per-message counters are 32-bit and the sentinel's limit is 0xFFFFFFFF, so the whole
// input must stay below it.
constexpr uint64_t kMaxTotalInput = 0xFFFFFFFEu;

// Minimal little-endian base-128 encoding into a string, used to build field-usage keys; for
// example 300 becomes 0xAC 0x02.
void MessageFilterAppendVarIntTo(uint64_t value, std::string* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

}  // namespace

// Returns a token only when this byte completes a value or a length; a tag byte alone returns
// field_id 0 and just selects the next state. Stuck states are never left, so idle() stays false
// and the caller reports an error.
MessageFilter::FieldToken MessageFilter::FieldTokenizer::Push(uint8_t byte) {
  FieldToken token;
  if (state == kExpectFixed) {
    // Fixed values build up little-endian, eight bits per byte; a fixed32 of 07 00 00 00 completes
    // on its fourth byte with value 7.
    fixed |= static_cast<uint64_t>(byte) << fixed_pos;
    fixed_pos += 8;
    if (fixed_pos < fixed_size)
      return token;
    token.field_id = field_id;
    token.wire_type = fixed_size == 32 ? kWireFixed32 : kWireFixed64;
    token.value = fixed;
    fixed_pos = fixed_size = 0;
    fixed = 0;
    state = kExpectTag;
    return token;
  }
  varint |= static_cast<uint64_t>(byte & 0x7F) << varint_shift;
  if (byte & 0x80) {
    varint_shift += 7;
    // After nine continuation bytes the shift is 63; a tenth that still continues moves it to 70,
    // so varints are limited to ten bytes.
    if (varint_shift >= 64) {
      varint_shift = 0;
      state = kVarIntTooLong;
    }
    return token;
  }
  const uint64_t value = varint;
  varint = 0;
  varint_shift = 0;
  switch (state) {
    case kExpectLength:
      // Bounding the length here keeps every later length within 32-bit counters; 0x10000000 or
      // more sticks the tokenizer.
      if (value >= kMaxFieldLength) {
        state = kLengthTooLarge;
        return token;
      }
      token.field_id = field_id;
      token.wire_type = kWireLengthDelimited;
      token.value = value;
      state = kExpectTag;
      return token;
    case kExpectVarInt:
      token.field_id = field_id;
      token.wire_type = kWireVarInt;
      token.value = value;
      state = kExpectTag;
      return token;
    case kExpectTag:
      // Field id above the low three bits, wire type in them; tag 0x1a is field 3, wire type 2. A
      // field id of 0 still tokenizes, but its token reads as no token, so FilterOneByte drops it.
      field_id = static_cast<uint32_t>(value >> 3);
      switch (value & 7) {
        case kWireVarInt:
          state = kExpectVarInt;
          break;
        case kWireFixed64:
          state = kExpectFixed;
          fixed_size = 64;
          break;
        case kWireFixed32:
          state = kExpectFixed;
          fixed_size = 32;
          break;
        case kWireLengthDelimited:
          state = kExpectLength;
          break;
        default:
          state = kInvalidWireType;
          break;
      }
      return token;
    default:
      return token;  // stuck: invalid wire type, length too large or varint too long
  }
}

MessageFilter::MessageFilter() : MessageFilter(MessageFilterConfig()) {}

// The stack is given one entry so it is never empty; FilterSlices rebuilds it on every call.
MessageFilter::MessageFilter(MessageFilterConfig config) : config_(std::move(config)) {
  stack_.resize(1);
}

MessageFilter::~MessageFilter() = default;

bool MessageFilter::LoadBytecode(const void* bytecode, size_t length, const void* overlay,
                                 size_t overlay_length) {
  return config_.bytecode.Load(bytecode, length, overlay, overlay_length);
}

// Each step must be an allowed nested message, whose kind is the next message index; the root is
// stored only after the whole path succeeds, so a failed path changes nothing.
bool MessageFilter::SetRoot(const std::vector<uint32_t>& field_ids) {
  uint32_t message = 0;
  for (uint32_t field_id : field_ids) {
    const FilterQueryResult result = config_.bytecode.Query(message, field_id);
    if (!result.allowed || !result.nested_message())
      return false;
    message = result.kind;
  }
  config_.root_msg_index = message;
  return true;
}

FilteredOutput MessageFilter::FilterSlices(const FilterInputSlice* slices, size_t count) {
  // The total is summed in 64 bits and bounded: summed in 32 bits it would wrap past 4 GiB,
  // and the output buffer allocated for the wrapped size would be overrun.
  uint64_t total = 0;
  bool too_large = false;
  for (size_t i = 0; i < count && !too_large; ++i) {
    // Comparing against the remaining room instead of adding first keeps the check itself from
    // overflowing.
    if (slices[i].len > kMaxTotalInput - total)
      too_large = true;
    else
      total += slices[i].len;
  }
  FilteredOutput result;
  // Refused input is not read at all; the result gets a one-byte buffer with size 0, and out_buf_
  // is cleared.
  if (too_large) {
    out_buf_.reset();
    out_ = out_end_ = nullptr;
    result.data.reset(new uint8_t[1]);
    result.error = true;
    return result;
  }

  // Dropped fields write nothing and kept tags, varints and lengths are re-encoded no wider than
  // their input, so total bytes suffice; empty input still gets one byte.
  out_buf_.reset(new uint8_t[total ? total : 1]);
  out_ = out_buf_.get();
  out_end_ = out_ + total;
  // Fresh tokenizer and error flag each call, so an error from the previous call does not carry
  // over.
  tokenizer_ = FieldTokenizer();
  error_ = false;
  // Entry 0 is a sentinel with action kDrop and a limit no input reaches; entry 1 is the root,
  // limited to the whole input, so it closes exactly on the last byte and adds its count to the
  // sentinel.
  stack_.clear();
  stack_.resize(2);
  stack_[0].in_bytes_limit = 0xFFFFFFFFu;
  stack_[0].eat_next_bytes = 0xFFFFFFFFu;
  stack_[1].in_bytes_limit = static_cast<uint32_t>(total);
  stack_[1].msg_index = config_.root_msg_index;

  for (size_t i = 0; i < count; ++i) {
    const auto* bytes = static_cast<const uint8_t*>(slices[i].data);
    for (uint64_t j = 0; j < slices[i].len; ++j)
      FilterOneByte(bytes[j]);
  }

  LUMETRA_CHECK(out_ >= out_buf_.get() && out_ <= out_end_);
  result.size = static_cast<size_t>(out_ - out_buf_.get());
  result.data = std::move(out_buf_);
  out_ = out_end_ = nullptr;
  // Success needs the root closed, the tokenizer between fields and every byte counted. Empty
  // input feeds no byte, so the root never closes and the result is an error.
  result.error = error_ || stack_.size() != 1 || !tokenizer_.idle() || stack_[0].in_bytes != total;
  return result;
}

// Writes into the output buffer with no bound check; room comes from output never outgrowing the
// input.
void MessageFilter::AppendVarInt(uint64_t value) {
  while (value >= 0x80) {
    *out_++ = static_cast<uint8_t>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out_++ = static_cast<uint8_t>(value);
}

// Field 3 with wire type 2 gives (3 << 3) | 2 = 26, the single byte 0x1a.
void MessageFilter::AppendTag(uint32_t field_id, uint32_t wire_type) {
  AppendVarInt((static_cast<uint64_t>(field_id) << 3) | wire_type);
}

// One sentinel entry remains, dropping every further byte and never closing, and out_ is rewound
// so the result is empty. Callers must return at once, since stack references they hold are gone.
void MessageFilter::SetUnrecoverableErrorState() {
  error_ = true;
  stack_.clear();
  stack_.resize(1);
  stack_[0].in_bytes_limit = 0xFFFFFFFFu;
  stack_[0].eat_next_bytes = 0xFFFFFFFFu;
  stack_[0].action = kDrop;
  out_ = out_buf_.get();
}

void MessageFilter::IncrementFieldUsage(uint32_t field_id, bool allowed) {
  std::string key;
  // Entries from index 2 up were opened by a field id (0 is the sentinel, 1 the root); field 9
  // inside the root's field 2 gives the key 02 09.
  for (size_t i = 2; i < stack_.size(); ++i)
    MessageFilterAppendVarIntTo(stack_[i].field_id, &key);
  MessageFilterAppendVarIntTo(field_id, &key);
  field_usage_[key] += allowed ? 1 : -1;
}

void MessageFilter::FilterOneByte(uint8_t byte) {
  bool push_prepared = false;
  {
    // Scoped so the reference is dead before the close loop pops entries or pending_push_ is
    // pushed, either of which invalidates it.
    FilterStackEntry& top = stack_.back();
    // A positive count means this byte is payload of a length-delimited field, not input for the
    // tokenizer.
    if (top.eat_next_bytes > 0) {
      --top.eat_next_bytes;
      if (top.action == kPassthrough) {
        *out_++ = byte;
      } else if (top.action == kFilterString) {
        *out_++ = byte;
        // After the last payload byte the string rules run in place over the copy, which begins at
        // filter_string_ptr in the output.
        if (top.eat_next_bytes == 0) {
          const size_t length = static_cast<size_t>(out_ - top.filter_string_ptr);
          if (length && !config_.string_rules.empty()) {
            FilterStringField(reinterpret_cast<char*>(top.filter_string_ptr), length,
                              top.semantic_type);
          }
        }
      }
    } else {
      const FieldToken token = tokenizer_.Push(byte);
      if (token.field_id != 0) {
        const FilterQueryResult query = config_.bytecode.Query(top.msg_index, token.field_id);
        // A field allowed only as a nested message or string but sent as a varint or fixed value
        // is dropped.
        if (token.wire_type != kWireLengthDelimited) {
          if (query.allowed && query.simple_field()) {
            AppendTag(token.field_id, token.wire_type);
            if (token.wire_type == kWireVarInt) {
              AppendVarInt(token.value);
            } else {
              const int size = token.wire_type == kWireFixed32 ? 4 : 8;
              for (int i = 0; i < size; ++i)
                *out_++ = static_cast<uint8_t>(token.value >> (8 * i));
            }
          }
        } else {
          const uint64_t length = token.value;
          // The current byte is not counted yet, hence -1; in_bytes is below the limit here,
          // because entries close when the two meet. With limit 10 and in_bytes 3, left is 6 and a
          // length of 7 is an error.
          const uint32_t left = top.in_bytes_limit - top.in_bytes - 1;
          if (length > left) {
            SetUnrecoverableErrorState();
            return;
          }
          // Exact, since length is at most left.
          const auto field_length = static_cast<uint32_t>(length);
          // A zero-length nested message is not entered, since its entry would begin at its limit;
          // it is copied as an empty field instead.
          if (query.allowed && field_length > 0 && query.nested_message()) {
            AppendTag(token.field_id, kWireLengthDelimited);
            FilterStackEntry& prepared = pending_push_;
            prepared = FilterStackEntry();
            // The prefix is written now at the input length; the filtered size is never larger, so
            // it fits that width when back-filled. A length of 200 takes two bytes, later
            // rewritten 0x85 0x00 for 5 filtered bytes.
            prepared.size_field = out_;
            AppendVarInt(field_length);
            prepared.size_field_len = static_cast<uint32_t>(out_ - prepared.size_field);
            prepared.in_bytes_limit = field_length;
            // The filtered size at close is the output offset then minus this.
            prepared.out_bytes_written_at_start = static_cast<uint32_t>(out_ - out_buf_.get());
            prepared.field_id = token.field_id;
            prepared.msg_index = query.kind;
            push_prepared = true;
          } else {
            // Strings, bytes, dropped fields and empty nested messages skip the tokenizer; the top
            // entry eats their payload with the chosen action.
            top.eat_next_bytes = field_length;
            if (query.allowed) {
              AppendTag(token.field_id, kWireLengthDelimited);
              AppendVarInt(field_length);
              if (query.filter_string()) {
                top.action = kFilterString;
                top.filter_string_ptr = out_;
                top.semantic_type = query.semantic_type;
              } else {
                top.action = kPassthrough;
              }
            } else {
              top.action = kDrop;
            }
          }
        }
        if (track_field_usage_)
          IncrementFieldUsage(token.field_id, query.allowed);
      }
    }
    // Every input byte, eaten or tokenized, counts toward the entry that was on top when it
    // arrived.
    ++top.in_bytes;
  }

  bool closed = false;
  // A byte can end several messages at once, for example the last byte of a field that also ends
  // its parent, so closing repeats while the top is full.
  while (stack_.back().in_bytes >= stack_.back().in_bytes_limit) {
    closed = true;
    const FilterStackEntry& done = stack_.back();
    if (done.size_field_len) {
      // The size fills exactly size_field_len bytes, with continuation bits on all but the last,
      // so 5 in a two-byte prefix becomes 0x85 0x00.
      uint32_t written =
          static_cast<uint32_t>(out_ - out_buf_.get()) - done.out_bytes_written_at_start;
      for (uint32_t i = 0; i < done.size_field_len; ++i) {
        uint8_t b = static_cast<uint8_t>(written & 0x7F);
        written >>= 7;
        if (i + 1 < done.size_field_len)
          b |= 0x80;
        done.size_field[i] = b;
      }
    }
    LUMETRA_CHECK(stack_.size() > 1);
    const uint32_t consumed = done.in_bytes;
    stack_.pop_back();
    stack_.back().in_bytes += consumed;
    // A message must end between fields; a tokenizer mid-tag or mid-value here means a field ran
    // past its message.
    if (!tokenizer_.idle()) {
      SetUnrecoverableErrorState();
      return;
    }
  }
  // When a child was prepared the parent still had room after this byte, so it goes on top of the
  // entry that opened it.
  if (!closed && push_prepared)
    stack_.push_back(pending_push_);
}

Status ConfigureTraceFilter(const PacketFilter& filter_config, MessageFilter* filter) {
  for (const StringFilterChain* chain :
       {&filter_config.string_rules(), &filter_config.more_string_rules()}) {
    for (const StringFilterRule& rule : chain->rules()) {
      // A rule is refused when its policy falls outside the enum range; rules added before the
      // failure stay in the configuration.
      if (rule.policy() < StringRuleSet::kRedactOnMatch ||
          rule.policy() > StringRuleSet::kMarkerRedactAllMatches) {
        return Status("Trace filter has invalid string filtering rules");
      }
      StringRuleSet::TypeMask mask;
      for (int32_t type : rule.semantic_types()) {
        if (type < 0 || type > 127)
          return Status("Trace filter has invalid semantic types in string filtering rules");
        mask.Set(static_cast<uint32_t>(type));
      }
      // A rule listing no semantic types covers type 0 only.
      if (rule.semantic_types().empty())
        mask.Set(0);
      Status status = filter->mutable_config()->string_rules.AddRule(
          static_cast<StringRuleSet::Policy>(rule.policy()), rule.regex(), rule.text_3(),
          rule.name(), mask);
      if (!status.ok())
        return status;
    }
  }
  // A non-empty bytecode_preferred replaces bytecode; an empty overlay is passed as null.
  const std::string& bytecode = filter_config.bytecode_preferred().empty()
                                    ? filter_config.bytecode()
                                    : filter_config.bytecode_preferred();
  const std::string& overlay = filter_config.bytecode_overlay();
  if (!filter->LoadBytecode(bytecode.data(), bytecode.size(),
                            overlay.empty() ? nullptr : overlay.data(), overlay.size())) {
    return Status("Trace filter bytecode invalid");
  }
  return OkStatus();
}

}  // namespace lumetra
