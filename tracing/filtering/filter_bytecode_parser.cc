/*
 * Load turns the filter bytecode, and optionally an overlay, into a flat table that Query reads.
 * DecodeWords strips the outer encoding of each input and checks its checksum. LoadInternal then
 * checks the order of the overlay entries and walks the program word by word, building each
 * message in a FilterMessageScratch and merging overlay entries into it by field id. At every
 * end-of-message it appends the block to words_ and the block's start to message_offset_. Any
 * failure makes Load empty the table, so callers see either a whole table or none.
 */
#include "tracing/filtering/filter_bytecode_parser.h"

#include <algorithm>

#include "tracing/base/logging.h"

namespace lumetra {

namespace {

// Bit 31 of a table entry is set for every field that may pass; a zero entry, the fill value for
// unset direct slots, means refused.
constexpr uint32_t kAllowed = 0x80000000u;
constexpr uint32_t kDirectlyIndexedLimit = 128;
constexpr uint32_t kFnvStart = 0x84222325u;  // low 32 bits of the FNV-1a 64-bit offset basis
constexpr uint32_t kFnvPrime = 0x1B3u;       // low 32 bits of the FNV-1a 64-bit prime

struct FilterOverlayEntry {
  uint32_t message_index;
  uint32_t field_id;
  uint32_t value;  // entry value without the allowed bit
};

// Holds one message's entries until its end-of-message word: ids below 128 go in direct, the
// others become [first, end) range triples.
struct FilterMessageScratch {
  std::vector<uint32_t> direct;
  std::vector<uint32_t> ranges;  // triples

  void AddField(uint32_t field_id, uint32_t value) {
    if (field_id < kDirectlyIndexedLimit) {
      if (direct.size() <= field_id)
        direct.resize(field_id + 1);
      // A later write to the same small id overwrites the earlier one, so small ids may arrive in
      // any order.
      direct[field_id] = value | kAllowed;
      return;
    }
    // A large id becomes a one-wide range; range order is checked only at the end of the message.
    ranges.insert(ranges.end(), {field_id, field_id + 1, value | kAllowed});
  }
};

}  // namespace

bool FilterBytecodeParser::DecodeWords(const uint8_t* data, size_t length,
                                       std::vector<uint32_t>* words) const {
  words->clear();
  if (length == 0)
    return false;
  words->reserve(length);
  uint32_t hash = kFnvStart;
  // The last word is the checksum, so each word is held back one step and is hashed and stored
  // only once another word follows it.
  bool have_kept = false;
  uint32_t kept = 0;
  size_t pos = 0;
  while (pos < length) {
    uint64_t value = 0;
    bool ended = false;
    // A varint may use at most ten bytes; one that has not ended by then, or by the end of the
    // input, refuses the whole input. Only the low 32 bits of the value are kept.
    for (int i = 0; i < 10 && pos < length; ++i) {
      const uint8_t byte = data[pos++];
      value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80)) {
        ended = true;
        break;
      }
    }
    if (!ended) {
      words->clear();
      return false;
    }
    if (have_kept) {
      words->push_back(kept);
      for (int i = 0; i < 4; ++i) {
        hash ^= (kept >> (8 * i)) & 0xFF;
        hash *= kFnvPrime;
      }
    }
    kept = static_cast<uint32_t>(value);
    have_kept = true;
  }
  // With a lone checksum word nothing is hashed, so that word must equal the start value, and
  // |words| stays empty.
  if (kept != hash) {
    if (!suppress_logs_) {
      LUMETRA_LOG(3, "Filter bytecode checksum failed. Expected: %x, actual: %x", hash, kept);
    }
    words->clear();
    return false;
  }
  return true;
}

bool FilterBytecodeParser::Load(const void* bytecode, size_t bytecode_length, const void* overlay,
                                size_t overlay_length) {
  Reset();
  if (!overlay)
    overlay_length = 0;
  const bool ok = LoadInternal(static_cast<const uint8_t*>(bytecode), bytecode_length,
                               static_cast<const uint8_t*>(overlay), overlay_length);
  if (!ok)
    Reset();
  return ok;
}

