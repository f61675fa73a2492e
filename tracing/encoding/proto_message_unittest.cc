/*
 * Checks the writer against exact byte encodings, a field decoder and protoc. It covers single
 * fields of each wire type, scattered bytes, length compaction around 127 and 128, stack-ordered
 * arena blocks, fields and length fields split by tiny slices, reuse after Reset, delegate failure
 * messages and a seeded random-tree round trip. Most tests fill a HeapBufferedProtoMessage and
 * compare SerializeAsBytes with hand-built bytes. Small slice sizes in its constructor force
 * writes across range boundaries.
 */
#include "tracing/encoding/proto_message.h"

#include <stdint.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "testing/native_protoc.h"
#include "tracing/encoding/proto_decoder.h"
#include "tracing/encoding/scattered_heap_buffer.h"

namespace lumetra {
namespace {

// Each int is narrowed to uint8_t, so hex bytes and character literals can mix in one list.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int v : values)
    bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

// Each tag byte is field_id << 3 | wire type. For example, field 1000 gives 8000, encoded as 0xC0
// 0x3E, and 300 encodes as 0xAC 0x02. The empty nested child compacts to 0x3A 0x00.
TEST(ProtoMessageTest, FieldEncodings) {
  struct Case {
    const char* name;
    void (*write)(ProtoMessage*);
    std::vector<uint8_t> expected;
  } cases[] = {
      {"varint", [](ProtoMessage* m) { m->AppendVarInt(1, uint64_t{300}); },
       Bytes({0x08, 0xAC, 0x02})},
      {"uint32 max", [](ProtoMessage* m) { m->AppendVarInt(1, uint32_t{4294967295u}); },
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"negative int32", [](ProtoMessage* m) { m->AppendVarInt(2, int32_t{-1}); },
       Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"tiny", [](ProtoMessage* m) { m->AppendTinyVarInt(3, 1); }, Bytes({0x18, 0x01})},
      {"fixed64", [](ProtoMessage* m) { m->AppendFixed64(4, uint64_t{0x0102030405060708}); },
       Bytes({0x21, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})},
      {"double", [](ProtoMessage* m) { m->AppendFixed64(4, 1.0); },
       Bytes({0x21, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"fixed32", [](ProtoMessage* m) { m->AppendFixed32(5, uint32_t{0x01020304}); },
       Bytes({0x2D, 0x04, 0x03, 0x02, 0x01})},
      {"float", [](ProtoMessage* m) { m->AppendFixed32(5, 1.0f); },
       Bytes({0x2D, 0, 0, 0x80, 0x3F})},
      {"string", [](ProtoMessage* m) { m->AppendString(6, "hi"); }, Bytes({0x32, 0x02, 'h', 'i'})},
      {"empty bytes", [](ProtoMessage* m) { m->AppendBytes(6, "", 0); }, Bytes({0x32, 0x00})},
      {"big field id", [](ProtoMessage* m) { m->AppendVarInt(1000, uint32_t{1}); },
       Bytes({0xC0, 0x3E, 0x01})},
      {"raw", [](ProtoMessage* m) { m->AppendRawBytes(std::string("\x08\x01", 2)); },
       Bytes({0x08, 0x01})},
      {"empty nested", [](ProtoMessage* m) { m->BeginNestedMessage(7); }, Bytes({0x3A, 0x00})},
  };
  // A fresh message for each case keeps the outputs from mixing.
  for (const Case& c : cases) {
    HeapBufferedProtoMessage message;
    c.write(message.get());
    EXPECT_EQ(c.expected, message.SerializeAsBytes()) << c.name;
  }
}

// Two ranges give one field: the tag 0x12 (field 2, length-delimited) and a single length of 3.
TEST(ProtoMessageTest, ScatteredBytesAreOneField) {
  HeapBufferedProtoMessage message;
  uint8_t a[] = {'a', 'b'};
  uint8_t b[] = {'c'};
  const ContiguousMemoryRange ranges[] = {{a, a + 2}, {b, b + 1}};
  EXPECT_EQ(3u, message->AppendScatteredBytes(2, ranges, 2));
  EXPECT_EQ(Bytes({0x12, 0x03, 'a', 'b', 'c'}), message.SerializeAsBytes());
}

// A root with no fields has no tag and no size field, so it serializes to zero bytes.
TEST(ProtoMessageTest, EmptyRootSerializesToNothing) {
  HeapBufferedProtoMessage message;
  EXPECT_TRUE(message.SerializeAsBytes().empty());
  EXPECT_EQ("", message.SerializeAsString());
}

// Body sizes on both sides of 127 check where compaction stops.
TEST(ProtoMessageTest, NestedLengthsAreCompactedUpTo127Bytes) {
  for (uint32_t body : {0u, 2u, 3u, 126u, 127u, 128u, 129u, 300u}) {
    // Large slices keep everything in one range, so only the size decides compaction.
    HeapBufferedProtoMessage message(4096, 4096);
    ProtoMessage* child = message->BeginNestedMessage(1);
    // One string field of |body| bytes in all: tag, length varint and payload.
    if (body > 0)
      child->AppendString(2, std::string(body - (body < 130 ? 2 : 3), 'x'));
    // The root has no length prefix, so its size equals the serialized length.
    const uint32_t parent_size = message->Finalize();
    const std::vector<uint8_t> bytes = message.SerializeAsBytes();
    ASSERT_EQ(parent_size, bytes.size()) << body;
    if (body <= 127) {
      ASSERT_EQ(2u + body, bytes.size()) << body;
      EXPECT_EQ(body, bytes[1]) << body;
    } else {
      // These bodies keep the tag plus a padded 4-byte length; for example, 300 becomes 0xAC 0x82
      // 0x80 0x00.
      ASSERT_EQ(5u + body, bytes.size()) << body;
      EXPECT_EQ(Bytes({0x0A, static_cast<int>((body & 0x7F) | 0x80),
                       static_cast<int>(((body >> 7) & 0x7F) | 0x80), 0x80, 0x00}),
                std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5))
          << body;
    }
  }
}

// The body is 1 tag byte, 1 length byte and 126 payload bytes, so it is 128 bytes, one over the
// compaction limit.
TEST(ProtoMessageTest, A128ByteBodyKeepsTheRedundantLength) {
  HeapBufferedProtoMessage message;
  message->BeginNestedMessage(1)->AppendString(2, std::string(126, 'y'));  // 1 + 1 + 126
  const std::vector<uint8_t> bytes = message.SerializeAsBytes();
  ASSERT_EQ(1u + 4u + 128u, bytes.size());
  EXPECT_EQ(Bytes({0x0A, 0x80, 0x81, 0x80, 0x00}),
            std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5));
}

// The child compacts to 0x0A 0x02 0x08 0x05 before the parent's field 0x10 0x06 is appended.
TEST(ProtoMessageTest, WritingToTheParentEndsTheChildAndFinalizeIsIdempotent) {
  HeapBufferedProtoMessage message;
  ProtoMessage* child = message->BeginNestedMessage(1);
  child->AppendVarInt(1, uint32_t{5});
  message->AppendVarInt(2, uint32_t{6});
  EXPECT_TRUE(child->is_finalized() || message->open_child() == nullptr);
  EXPECT_EQ(nullptr, message->open_child());
  // A second Finalize must return the same size and must not write a length again.
  const uint32_t first = message->Finalize();
  const uint32_t second = message->Finalize();
  EXPECT_EQ(first, second);
  EXPECT_EQ(Bytes({0x0A, 0x02, 0x08, 0x05, 0x10, 0x06}), message.SerializeAsBytes());
}

// Each arena block has 16 slots, so 17 open levels need a second block. Root's Finalize ends them
// innermost first, and the emptied second block is freed.
TEST(ProtoMessageTest, SeventeenOpenLevelsUseASecondArenaBlockAndGiveItBack) {
  ScatteredHeapBuffer buffer(4096, 4096);
  ChunkedStreamWriter writer(&buffer);
  // The buffer needs its writer before it hands out ranges; the death test below checks this.
  buffer.set_writer(&writer);
  ProtoMessageArena arena;
  ProtoMessage root;
  root.Reset(&writer, &arena);
  ProtoMessage* level = &root;
  for (int i = 0; i < 17; ++i)
    level = level->BeginNestedMessage(1);
  EXPECT_EQ(2u, arena.block_count_for_testing());
  root.Finalize();
  EXPECT_EQ(1u, arena.block_count_for_testing());
  // Seventeen empty levels: each length is one byte after compaction.
  EXPECT_EQ(34u, buffer.StitchSlices().size());
}

TEST(ProtoMessageTest, LengthFieldThatDoesNotFitGoesToTheNextRange) {
  // 8-byte slices: after a 6-byte field only 2 bytes remain, too few for a length field.
  HeapBufferedProtoMessage message(8, 8);
  message->AppendString(1, "abcd");                      // 6 bytes
  ProtoMessage* child = message->BeginNestedMessage(2);  // tag at byte 7, length in slice 2
  child->AppendVarInt(1, uint32_t{1});
  const std::vector<uint8_t> bytes = message.SerializeAsBytes();
  // The child's length still compacts to 0x02 because its body follows the length field within the
  // second slice.
  EXPECT_EQ(Bytes({0x0A, 0x04, 'a', 'b', 'c', 'd', 0x12, 0x02, 0x08, 0x01}), bytes);
  const auto& slices = message.GetSlices();
  ASSERT_EQ(2u, slices.size());
  EXPECT_EQ(1u, slices[0].unused_bytes);  // the abandoned byte of the first slice
  std::vector<ContiguousMemoryRange> ranges = message.GetRanges();
  ASSERT_EQ(2u, ranges.size());
  EXPECT_EQ(7u, ranges[0].size());
}

TEST(ProtoMessageTest, VarIntsAtEveryDistanceFromTheRangeEndReadBackWhole) {
  // 16-byte slices hold less than a largest tag and value (15 bytes) at most offsets, so each
  // field is encoded either in place or across the slice boundary.
  const struct {
    uint32_t field_id;
    uint64_t value;
  } cases[] = {{1, 0}, {15, 127}, {16, 128}, {2047, uint64_t{1} << 35}, {(1u << 29) - 1, ~0ull}};
  for (const auto& c : cases) {
    HeapBufferedProtoMessage reference;
    reference->AppendVarInt(c.field_id, c.value);
    const std::vector<uint8_t> field = reference.SerializeAsBytes();
    // Filler of 0 to 31 bytes moves the field start across two 16-byte slice boundaries.
    for (size_t filler = 0; filler < 32; ++filler) {
      HeapBufferedProtoMessage message(16, 16);
      const std::string fill(filler, 'x');
      message->AppendRawBytes(fill);
      message->AppendVarInt(c.field_id, c.value);
      // The second copy starts right after the first, at a different offset from the slice end.
      message->AppendVarInt(c.field_id, c.value);
      std::vector<uint8_t> expected(fill.begin(), fill.end());
      expected.insert(expected.end(), field.begin(), field.end());
      expected.insert(expected.end(), field.begin(), field.end());
      EXPECT_EQ(expected, message.SerializeAsBytes()) << c.field_id << " after " << filler;
      // size_ must count the same bytes on the in-place path and on the staged path.
      EXPECT_EQ(expected.size(), message->size()) << c.field_id << " after " << filler;
    }
  }
}

// The tag and 4 reserved bytes fill 5 of 8 bytes, so the 8-byte string crosses a slice and
// compaction fails. The length 8 is written as 0x88 0x80 0x80 0x00, giving 1 + 4 + 8 = 13 bytes.
TEST(ProtoMessageTest, BodySpanningTwoRangesKeepsTheFourByteLength) {
  HeapBufferedProtoMessage message(8, 8);
  ProtoMessage* child = message->BeginNestedMessage(1);  // tag + 4 reserved bytes
  child->AppendString(2, "abcdef");                      // 8 bytes, crosses into slice 2
  const std::vector<uint8_t> bytes = message.SerializeAsBytes();
  ASSERT_EQ(13u, bytes.size());
  EXPECT_EQ(Bytes({0x0A, 0x88, 0x80, 0x80, 0x00}),
            std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5));
}

// A 100-byte string spans several slices; after Reset, the first slice must keep the same address.
TEST(ProtoMessageTest, ResetReusesTheFirstSlice) {
  HeapBufferedProtoMessage message(16, 64);
  message->AppendString(1, std::string(100, 'q'));
  const uint8_t* first_slice = message.GetSlices()[0].data.get();
  message.Reset();
  message->AppendVarInt(1, uint32_t{1});
  EXPECT_EQ(first_slice, message.GetSlices()[0].data.get());
  EXPECT_EQ(Bytes({0x08, 0x01}), message.SerializeAsBytes());
}

TEST(ProtoMessageDeathTest, DelegatesRefuseMisuse) {
  EXPECT_DEATH(
      {
        ScatteredHeapBuffer buffer(16, 16);
        buffer.GetNewBuffer();
      },
      "LUMETRA_CHECK\\(writer_\\)");
  EXPECT_DEATH(
      {
        uint8_t storage[32];
        StaticBufferDelegate delegate({storage, storage + sizeof(storage)});
        ChunkedStreamWriter writer(&delegate);
        ProtoMessageArena arena;
        ProtoMessage message;
        message.Reset(&writer, &arena);
        message.AppendString(1, std::string(40, 'z'));
      },
      "Static buffer too small \\(errno: ");
}

// The string field is 1 tag byte, 1 length byte and 20 payload bytes, so 22 bytes are counted
// although the buffer is 8.
TEST(ProtoMessageTest, FixedHeapBufferWrapsAround) {
  FixedHeapBuffer buffer(8);
  ChunkedStreamWriter writer(&buffer);
  ProtoMessageArena arena;
  ProtoMessage message;
  message.Reset(&writer, &arena);
  message.AppendString(1, std::string(20, 'w'));  // thrown away; must not overrun
  EXPECT_EQ(22u, writer.written());
}

// Capacity starts at 8192, grows in multiples of 4096 and returns to 8192 after WriteTo. The
// largest value read back is 4999 × 1000.
TEST(ProtoMessageTest, PackedVarIntsGrowPastTheInlineBytes) {
  PackedVarIntBuffer packed;
  EXPECT_EQ(8192u, packed.capacity());
  for (uint64_t i = 0; i < 5000; ++i)
    packed.Append(i * 1000);  // mostly 2-3 bytes each
  EXPECT_GT(packed.capacity(), 8192u);
  EXPECT_EQ(0u, packed.capacity() % 4096);
  HeapBufferedProtoMessage message;
  packed.WriteTo(message.get(), 4);
  const std::vector<uint8_t> bytes = message.SerializeAsBytes();
  ProtoDecoder decoder(bytes.data(), bytes.size());
  const Field field = decoder.ReadField();
  ASSERT_EQ(4u, field.id());
  std::vector<uint64_t> values;
  ASSERT_TRUE(ReadPackedVarInts(field, &values));
  ASSERT_EQ(5000u, values.size());
  EXPECT_EQ(4999000u, values.back());
  EXPECT_EQ(8192u, packed.capacity());  // back to the inline bytes
}

// A random tree of fields, written through slices of a random size and read back.
struct Node {
  uint32_t id = 1;
  int kind = 0;  // 0 varint, 1 fixed64, 2 fixed32, 3 bytes, 4 nested
  uint64_t value = 0;
  std::string bytes;
  std::vector<Node> children;
};

// Nesting (kind 4) is allowed only below depth 4, so trees have at most 5 levels. Shifting the
// value by 0 to 63 bits varies the varint length, byte fields hold up to 299 copies of one letter,
// and nested nodes get 0 to 5 children.
Node RandomNode(std::mt19937_64& random, int depth) {
  Node node;
  node.id = 1 + static_cast<uint32_t>(random() % 2000);
  node.kind = static_cast<int>(random() % (depth < 4 ? 5 : 4));
  node.value = random() >> (random() % 64);
  if (node.kind == 3)
    node.bytes = std::string(random() % 300, static_cast<char>('a' + random() % 26));
  if (node.kind == 4) {
    const size_t count = random() % 6;
    for (size_t i = 0; i < count; ++i)
      node.children.push_back(RandomNode(random, depth + 1));
  }
  return node;
}

// A nested child is left open and is ended when its parent writes its next field or is finalized.
void WriteNode(const Node& node, ProtoMessage* message) {
  switch (node.kind) {
    case 0:
      message->AppendVarInt(node.id, node.value);
      break;
    case 1:
      message->AppendFixed64(node.id, node.value);
      break;
    case 2:
      message->AppendFixed32(node.id, static_cast<uint32_t>(node.value));
      break;
    case 3:
      message->AppendString(node.id, node.bytes);
      break;
    case 4: {
      ProtoMessage* child = message->BeginNestedMessage(node.id);
      for (const Node& c : node.children)
        WriteNode(c, child);
      break;
    }
  }
}

::testing::AssertionResult Matches(const std::vector<Node>& nodes, const uint8_t* data,
                                   size_t size) {
  // Reads the fields in order, checks wire types 0, 1, 5 and 2, and recurses into each nested
  // body.
  ProtoDecoder decoder(data, size);
  for (const Node& node : nodes) {
    const Field field = decoder.ReadField();
    if (field.id() != node.id)
      return ::testing::AssertionFailure() << "id " << field.id() << " != " << node.id;
    switch (node.kind) {
      case 0:
        if (field.type() != 0 || field.as_uint64() != node.value)
          return ::testing::AssertionFailure() << "varint of " << node.id;
        break;
      case 1:
        if (field.type() != 1 || field.as_uint64() != node.value)
          return ::testing::AssertionFailure() << "fixed64 of " << node.id;
        break;
      case 2:
        if (field.type() != 5 || field.as_uint32() != static_cast<uint32_t>(node.value))
          return ::testing::AssertionFailure() << "fixed32 of " << node.id;
        break;
      case 3:
        if (field.type() != 2 || field.as_std_string() != node.bytes)
          return ::testing::AssertionFailure() << "bytes of " << node.id;
        break;
      case 4: {
        if (field.type() != 2)
          return ::testing::AssertionFailure() << "nested " << node.id;
        auto inner = Matches(node.children, field.data(), field.size());
        if (!inner)
          return inner;
        break;
      }
    }
  }
  // After the expected nodes, no readable field or leftover byte may remain.
  if (decoder.ReadField().valid() || decoder.bytes_left() != 0)
    return ::testing::AssertionFailure() << "trailing bytes";
  return ::testing::AssertionSuccess();
}

// The fixed seed makes failures repeatable. Slices are 4 to 67 bytes, and the second constructor
// argument is 1 to 4 times that.
TEST(ProtoMessageTest, RandomTreesReadBackThroughAnySliceSize) {
  std::mt19937_64 random(99);
  for (int round = 0; round < 300; ++round) {
    std::vector<Node> nodes;
    const size_t count = 1 + random() % 8;
    for (size_t i = 0; i < count; ++i)
      nodes.push_back(RandomNode(random, 0));
    const size_t slice = 4 + random() % 64;
    HeapBufferedProtoMessage message(slice, slice * (1 + random() % 4));
    for (const Node& node : nodes)
      WriteNode(node, message.get());
    const std::vector<uint8_t> bytes = message.SerializeAsBytes();
    ASSERT_TRUE(Matches(nodes, bytes.data(), bytes.size())) << "round " << round;
  }
}

TEST(ProtoMessageTest, ProtocReadsWhatWeWrite) {
  HeapBufferedProtoMessage message(8, 16);  // small slices: some lengths stay 4 bytes
  message->AppendVarInt(1, uint64_t{42});
  message->AppendVarInt(2, int32_t{-3});
  message->AppendFixed32(3, uint32_t{7});
  message->AppendFixed64(4, uint64_t{9});
  ProtoMessage* child = message->BeginNestedMessage(5);
  child->AppendString(1, "name");
  ProtoMessage* grandchild = child->BeginNestedMessage(2);
  grandchild->AppendVarInt(1, uint32_t{1});
  child->AppendVarInt(3, uint32_t{2});
  message->BeginNestedMessage(6);
  std::string text;
  ASSERT_TRUE(testing_support::RunProtoc("--decode_raw", message.SerializeAsString(), &text))
      << text;
  // The int32 -3 is sign-extended to 64 bits, so it prints as 18446744073709551613. The empty
  // nested field 6 prints as an empty string, since a raw decode cannot tell it from one.
  EXPECT_EQ(
      "1: 42\n"
      "2: 18446744073709551613\n"
      "3: 0x00000007\n"
      "4: 0x0000000000000009\n"
      "5 {\n"
      "  1: \"name\"\n"
      "  2 {\n"
      "    1: 1\n"
      "  }\n"
      "  3: 2\n"
      "}\n"
      "6: \"\"\n",
      text);
}

}  // namespace
}  // namespace lumetra
