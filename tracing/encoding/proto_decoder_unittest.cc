/*
 * Exercises the decoders on hand-written byte strings and on messages built with
 * HeapBufferedProtoMessage. The plain ProtoDecoder is checked for where it stops on each kind of
 * malformed field, for skipping oversized ids, for value conversions and for re-encoding fields
 * byte for byte, and ReadPackedVarInts for complete, cut and empty payloads. TypedProtoDecoder is
 * checked for last-occurrence slots, arrival order of repeated fields, growth onto the heap and
 * schemas wider than the inline slots. A seeded mutation loop feeds damaged messages to both
 * decoders and checks that every payload they report lies inside the block.
 */
#include "tracing/encoding/proto_decoder.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/encoding/scattered_heap_buffer.h"

namespace lumetra {
namespace {

// Lets tests spell out exact tags and varint bytes.
std::string DecoderBytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values)
    bytes.push_back(static_cast<char>(v));
  return bytes;
}

TEST(ProtoDecoderTest, EmptyBufferIsAWholeSuccess) {
  // No field and nothing unread: an empty buffer counts as fully parsed.
  ProtoDecoder decoder("", 0);
  EXPECT_FALSE(decoder.ReadField().valid());
  EXPECT_EQ(0u, decoder.bytes_left());
}

TEST(ProtoDecoderTest, MalformedFieldsStopTheReaderAtTheirTag) {
  // Bytes left are counted from the bad field's tag: a length of 5 with only 2 payload bytes
  // leaves all 4 bytes.
  struct Case {
    const char* name;
    std::string bytes;
    size_t fields_read;
    size_t bytes_left;
  } cases[] = {
      {"tag at the last byte", DecoderBytes({0x08, 0x01, 0x10}), 1, 1},
      {"id 0", DecoderBytes({0x08, 0x01, 0x00, 0x01}), 1, 2},
      {"group start", DecoderBytes({0x0B, 0x01}), 0, 2},
      {"group end", DecoderBytes({0x0C, 0x01}), 0, 2},
      {"wire type 6", DecoderBytes({0x0E, 0x01}), 0, 2},
      {"length past the end", DecoderBytes({0x12, 0x05, 'a', 'b'}), 0, 4},
      {"truncated varint", DecoderBytes({0x08, 0x81}), 0, 2},
      {"eleven-byte varint",
       DecoderBytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), 0,
       12},
      {"short fixed64", DecoderBytes({0x09, 1, 2, 3, 4, 5, 6, 7}), 0, 8},
      {"short fixed32", DecoderBytes({0x0D, 1, 2, 3}), 0, 4},
      {"empty string at the end is fine", DecoderBytes({0x12, 0x00}), 1, 0},
  };
  // 0x08 0x01 0x10 reads field 1 = 1, then tag 0x10 has nothing after it, leaving 1 byte; 0x0B and
  // 0x0C are id 1 with group wire types 3 and 4; the eleven-byte varint is refused at its tag,
  // leaving all 12.
  for (const Case& c : cases) {
    ProtoDecoder decoder(c.bytes);
    size_t read = 0;
    while (decoder.ReadField().valid())
      ++read;
    EXPECT_EQ(c.fields_read, read) << c.name;
    EXPECT_EQ(c.bytes_left, decoder.bytes_left()) << c.name;
    // Later calls keep returning the empty field without moving.
    EXPECT_FALSE(decoder.ReadField().valid()) << c.name;
    EXPECT_EQ(c.bytes_left, decoder.bytes_left()) << c.name;
  }
}

TEST(ProtoDecoderTest, OversizedIdsAreSkippedAndReadingGoesOn) {
  // Field id 2^24 (tag 0x8000000 as a varint) with a varint, then field 1.
  const std::string bytes = DecoderBytes({0x80, 0x80, 0x80, 0x40, 0x05, 0x08, 0x07});
  ProtoDecoder decoder(bytes);
  // The oversized field and its value 0x05 are consumed and skipped, so field 1 with value 7 comes
  // first.
  const Field field = decoder.ReadField();
  EXPECT_EQ(1u, field.id());
  EXPECT_EQ(7u, field.as_uint32());
  EXPECT_FALSE(decoder.ReadField().valid());
  EXPECT_EQ(0u, decoder.bytes_left());
}

