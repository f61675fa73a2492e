/*
 * Tests of FilterBytecodeParser that build programs and overlays with the test builders, load them
 * with logging silenced, and check Query's answers and message_count. They cover the checksum-only
 * table, what each entry kind reports across the direct/range split, ranges that add nothing, and
 * the refusal paths of Load for both bytecode and overlay. They also cover orders and nested
 * indices that must still load, and how overlay entries merge into the program's messages. Refused
 * loads are checked to leave nothing allowed.
 */
#include "tracing/filtering/filter_bytecode_parser.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/filtering/test/filter_bytecode_builder.h"

namespace lumetra {
namespace filter_test {
namespace {

// An empty overlay string is passed as null, so Load treats it as no overlay.
bool LoadParser(FilterBytecodeParser* parser, const std::string& bytecode,
                const std::string& overlay = std::string()) {
  parser->set_suppress_logs(true);
  return parser->Load(bytecode.data(), bytecode.size(), overlay.empty() ? nullptr : overlay.data(),
                      overlay.size());
}

TEST(FilterBytecodeParserTest, ChecksumAloneIsATableOfNoMessages) {
  const std::string checksum_only = EncodeWords({});
  EXPECT_EQ(std::string("\xA5\xC6\x88\xA1\x08", 5), checksum_only);  // 0x84222325
  FilterBytecodeParser parser;
  ASSERT_TRUE(LoadParser(&parser, checksum_only));
  EXPECT_EQ(0u, parser.message_count());
  EXPECT_FALSE(parser.Query(0, 1).allowed);
  // Overlay entries need messages to land in.
  EXPECT_FALSE(LoadParser(&parser, checksum_only, FilterOverlayBuilder().Entry(0, 1, 1).Build()));
}

TEST(FilterBytecodeParserTest, EntriesTellWhatEachFieldIs) {
  FilterBytecodeBuilder b;
  b.Simple(1).Nested(2, 1).String(3).TypedString(4, 7).Simple(300).EndMessage();
  b.Range(126, 4).Nested(5, 0).EndMessage();
  FilterBytecodeParser parser;
  ASSERT_TRUE(LoadParser(&parser, b.Build()));
  EXPECT_EQ(2u, parser.message_count());

  struct Case {
    uint32_t message, field;
    bool allowed;
    uint32_t kind, semantic_type;
  };
  // Simple fields report semantic type 0xFFFF because their kind has all the typed-base bits. A
  // nested field reports its target index as its kind, here 1 and 0. Message 1's Range(126, 4)
  // covers 126 to 129 across the direct/range split. Message 2 is past the two messages, and
  // 0xFFFFFFFF checks that the bounds test does not wrap.
  const Case cases[] = {
      {0, 1, true, kFilterKindSimpleField, 0xFFFF},
      {0, 2, true, 1, 0},
      {0, 3, true, kFilterKindFilterString, 0},
      {0, 4, true, kFilterKindTypedStringBase | 7, 7},
      {0, 5, false, 0, 0},
      {0, 300, true, kFilterKindSimpleField, 0xFFFF},
      {0, 301, false, 0, 0},
      {1, 125, false, 0, 0},
      {1, 126, true, kFilterKindSimpleField, 0xFFFF},
      {1, 127, true, kFilterKindSimpleField, 0xFFFF},
      {1, 128, true, kFilterKindSimpleField, 0xFFFF},
      {1, 129, true, kFilterKindSimpleField, 0xFFFF},
      {1, 130, false, 0, 0},
      {1, 5, true, 0, 0},
      {2, 1, false, 0, 0},
      {0xFFFFFFFF, 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.message << "/" << c.field);
    const FilterQueryResult r = parser.Query(c.message, c.field);
    EXPECT_EQ(c.allowed, r.allowed);
    EXPECT_EQ(c.kind, r.kind);
    EXPECT_EQ(c.semantic_type, r.semantic_type);
  }
}

TEST(FilterBytecodeParserTest, RangesThatAddNothing) {
  FilterBytecodeBuilder b;
  // Range(10, 0) is empty and Range(0x1FFFFFFF, 0xFFFFFFFF) wraps in 32 bits, so neither allows
  // anything, while the message still loads.
  b.Range(10, 0).Range(0x1FFFFFFF, 0xFFFFFFFF).Simple(1).EndMessage();
  FilterBytecodeParser parser;
  ASSERT_TRUE(LoadParser(&parser, b.Build()));
  EXPECT_FALSE(parser.Query(0, 10).allowed);
  EXPECT_FALSE(parser.Query(0, 0x1FFFFFFF).allowed);
  EXPECT_TRUE(parser.Query(0, 1).allowed);
}

// Every malformed bytecode is refused and leaves nothing allowed, also after a good Load.
TEST(FilterBytecodeParserTest, MalformedBytecodeIsRefused) {
  std::string wrong_checksum = FilterBytecodeBuilder().Simple(1).EndMessage().Build();
  wrong_checksum.back() ^= 1;
  // Ten bytes with the continuation bit set: the decoder stops after ten bytes without seeing an
  // end.
  std::string eleven_byte_varint(10, '\x80');
  eleven_byte_varint += '\x01';
  struct Case {
    const char* what;
    std::string bytecode;
  };
  // In the opcode 6, opcode 7 and field id 0 cases the first word is bad. In the missing-argument
  // case an end-of-message is followed by a nested word with nothing after it. Nested index 5 is
  // refused because five messages have indices 0 to 4.
  const Case cases[] = {
      {"empty", std::string()},
      {"varint cut off", std::string("\x09\x80", 2)},
      {"varint longer than ten bytes", eleven_byte_varint},
      {"checksum mismatch", wrong_checksum},
      {"opcode 6", EncodeWords({1 << 3 | 6, 0})},
      {"opcode 7", EncodeWords({1 << 3 | 7, 0})},
      {"field id 0", EncodeWords({0 << 3 | 1, 0})},
      {"missing argument", EncodeWords({0, 1 << 3 | 3})},
      {"no closing end of message", FilterBytecodeBuilder().Simple(1).Build()},
      {"nested index past the last message", FilterBytecodeBuilder()
                                                 .Nested(1, 5)
                                                 .EndMessage()
                                                 .EndMessage()
                                                 .EndMessage()
                                                 .EndMessage()
                                                 .EndMessage()
                                                 .Build()},
      {"large ids out of order",
       FilterBytecodeBuilder().Simple(300).Simple(200).EndMessage().Build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FilterBytecodeParser parser;
    // A good load comes first, so the checks show that a refused load also clears an earlier
    // table.
    ASSERT_TRUE(LoadParser(&parser, FilterBytecodeBuilder().Simple(1).EndMessage().Build()));
    EXPECT_FALSE(LoadParser(&parser, c.bytecode));
    EXPECT_FALSE(parser.Query(0, 1).allowed);
    EXPECT_EQ(0u, parser.message_count());
  }
}

TEST(FilterBytecodeParserTest, OrderAndNestedIndicesThatLoad) {
  FilterBytecodeParser parser;
  // Small ids in any order; nested index 0 always; the last of five messages.
  EXPECT_TRUE(LoadParser(&parser, FilterBytecodeBuilder()
                                      .Simple(5)
                                      .Simple(2)
                                      .Nested(3, 0)
                                      .Nested(4, 4)
                                      .EndMessage()
                                      .EndMessage()
                                      .EndMessage()
                                      .EndMessage()
                                      .EndMessage()
                                      .Build()));
  // A nested field's kind is its target index, here the last of the five messages.
  EXPECT_EQ(4u, parser.Query(0, 4).kind);
  // Large ids load when they rise.
  EXPECT_TRUE(
      LoadParser(&parser, FilterBytecodeBuilder().Simple(200).Simple(300).EndMessage().Build()));
}

TEST(FilterBytecodeParserTest, OverlayReplacesAndAddsFields) {
  FilterBytecodeBuilder b;
  b.Simple(2).Simple(5).EndMessage().Simple(1).EndMessage();
  // Entries are given as message, field id, opcode and an optional argument, in strictly rising
  // order.
  const std::string overlay = FilterOverlayBuilder()
                                  .Entry(0, 1, 1)             // before field 2: added
                                  .Entry(0, 2, 4)             // replaces the simple field 2
                                  .Entry(0, 400, 5, 0x10003)  // after the last field: added
                                  .Entry(1, 7, 1)             // message 1, added at its end
                                  .Build();
  FilterBytecodeParser parser;
  ASSERT_TRUE(LoadParser(&parser, b.Build(), overlay));
  EXPECT_TRUE(parser.Query(0, 1).simple_field());
  EXPECT_EQ(kFilterKindFilterString, parser.Query(0, 2).kind);
  EXPECT_TRUE(parser.Query(0, 5).simple_field());
  EXPECT_EQ(kFilterKindTypedStringBase | 3, parser.Query(0, 400).kind);  // low 16 bits only
  EXPECT_EQ(3u, parser.Query(0, 400).semantic_type);
  EXPECT_TRUE(parser.Query(1, 7).simple_field());
  // Fields of the program that no overlay entry touches stay as they were.
  EXPECT_TRUE(parser.Query(1, 1).simple_field());
}

TEST(FilterBytecodeParserTest, MalformedOverlayIsRefused) {
  const std::string bytecode = FilterBytecodeBuilder().Simple(2).EndMessage().Build();
  struct Case {
    const char* what;
    std::string overlay;
  };
  // Repeated and descending pairs break the strict order. Two words are not a whole triple. Opcode
  // 3 (nested) is refused in an overlay. Message 1 does not exist in a one-message program, so its
  // entry is left over.
  const Case cases[] = {
      {"repeated pair", FilterOverlayBuilder().Entry(0, 2, 4).Entry(0, 2, 1).Build()},
      {"descending pair", FilterOverlayBuilder().Entry(0, 3, 4).Entry(0, 2, 1).Build()},
      {"not whole triples", EncodeWords({0, 2 << 3 | 1})},
      {"nested opcode", FilterOverlayBuilder().Entry(0, 2, 3).Build()},
      {"message past the bytecode", FilterOverlayBuilder().Entry(1, 2, 1).Build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FilterBytecodeParser parser;
    EXPECT_FALSE(LoadParser(&parser, bytecode, c.overlay));
    // Field 2 was allowed by the bytecode alone, so a refused overlay empties the whole table.
    EXPECT_FALSE(parser.Query(0, 2).allowed);
  }
}

}  // namespace
}  // namespace filter_test
}  // namespace lumetra