bool FilterBytecodeParser::LoadInternal(const uint8_t* bytecode, size_t bytecode_length,
                                        const uint8_t* overlay_bytes, size_t overlay_length) {
  std::vector<uint32_t> program;
  if (!DecodeWords(bytecode, bytecode_length, &program))
    return false;

  std::vector<FilterOverlayEntry> overlay;
  if (overlay_length) {
    std::vector<uint32_t> overlay_words;
    if (!DecodeWords(overlay_bytes, overlay_length, &overlay_words))
      return false;
    // Each overlay entry is three words: message index, field word (id << 3 | opcode), argument.
    if (overlay_words.size() % 3 != 0)
      return false;
    for (size_t i = 0; i < overlay_words.size(); i += 3) {
      const uint32_t message_index = overlay_words[i];
      const uint32_t field_word = overlay_words[i + 1];
      const uint32_t argument = overlay_words[i + 2];
      const uint32_t opcode = field_word & 7;
      const uint32_t field_id = field_word >> 3;
      uint32_t value;
      if (opcode == kFilterOpcodeSimpleField) {
        value = kFilterKindSimpleField;
      } else if (opcode == kFilterOpcodeFilterString) {
        value = kFilterKindFilterString;
      } else if (opcode == kFilterOpcodeFilterStringWithType) {
        // Only the low 16 bits of the argument reach the kind: 0x10003 gives semantic type 3.
        value = kFilterKindTypedStringBase | (argument & 0xFFFF);
      } else {
        // Nested, range and end-of-message opcodes are refused in an overlay.
        return false;
      }
      // Entries must rise strictly by (message index, field id), and a repeated pair is refused.
      // This lets the merge below use one forward cursor.
      if (!overlay.empty()) {
        const FilterOverlayEntry& last = overlay.back();
        if (message_index < last.message_index ||
            (message_index == last.message_index && field_id <= last.field_id)) {
          return false;
        }
      }
      overlay.push_back({message_index, field_id, value});
    }
  }

  // A program holding only the checksum is a table of no messages: one offset, so message_count is
  // 0 and every Query is refused. Overlay entries would have no message to land in.
  if (program.empty()) {
    if (!overlay.empty())
      return false;
    message_offset_.push_back(0);
    return true;
  }

  uint32_t message_index = 0;
  size_t overlay_pos = 0;
  uint32_t max_nested_index = 0;
  bool last_was_end = false;
  FilterMessageScratch scratch;
  for (size_t i = 0; i < program.size(); ++i) {
    const uint32_t word = program[i];
    const uint32_t opcode = word & 7;
    const uint32_t field_id = word >> 3;
    last_was_end = opcode == kFilterOpcodeEndOfMessage;
    // Field id 0 is valid only on an end-of-message word.
    if (field_id == 0 && opcode != kFilterOpcodeEndOfMessage)
      return false;
    uint32_t argument = 0;
    // These three opcodes take the next word as their argument; a program that ends right after
    // one is refused.
    if (opcode == kFilterOpcodeSimpleFieldRange || opcode == kFilterOpcodeNestedField ||
        opcode == kFilterOpcodeFilterStringWithType) {
      if (i + 1 >= program.size())
        return false;
      argument = program[++i];
    }
    switch (opcode) {
      case kFilterOpcodeSimpleField:
      case kFilterOpcodeNestedField:
      case kFilterOpcodeFilterString:
      case kFilterOpcodeFilterStringWithType: {
        uint32_t value;
        if (opcode == kFilterOpcodeSimpleField) {
          value = kFilterKindSimpleField;
        } else if (opcode == kFilterOpcodeFilterString) {
          value = kFilterKindFilterString;
        } else if (opcode == kFilterOpcodeFilterStringWithType) {
          value = kFilterKindTypedStringBase | argument;
        } else {
          // For a nested field the argument is the target message index, checked against the
          // message count after the loop.
          value = argument;
          max_nested_index = std::max(max_nested_index, argument);
        }
        // Overlay entries of this message with smaller ids are added before this field. An entry
        // with the same id replaces the field's value and is consumed. Entries for larger ids wait
        // for a later field word or the end of the message.
        while (overlay_pos < overlay.size() &&
               overlay[overlay_pos].message_index == message_index &&
               overlay[overlay_pos].field_id <= field_id) {
          const FilterOverlayEntry& entry = overlay[overlay_pos++];
          if (entry.field_id == field_id) {
            value = entry.value;
            break;
          }
          scratch.AddField(entry.field_id, entry.value);
        }
        scratch.AddField(field_id, value);
        break;
      }
      case kFilterOpcodeSimpleFieldRange: {
        const uint32_t end = field_id + argument;  // 32-bit arithmetic: a wrap adds nothing
        // An argument of 0, or one that wraps, adds nothing: 0x1FFFFFFF + 0xFFFFFFFF wraps to
        // 0x1FFFFFFE.
        if (end <= field_id)
          break;
        // A range is split at 128: Range(126, 4) sets direct slots 126 and 127 and adds the triple
        // (128, 130).
        const uint32_t direct_end = std::min(end, kDirectlyIndexedLimit);
        for (uint32_t id = field_id; id < direct_end; ++id) {
          if (scratch.direct.size() <= id)
            scratch.direct.resize(id + 1);
          scratch.direct[id] = kAllowed | kFilterKindSimpleField;
        }
        const uint32_t range_start = std::max(field_id, kDirectlyIndexedLimit);
        if (range_start < end)
          scratch.ranges.insert(scratch.ranges.end(),
                                {range_start, end, kAllowed | kFilterKindSimpleField});
        break;
      }
      case kFilterOpcodeEndOfMessage: {
        // The overlay entries still left for this message have ids above every field seen, so they
        // go after its fields.
        while (overlay_pos < overlay.size() &&
               overlay[overlay_pos].message_index <= message_index) {
          const FilterOverlayEntry& entry = overlay[overlay_pos++];
          scratch.AddField(entry.field_id, entry.value);
        }
        // Each triple must start at or after the previous triple's end (ranges[r - 2]), so Query's
        // scan meets them rising and without overlap. Simple(300) then Simple(200) fails, as 200 <
        // 301.
        for (size_t r = 3; r < scratch.ranges.size(); r += 3) {
          if (scratch.ranges[r] < scratch.ranges[r - 2])
            return false;
        }
        // Block layout: D, the D direct entries, then the triples. The block's start is recorded
        // first, so message i's start is at index i.
        message_offset_.push_back(static_cast<uint32_t>(words_.size()));
        words_.push_back(static_cast<uint32_t>(scratch.direct.size()));
        words_.insert(words_.end(), scratch.direct.begin(), scratch.direct.end());
        words_.insert(words_.end(), scratch.ranges.begin(), scratch.ranges.end());
        scratch.direct.clear();
        scratch.ranges.clear();
        ++message_index;
        break;
      }
      default:
        return false;  // opcodes 6 and 7
    }
  }
  // The program must end with an end-of-message, and every overlay entry must have found its
  // message; an entry for a message past the last one is left over and refuses the load.
  if (!last_was_end || overlay_pos != overlay.size())
    return false;
  // Nested indices must name an existing message. Index 0 always does, since at least one message
  // was closed.
  if (max_nested_index != 0 && max_nested_index >= message_index)
    return false;
  // This last offset marks where the last block ends, so Query can read message_offset_[i + 1] for
  // every message.
  message_offset_.push_back(static_cast<uint32_t>(words_.size()));
  return true;
}