TEST(ProtoDecoderTest, ValuesReadAsTheirKinds) {
  HeapBufferedProtoMessage message;
  message->AppendVarInt(1, proto_utils::ZigZagEncode(-5));
  message->AppendFixed64(2, -2.5);
  message->AppendFixed32(3, 1.5f);
  message->AppendVarInt(4, int32_t{-7});
  message->AppendString(5, "text");
  const std::string bytes = message.SerializeAsString();
  ProtoDecoder decoder(bytes);
  // -5 is stored zigzag-encoded and decoded back by as_sint64.
  EXPECT_EQ(-5, decoder.ReadField().as_sint64());
  EXPECT_EQ(-2.5, decoder.ReadField().as_double());
  EXPECT_EQ(1.5f, decoder.ReadField().as_float());
  EXPECT_EQ(-7, decoder.ReadField().as_int32());
  const Field text = decoder.ReadField();
  std::string copy = "old";
  // The earlier "old" contents are replaced, not appended to.
  text.CopyToString(&copy);
  EXPECT_EQ("text", copy);
}

TEST(ProtoDecoderTest, AppendEncodedRebuildsTheFields) {
  HeapBufferedProtoMessage message;
  // Covers every wire type AppendEncoded writes: a six-byte varint (2^40), a 200-byte string whose
  // length needs two varint bytes, and a nested message that comes back as a length-delimited
  // field.
  message->AppendVarInt(1, uint64_t{1} << 40);
  message->AppendFixed64(2, uint64_t{3});
  message->AppendString(3, std::string(200, 'k'));
  message->AppendFixed32(4, uint32_t{9});
  message->BeginNestedMessage(5)->AppendVarInt(1, uint32_t{2});
  const std::string bytes = message.SerializeAsString();
  ProtoDecoder decoder(bytes);
  std::string rebuilt;
  for (Field f = decoder.ReadField(); f.valid(); f = decoder.ReadField())
    f.AppendEncoded(&rebuilt);
  EXPECT_EQ(bytes, rebuilt);
}

TEST(ProtoDecoderTest, PackedVarInts) {
  std::vector<uint64_t> values;
  const std::string good = DecoderBytes({0x01, 0x82, 0x01});
  // The Field is built by hand with id 1 and wire type 2; 0x01 is 1 and 0x82 0x01 is 2 + 128 =
  // 130.
  EXPECT_TRUE(ReadPackedVarInts(Field(reinterpret_cast<uintptr_t>(good.data()), 3, 1, 2), &values));
  EXPECT_EQ((std::vector<uint64_t>{1, 130}), values);
  values.clear();
  const std::string cut = DecoderBytes({0x01, 0x82});
  // 0x82 leaves the second varint open at the end: false, with the 1 before it kept.
  EXPECT_FALSE(ReadPackedVarInts(Field(reinterpret_cast<uintptr_t>(cut.data()), 2, 1, 2), &values));
  EXPECT_EQ((std::vector<uint64_t>{1}), values);
  values.clear();
  EXPECT_TRUE(ReadPackedVarInts(Field(0, 0, 1, 2), &values));
  EXPECT_TRUE(values.empty());
}

TEST(TypedProtoDecoderTest, SlotsKeepTheLastOccurrenceAndRepeatedOnesInOrder) {
  HeapBufferedProtoMessage message;
  message->AppendVarInt(2, uint32_t{10});  // a
  message->AppendVarInt(1, uint32_t{99});
  message->AppendVarInt(2, uint32_t{20});  // b
  message->AppendVarInt(7, uint32_t{5});   // beyond the schema: dropped
  message->AppendVarInt(2, uint32_t{30});  // c
  const std::string bytes = message.SerializeAsString();
  // Slots cover ids 0 to 3, so field 7 is dropped.
  TypedProtoDecoder<3> decoder(bytes);
  EXPECT_EQ(0u, decoder.bytes_left());
  EXPECT_EQ(30u, decoder.Get(2).as_uint32());
  EXPECT_EQ(99u, decoder.Get(1).as_uint32());
  EXPECT_FALSE(decoder.Get(3).valid());
  // 10 moves to overflow when 20 arrives and 20 when 30 arrives; the iterator walks 10 and 20
  // there and ends at the slot's 30.
  std::vector<uint32_t> repeated;
  for (auto it = decoder.GetRepeated(2); it; ++it)
    repeated.push_back(it->as_uint32());
  EXPECT_EQ((std::vector<uint32_t>{10, 20, 30}), repeated);
  // An id that never appeared gives an iterator that is already done.
  EXPECT_FALSE(decoder.GetRepeated(3).valid());
  // ReadField, unlike the typed decoder, returns the field beyond the schema.
  ProtoDecoder plain(bytes);
  int sevens = 0;
  for (Field f = plain.ReadField(); f.valid(); f = plain.ReadField())
    sevens += f.id() == 7;
  EXPECT_EQ(1, sevens);
}

