// Hostile bytecode and messages for the trace filter, with a fixed seed so that a failure
// reproduces. Random bytecode (valid words with their checksum, then mutated) must load or be
// refused, never crash; random and mutated messages through a loaded filter must give a result
// no longer than the input, and for messages that decode whole (also where the filter enters
// them) exactly what a plain decode-and-re-encode reference gives.

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/encoding/proto_decoder.h"
#include "tracing/filtering/message_filter.h"
#include "tracing/filtering/test/filter_bytecode_builder.h"
#include "tracing/vm/test/patch_program_builder.h"

namespace lumetra {
namespace filter_test {
namespace {

using vm_test::BytesField;
using vm_test::Fixed32Field;
using vm_test::VarIntField;

// Every method draws from the one mt19937, so the seed together with the order of calls fixes each
// input; reordering calls changes all later inputs.
class FilterInputs {
 public:
  explicit FilterInputs(uint32_t seed) : rng_(seed) {}
  // Modulo gives a value in [0, n); n must be nonzero.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }

  // A bytecode of |messages| messages over field ids 1 to 6 (and a few large ones).
  std::vector<uint32_t> Words(uint32_t messages) {
    std::vector<uint32_t> words;
    for (uint32_t m = 0; m < messages; ++m) {
      uint32_t large = 200;
      for (uint32_t id = 1; id <= 6; ++id) {
        // Each id from 1 to 6 gets one of six outcomes with equal odds; ids go out in ascending
        // order.
        switch (Below(6)) {
          case 0:
            break;  // not allowed
          case 1:
            words.push_back(id << 3 | 1);
            break;
          case 2:
            // This case's argument is drawn below |messages|.
            words.insert(words.end(), {id << 3 | 3, Below(messages)});
            break;
          case 3:
            words.push_back(id << 3 | 4);
            break;
          case 4:
            words.insert(words.end(), {id << 3 | 5, Below(4)});
            break;
          default:
            words.insert(words.end(), {id << 3 | 2, Below(3)});
            break;
        }
      }
      // In about one message in three an id from 200 to 299 is added, after ids 1 to 6, so
      // ascending order holds.
      if (OneIn(3)) {
        large += Below(100);
        words.push_back(large << 3 | 1);
      }
      // Each message's words end with a 0 word.
      words.push_back(0);
    }
    return words;
  }

  // One to three edits, each overwriting, truncating at or inserting one byte; stops early once
  // truncation empties the string.
  void Mutate(std::string* bytes) {
    const uint32_t edits = 1 + Below(3);
    for (uint32_t i = 0; i < edits && !bytes->empty(); ++i) {
      const size_t at = Below(static_cast<uint32_t>(bytes->size()));
      switch (Below(3)) {
        case 0:
          (*bytes)[at] = static_cast<char>(rng_());
          break;
        case 1:
          bytes->resize(at);
          break;
        default:
          bytes->insert(at, 1, static_cast<char>(rng_()));
          break;
      }
    }
  }

  // Zero to six fields with ids mostly 1 to 7 and now and then 200 to 319, so some fall outside
  // the bytecode; two kinds in five nest a message, up to depth 4, beyond which the payload is
  // empty.
  std::string Message(int depth) {
    std::string message;
    const uint32_t fields = Below(7);
    for (uint32_t i = 0; i < fields; ++i) {
      const uint32_t id = OneIn(20) ? 200 + Below(120) : 1 + Below(7);
      switch (Below(5)) {
        case 0:
          // A product of two 32-bit draws gives long varints.
          message += VarIntField(id, OneIn(3) ? rng_() * uint64_t{rng_()} : Below(300));
          break;
        case 1:
          message += Fixed32Field(id, rng_());
          break;
        case 2:
          message += BytesField(id, std::string(Below(20), static_cast<char>('a' + Below(26))));
          break;
        default:
          message += BytesField(id, depth < 4 ? Message(depth + 1) : std::string());
          break;
      }
    }
    return message;
  }

  // Up to 63 random bytes, rarely a well-formed message.
  std::string Bytes() {
    std::string bytes(Below(64), '\0');
    for (char& c : bytes)
      c = static_cast<char>(rng_());
    return bytes;
  }