FilterQueryResult FilterBytecodeParser::Query(uint32_t message_index, uint32_t field_id) const {
  FilterQueryResult result;
  // Widened to 64 bits so that message index 0xFFFFFFFF cannot wrap to 0 and pass the check.
  if (static_cast<uint64_t>(message_index) + 1 >= message_offset_.size())
    return result;
  const uint32_t start = message_offset_[message_index];
  const uint32_t end = message_offset_[message_index + 1];
  const uint32_t direct = words_[start];
  uint32_t entry = 0;
  // Direct slots the program never set are zero, so those fields are refused.
  if (field_id < direct) {
    entry = words_[start + 1 + field_id];
  } else {
    // Linear scan over the half-open triples; a field found in no triple keeps entry 0 and is
    // refused.
    for (uint64_t at = uint64_t{start} + 1 + direct; at + 3 <= end; at += 3) {
      if (words_[at] <= field_id && field_id < words_[at + 1]) {
        entry = words_[at + 2];
        break;
      }
    }
  }
  result.allowed = (entry & kAllowed) != 0;
  result.kind = entry & ~kAllowed;
  // The simple-field kind also has every bit of the typed base, so a simple field reports semantic
  // type 0xFFFF; only the plain string kind is left out.
  if ((result.kind & kFilterKindTypedStringBase) == kFilterKindTypedStringBase &&
      result.kind != kFilterKindFilterString) {
    result.semantic_type = result.kind & 0xFFFF;
  }
  return result;
}

void FilterBytecodeParser::Reset() {
  words_.clear();
  message_offset_.clear();
}

}  // namespace lumetra