TEST(TypedProtoDecoderTest, ManyRepeatedFieldsMoveToTheHeap) {
  HeapBufferedProtoMessage message;
  // 5000 fields over ids 1 to 3 put 4997 earlier occurrences into overflow; storage grows at 100
  // to 2052, at 2052 to 4104 and at 4104 to 8208.
  for (uint32_t i = 0; i < 5000; ++i)
    message->AppendVarInt(1 + i % 3, i);
  const std::string bytes = message.SerializeAsString();
  TypedProtoDecoder<3> decoder(bytes);
  EXPECT_EQ(0u, decoder.bytes_left());
  for (uint32_t id = 1; id <= 3; ++id) {
    uint32_t expected = id - 1;
    size_t count = 0;
    // Values of an id run id - 1, id + 2, ... in steps of 3, so the check also shows growth kept
    // arrival order.
    for (auto it = decoder.GetRepeated(id); it; ++it, ++count, expected += 3)
      ASSERT_EQ(expected, it->as_uint32());
    // Each id occurs 1666 or 1667 times.
    EXPECT_GT(count, 1600u);
  }
}

TEST(TypedProtoDecoderTest, SchemasWiderThanTheInlineSlots) {
  HeapBufferedProtoMessage message;
  message->AppendVarInt(150, uint32_t{3});
  message->AppendVarInt(150, uint32_t{4});
  const std::string bytes = message.SerializeAsString();
  // 201 slots exceed the 100 inline ones, so the constructor moves to 2249 heap slots (201 + 2048)
  // before parsing.
  TypedProtoDecoder<200> decoder(bytes);
  EXPECT_EQ(4u, decoder.Get(150).as_uint32());
  size_t count = 0;
  for (auto it = decoder.GetRepeated(150); it; ++it)
    ++count;
  EXPECT_EQ(2u, count);
}

// Hostile input: mutated messages must never make a reader touch memory outside the buffer.
TEST(ProtoDecoderFuzzTest, MutatedMessagesStayInsideTheirBuffer) {
  HeapBufferedProtoMessage message(16, 64);
  message->AppendVarInt(1, uint64_t{123456789});
  message->AppendString(2, "some text");
  ProtoMessage* child = message->BeginNestedMessage(3);
  child->AppendFixed64(1, uint64_t{7});
  child->AppendFixed32(2, uint32_t{8});
  child->BeginNestedMessage(3)->AppendString(1, std::string(40, 'n'));
  message->AppendVarInt(4, int32_t{-1});
  const std::string seed = message.SerializeAsString();
  // A fixed seed makes every run apply the same mutations, so a failure repeats.
  std::mt19937 random(2024);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = seed;
    // One to four mutations per round, each overwriting a byte, truncating, or inserting a byte.
    const int mutations = 1 + static_cast<int>(random() % 4);
    for (int m = 0; m < mutations; ++m) {
      switch (random() % 3) {
        case 0:
          if (!bytes.empty())
            bytes[random() % bytes.size()] = static_cast<char>(random());
          break;
        case 1:
          bytes.resize(random() % (bytes.size() + 1));
          break;
        case 2:
          bytes.insert(random() % (bytes.size() + 1), 1, static_cast<char>(random()));
          break;
      }
    }
    // Copy into an exactly sized heap block so that reading past it is a real overrun.
    std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size() + 1]);
    memcpy(block.get(), bytes.data(), bytes.size());
    const uint8_t* begin = block.get();
    const uint8_t* end = begin + bytes.size();
    // Regions still to decode; each length-delimited payload is pushed and read as a nested
    // message, since mutation can make any of them look like one.
    std::vector<std::pair<const uint8_t*, size_t>> pending = {{begin, bytes.size()}};
    while (!pending.empty()) {
      auto [data, size] = pending.back();
      pending.pop_back();
      ProtoDecoder decoder(data, size);
      for (Field f = decoder.ReadField(); f.valid(); f = decoder.ReadField()) {
        if (f.type() == 2) {
          ASSERT_GE(f.data(), begin);
          ASSERT_LE(f.data() + f.size(), end);
          // At most 64 pending regions bound the work per round.
          if (pending.size() < 64)
            pending.emplace_back(f.data(), f.size());
        }
      }
      ASSERT_LE(decoder.bytes_left(), size);
      // The typed decoder parses the same region, and every occurrence its iterators reach must
      // also point inside the block.
      TypedProtoDecoder<5> typed(data, size);
      for (uint32_t id = 1; id <= 5; ++id) {
        for (auto it = typed.GetRepeated(id); it; ++it) {
          if (it->type() == 2) {
            ASSERT_GE(it->data(), begin);
            ASSERT_LE(it->data() + it->size(), end);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace lumetra