 private:
  std::mt19937 rng_;
};

// Filters |message| as message |index| of |parser| by decoding and re-encoding: the expected
// output. A kept nested length keeps its input width. False when a message the filter would
// enter does not decode to its end (the filter then reports an error).
bool ReferenceFilter(const FilterBytecodeParser& parser, const std::string& message, uint32_t index,
                     std::string* out) {
  ProtoDecoder decoder(message.data(), message.size());
  // ReadField stops on an invalid field; the final bytes_left check tells a clean end from a
  // failed decode.
  for (Field field = decoder.ReadField(); field.valid(); field = decoder.ReadField()) {
    const FilterQueryResult query = parser.Query(index, field.id());
    if (!query.allowed)
      continue;
    // Like FilterOneByte, a value that is not length-delimited is kept only when the field is
    // allowed as a simple field.
    if (field.type() != proto_utils::kWireLengthDelimited) {
      if (!query.simple_field())
        continue;
      AppendWordVarint(uint64_t{field.id()} << 3 | field.type(), out);
      if (field.type() == proto_utils::kWireVarInt) {
        AppendWordVarint(field.as_uint64(), out);
      } else {
        const int size = field.type() == proto_utils::kWireFixed32 ? 4 : 8;
        for (int i = 0; i < size; ++i)
          out->push_back(static_cast<char>(field.as_uint64() >> (8 * i)));
      }
      continue;
    }
    AppendWordVarint(uint64_t{field.id()} << 3 | 2, out);
    const std::string payload(reinterpret_cast<const char*>(field.data()), field.size());
    // Empty payloads are copied rather than entered, as the filter does.
    if (field.size() > 0 && query.nested_message()) {
      std::string child;
      if (!ReferenceFilter(parser, payload, query.kind, &child))
        return false;
      // Child size written into the input length's width, continuation bits on all but the last
      // byte: length 200 and child size 5 give 0x85 0x00.
      std::string width;
      AppendWordVarint(field.size(), &width);
      uint64_t written = child.size();
      for (size_t i = 0; i < width.size(); ++i) {
        out->push_back(static_cast<char>((written & 0x7F) | (i + 1 < width.size() ? 0x80 : 0)));
        written >>= 7;
      }
      *out += child;
    } else {
      AppendWordVarint(field.size(), out);
      *out += payload;
    }
  }
  return decoder.bytes_left() == 0;
}

// Unmutated words one time in four make some loads succeed; both outcomes must appear. A refused
// load must leave no messages; for a loaded one, each nested answer, probed with id 0, ids past
// the table and one message past the last, must name an existing message.
TEST(MessageFilterFuzzTest, HostileBytecodeLoadsOrIsRefused) {
  FilterInputs inputs(214);
  int loaded = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string bytecode = EncodeWords(inputs.Words(1 + inputs.Below(4)));
    if (!inputs.OneIn(4))
      inputs.Mutate(&bytecode);
    std::string overlay;
    if (inputs.OneIn(3)) {
      overlay = EncodeWords({0, (1 + inputs.Below(8)) << 3 | inputs.Below(8), inputs.Below(9)});
      if (inputs.OneIn(2))
        inputs.Mutate(&overlay);
    }
    FilterBytecodeParser parser;
    parser.set_suppress_logs(true);
    const bool ok = parser.Load(bytecode.data(), bytecode.size(),
                                overlay.empty() ? nullptr : overlay.data(), overlay.size());
    loaded += ok;
    if (!ok) {
      ASSERT_EQ(0u, parser.message_count());
      continue;
    }
    for (uint32_t m = 0; m <= parser.message_count(); ++m) {
      for (uint32_t f : {0u, 1u, 6u, 127u, 128u, 250u, 0xFFFFFFFFu}) {
        const FilterQueryResult r = parser.Query(m, f);
        if (r.allowed && r.nested_message()) {
          ASSERT_LT(r.kind, parser.message_count());
        }
      }
    }
  }
  EXPECT_GT(loaded, 0);
  EXPECT_LT(loaded, 3000);
}

// Every result must be no longer than its input and empty on error. When the reference decodes the
// whole message, the filter must succeed and match it byte for byte; empty messages are skipped,
// since the filter reports them as errors.
TEST(MessageFilterFuzzTest, RandomMessagesFilterLikeTheReference) {
  FilterInputs inputs(215);
  for (int i = 0; i < 300; ++i) {
    const uint32_t messages = 1 + inputs.Below(4);
    const std::string bytecode = EncodeWords(inputs.Words(messages));
    MessageFilter filter;
    // Generated words with no mutation must always load.
    ASSERT_TRUE(filter.LoadBytecode(bytecode.data(), bytecode.size(), nullptr, 0));
    for (int j = 0; j < 10; ++j) {
      std::string message = inputs.Message(0);
      const bool well_formed = !inputs.OneIn(3);
      if (!well_formed) {
        if (inputs.OneIn(2))
          inputs.Mutate(&message);
        else
          message = inputs.Bytes();
      }
      FilteredOutput out = filter.FilterMessage(message.data(), message.size());
      ASSERT_LE(out.size, message.size());
      if (out.error) {
        ASSERT_EQ(0u, out.size);
      }
      std::string expected;
      // The reference uses the filter's own loaded table, so both answer the same queries.
      if (message.empty() || !ReferenceFilter(filter.config().bytecode, message, 0, &expected)) {
        continue;
      }
      ASSERT_FALSE(out.error) << i << "/" << j;
      ASSERT_EQ(expected, std::string(reinterpret_cast<const char*>(out.data.get()), out.size))
          << i << "/" << j;
    }
  }
}

}  // namespace
}  // namespace filter_test
}  // namespace lumetra
