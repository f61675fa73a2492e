/*
 * Tests RwProto and RwProtoCursor by building protobuf state from hand-encoded bytes, driving
 * cursors through enter, set, merge and delete, and checking the serialized tree with protoc's raw
 * decoder or the first stack-trace line of an abort. Each fixture test starts a fresh RwProto over
 * a 1 MiB allocator. The limit tests use small allocators to show that a failed allocation aborts,
 * keeps usage within the limit and leaves earlier state in place. A seeded fuzz loop runs random
 * operations and checks that destroying the proto returns every byte.
 */
#include "tracing/vm/rw_proto.h"

#include <string>

#include "gtest/gtest.h"

#include "testing/native_protoc.h"
#include "tracing/encoding/scattered_heap_buffer.h"

namespace lumetra {
namespace {

// Builds a length-delimited field: tag byte (id << 3) | 2, then one length byte, then the payload.
// Both single bytes are valid varints only while id is below 16 and the payload is shorter than
// 128 bytes. For example, RwBytes(3, "a") gives 0x1A 0x01 'a'.
std::string RwBytes(uint32_t id, const std::string& payload) {
  return std::string(1, static_cast<char>((id << 3) | 2)) +
         std::string(1, static_cast<char>(payload.size())) + payload;
}
// Builds a varint field with wire type 0 from one tag byte and one value byte, so value must stay
// below 128. For example, RwVarInt(5, 10) gives 0x28 0x0A.
std::string RwVarInt(uint32_t id, uint8_t value) {
  return std::string(1, static_cast<char>(id << 3)) + std::string(1, static_cast<char>(value));
}
// The pointer views the string's own storage and is valid only while that string lives and is
// unchanged.
const uint8_t* RwData(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

std::string Serialize(const RwProto& proto) {
  HeapBufferedProtoMessage message;
  SerializeRwNode(proto.root(), message.get());
  return message.SerializeAsString();
}

// EXPECT_TRUE only records a protoc failure; the test continues and compares whatever text came
// back.
std::string DecodeRaw(const std::string& bytes) {
  std::string text;
  EXPECT_TRUE(::testing_support::RunProtoc("--decode_raw", bytes, &text));
  return text;
}

// False when the trace is empty, so passing an ok status makes the expectation fail instead of
// crashing on index 0.
bool RwFirstLineHas(const VmStatus& status, const std::string& text) {
  return !status.stack_trace().empty() && status.stack_trace()[0].find(text) != std::string::npos;
}

class RwProtoTest : public ::testing::Test {
 protected:
  // 1 << 20 is 1,048,576 bytes, room for 16,384 of the 64-byte nodes.
  VmAllocator allocator_{1 << 20};
};

TEST_F(RwProtoTest, EnteringBytesParsesOneLevelAndRepeatsBecomeIndexed) {
  RwProto proto(&allocator_);
  const std::string state = RwVarInt(1, 5) + RwBytes(3, "a") + RwBytes(3, "b");
  RwProtoCursor root = proto.GetRoot();
  ASSERT_TRUE(root.SetBytes(RwData(state), state.size()).IsOk());
  EXPECT_EQ(state, Serialize(proto));  // unparsed bytes are written back unchanged

  RwProtoCursor cursor = proto.GetRoot();
  // Field 3 occurs twice, so parsing the root treats it as an indexed repeated field and a plain
  // enter is refused.
  VmStatus status = cursor.EnterField(3);
  ASSERT_TRUE(status.IsAbort());
  EXPECT_TRUE(RwFirstLineHas(status,
                             "Attempted to enter field (id=3) as a simple field but it "
                             "is an indexed repeated field"));
  // Index 1 is the second occurrence, "b". It stays unparsed bytes, so serializing still
  // reproduces the input exactly.
  ASSERT_TRUE(cursor.EnterIndexedRepeatedField(3, 1).IsOk());
  EXPECT_EQ(RwNodeKind::kBytes, cursor.node()->kind);
  EXPECT_EQ(state, Serialize(proto));
}

TEST_F(RwProtoTest, FieldsAreWrittenInIdOrderWithTheirWireTypes) {
  RwProto proto(&allocator_);
  // Pairs of (id, wire type), deliberately not in id order. 0x100000001 is 2^32 + 1 = 4294967297.
  // Fixed32 (wire type 5) keeps only the low word 0x00000001, fixed64 (1) keeps both words, and
  // varint (0) writes the decimal.
  const std::pair<uint32_t, uint32_t> fields[] = {{9, 0}, {2, 5}, {5, 1}};
  for (const auto& [id, wire_type] : fields) {
    RwProtoCursor cursor = proto.GetRoot();
    ASSERT_TRUE(cursor.EnterField(id).IsOk());
    ASSERT_TRUE(cursor.SetScalar(wire_type, 0x100000001ull).IsOk());
  }
  EXPECT_EQ("2: 0x00000001\n5: 0x0000000100000001\n9: 4294967297\n", DecodeRaw(Serialize(proto)));
}

TEST_F(RwProtoTest, MergeReplacesMentionedFieldsAndKeepsTheRest) {
  RwProto proto(&allocator_);
  const std::string stored = RwVarInt(1, 1) + RwVarInt(5, 10) + RwVarInt(5, 11) + RwVarInt(5, 12);
  RwProtoCursor root = proto.GetRoot();
  ASSERT_TRUE(root.SetBytes(RwData(stored), stored.size()).IsOk());
  const std::string patch = RwVarInt(5, 20) + RwVarInt(7, 3) + RwVarInt(5, 21);
  ASSERT_TRUE(root.Merge(RwData(patch), patch.size(), 0).IsOk());
  // Both patch occurrences of field 5 replace all three stored ones. Field 1 survives untouched,
  // and field 7 is added in id order.
  EXPECT_EQ("1: 1\n5: 20\n5: 21\n7: 3\n", DecodeRaw(Serialize(proto)));
  // Marks are cleared: a second merge of one occurrence replaces the repeated field.
  const std::string again = RwVarInt(5, 30);
  ASSERT_TRUE(root.Merge(RwData(again), again.size(), 0).IsOk());
  // With marks cleared, the single occurrence 30 replaces both 20 and 21 instead of appending.
  EXPECT_EQ("1: 1\n5: 30\n7: 3\n", DecodeRaw(Serialize(proto)));
}

TEST_F(RwProtoTest, MergeFlags) {
  RwProto proto(&allocator_);
  RwProtoCursor root = proto.GetRoot();
  {
    RwProtoCursor message = proto.GetRoot();
    ASSERT_TRUE(message.EnterField(2).IsOk());
    ASSERT_TRUE(message.HasField(1).ok());  // makes field 2 a message node
    ASSERT_TRUE(message.EnterField(1).IsOk());
    ASSERT_TRUE(message.SetScalar(0, 4).IsOk());
  }
  // Empty payloads for fields 2 and 3, plus varint 4 = 1.
  const std::string patch = RwBytes(2, "") + RwBytes(3, "") + RwVarInt(4, 1);
  ASSERT_TRUE(root.Merge(RwData(patch), patch.size(), RwProtoCursor::kKeepMessages).IsOk());
  // With kKeepMessages, the empty payload leaves message field 2 and its contents intact. Field 3,
  // which was absent, becomes an empty string.
  EXPECT_EQ("2 {\n  1: 4\n}\n3: \"\"\n4: 1\n", DecodeRaw(Serialize(proto)));
  const std::string deletes = RwBytes(2, "") + RwBytes(3, "") + RwBytes(6, "");
  ASSERT_TRUE(root.Merge(RwData(deletes), deletes.size(), RwProtoCursor::kDeleteOnEmpty).IsOk());
  // With kDeleteOnEmpty, the empty payloads remove existing fields 2 and 3. Field 6, absent
  // before, is still written as an empty string.
  EXPECT_EQ("4: 1\n6: \"\"\n", DecodeRaw(Serialize(proto)));

  // Empty bytes leave a bytes node as bytes.
  const std::string raw = RwVarInt(1, 1);
  ASSERT_TRUE(root.SetBytes(RwData(raw), raw.size()).IsOk());
  ASSERT_TRUE(root.Merge(nullptr, 0, 0).IsOk());
  EXPECT_EQ(RwNodeKind::kBytes, root.node()->kind);
}

TEST_F(RwProtoTest, FailedAppendFailsTheMerge) {
  // Room for the parsed message and the first two values but not the rebuilt repeat.
  VmAllocator small(64 * 8);
  RwProto proto(&small);
  RwProtoCursor root = proto.GetRoot();
  const std::string patch = RwVarInt(5, 1) + RwVarInt(5, 2) + RwVarInt(5, 3) + RwVarInt(5, 4);
  VmStatus status = root.Merge(RwData(patch), patch.size(), 0);
  ASSERT_TRUE(status.IsAbort());
  EXPECT_TRUE(RwFirstLineHas(status, "Failed to allocate node"));
  // The abort must not push usage past the limit.
  EXPECT_LE(small.used(), small.limit());
}

TEST_F(RwProtoTest, IndexedElementsAppendOnlyAndKeepKeysAfterDelete) {
  RwProto proto(&allocator_);
  for (uint32_t i = 0; i < 3; ++i) {
    RwProtoCursor cursor = proto.GetRoot();
    // Indexes 0, 1, 2 are entered in order, each one appending the next element.
    ASSERT_TRUE(cursor.EnterIndexedRepeatedField(4, i).IsOk());
    ASSERT_TRUE(cursor.SetScalar(0, 10 + i).IsOk());
  }
  RwProtoCursor beyond = proto.GetRoot();
  // With three elements, index 4 would skip index 3, so the call aborts.
  EXPECT_TRUE(RwFirstLineHas(beyond.EnterIndexedRepeatedField(4, 4),
                             "Attempted to insert repeated field at arbitrary position"));
  RwProtoCursor second = proto.GetRoot();
  ASSERT_TRUE(second.EnterIndexedRepeatedField(4, 1).IsOk());
  ASSERT_TRUE(second.Delete().IsOk());
  // Delete invalidates the cursor, and any later access through it aborts.
  EXPECT_FALSE(second.valid());
  EXPECT_TRUE(RwFirstLineHas(second.SetScalar(0, 1), "Attempted to access invalid cursor"));
  RwProtoCursor refill = proto.GetRoot();
  ASSERT_TRUE(refill.EnterIndexedRepeatedField(4, 1).IsOk());
  ASSERT_TRUE(refill.SetScalar(0, 99).IsOk());
  // Index 1 still exists after the delete and keeps its position between 10 and 12.
  EXPECT_EQ("4: 10\n4: 99\n4: 12\n", DecodeRaw(Serialize(proto)));

  int seen = 0;
  RwProtoCursor root = proto.GetRoot();
  VmStatusOr<RwProtoCursor::RepeatedFieldIterator> it = root.IterateRepeatedField(4);
  ASSERT_TRUE(it.ok());
  for (; it->valid(); ++*it)
    ++seen;
  EXPECT_EQ(3, seen);
  // An absent field is not an error; it yields an iterator that is already invalid.
  VmStatusOr<RwProtoCursor::RepeatedFieldIterator> none = root.IterateRepeatedField(8);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->valid());
}

TEST_F(RwProtoTest, MappedElementsAreKeyedByTheirKeyField) {
  RwProto proto(&allocator_);
  // Two occurrences of field 2, each a message with key field 1 (7 and 8) and value field 3 (70
  // and 80).
  const std::string state =
      RwBytes(2, RwVarInt(1, 7) + RwVarInt(3, 70)) + RwBytes(2, RwVarInt(1, 8) + RwVarInt(3, 80));
  RwProtoCursor root = proto.GetRoot();
  ASSERT_TRUE(root.SetBytes(RwData(state), state.size()).IsOk());
  RwProtoCursor cursor = proto.GetRoot();
  // Key field 1 equal to 8 selects the second occurrence, whose field 3 holds 80.
  ASSERT_TRUE(cursor.EnterMappedRepeatedField(2, 1, 8).IsOk());
  ASSERT_TRUE(cursor.EnterField(3).IsOk());
  EXPECT_EQ(80u, cursor.GetScalar()->value);
  RwProtoCursor fresh = proto.GetRoot();
  // An unknown key 9 creates a new entry whose value starts empty.
  ASSERT_TRUE(fresh.EnterMappedRepeatedField(2, 1, 9).IsOk());
  EXPECT_EQ(RwNodeKind::kEmpty, fresh.node()->kind);
  RwProtoCursor as_simple = proto.GetRoot();
  // Once field 2 is mapped, simple access, indexed access and merge of it all abort.
  EXPECT_TRUE(RwFirstLineHas(as_simple.EnterField(2), "it is a mapped repeated field"));
  RwProtoCursor as_indexed = proto.GetRoot();
  EXPECT_TRUE(RwFirstLineHas(as_indexed.EnterIndexedRepeatedField(2, 0),
                             "Attempted \"convert to indexed repeated field\" operation but node "
                             "has type MappedRepeatedField"));
  const std::string merge = RwVarInt(2, 1);
  EXPECT_TRUE(RwFirstLineHas(root.Merge(RwData(merge), merge.size(), 0),
                             "Merge operation of mapped repeated field is not supported"));

  RwProtoCursor missing_key = proto.GetRoot();
  // Field 6 gets a message that has field 3 but no key field 1, so keyed entry cannot read a key.
  ASSERT_TRUE(missing_key.EnterField(6).IsOk());
  const std::string no_key = RwVarInt(3, 1);
  ASSERT_TRUE(missing_key.SetBytes(RwData(no_key), no_key.size()).IsOk());
  RwProtoCursor keyed = proto.GetRoot();
  EXPECT_TRUE(RwFirstLineHas(keyed.EnterMappedRepeatedField(6, 1, 0),
                             "Attempted to read scalar field (id=1) but it is not present"));
}

TEST_F(RwProtoTest, WrongKindsAbortWithTheKindName) {
  RwProto proto(&allocator_);
  RwProtoCursor cursor = proto.GetRoot();
  ASSERT_TRUE(cursor.EnterField(1).IsOk());
  ASSERT_TRUE(cursor.SetScalar(0, 1).IsOk());
  EXPECT_TRUE(RwFirstLineHas(cursor.SetBytes(nullptr, 0),
                             "Attempted \"set bytes\" operation but node has type Scalar"));
  EXPECT_TRUE(RwFirstLineHas(cursor.EnterField(2),
                             "Attempted conversion to message but node has type Scalar"));
  // "\x08\x01" is varint field 1 = 1.
  EXPECT_TRUE(RwFirstLineHas(cursor.Merge(RwData("\x08\x01"), 2, 0),
                             "Attempted MERGE operation but node has type Scalar"));
  RwProtoCursor root = proto.GetRoot();
  EXPECT_TRUE(RwFirstLineHas(root.GetScalar().status(),
                             "Attempted \"get scalar\" operation but node has type Message"));
  EXPECT_TRUE(RwFirstLineHas(root.SetScalar(0, 1),
                             "Attempted \"set scalar\" operation but node has type Message"));
}

TEST_F(RwProtoTest, DeletingTheRootReturnsAllMemory) {
  const uint64_t before = allocator_.used();
  RwProto proto(&allocator_);
  // Field 1 holds a nested message {2: 3}, and field 4 holds 100 bytes of 'x'.
  const std::string state = RwBytes(1, RwVarInt(2, 3)) + RwBytes(4, std::string(100, 'x'));
  RwProtoCursor root = proto.GetRoot();
  ASSERT_TRUE(root.SetBytes(RwData(state), state.size()).IsOk());
  RwProtoCursor deep = proto.GetRoot();
  ASSERT_TRUE(deep.EnterField(1).IsOk());
  // Entering two levels parses both the root and field 1, allocating nodes.
  ASSERT_TRUE(deep.EnterField(2).IsOk());
  EXPECT_GT(allocator_.used(), before);
  ASSERT_TRUE(root.Delete().IsOk());
  EXPECT_EQ(RwNodeKind::kEmpty, root.node()->kind);
  // Deleting the root frees every node below it and leaves the root empty, so usage returns to the
  // starting value.
  EXPECT_EQ(before, allocator_.used());
  EXPECT_EQ("", Serialize(proto));
}

TEST_F(RwProtoTest, ParsingAtTheLimitFailsCleanly) {
  // 200 bytes fit three whole 64-byte nodes.
  VmAllocator small(200);
  RwProto proto(&small);
  std::string state;
  for (int i = 1; i <= 5; ++i)
    state += RwVarInt(i, i);
  RwProtoCursor root = proto.GetRoot();
  // Storing bytes succeeds within the limit; it is parsing the five fields on entry that runs out.
  ASSERT_TRUE(root.SetBytes(RwData(state), state.size()).IsOk());
  const uint64_t used = small.used();
  RwProtoCursor cursor = proto.GetRoot();
  VmStatus status = cursor.EnterField(1);
  ASSERT_TRUE(status.IsAbort());
  EXPECT_EQ(RwNodeKind::kBytes, proto.root().kind);  // the bytes stay
  EXPECT_EQ(used, small.used());
  // The failed parse leaves the original bytes, the usage and the output exactly as before.
  EXPECT_EQ(state, Serialize(proto));
}

// Random bytes as state and as merge input, entered along random paths under a small limit:
// every step ends in ok, error or abort, memory stays under the limit and is all returned.
TEST(RwProtoFuzzTest, HostileBytesStayWithinTheLimit) {
  // A xorshift generator with a fixed seed makes every run see the same sequence.
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 300; ++round) {
    // Each round gets a fresh 4096-byte allocator. The inner scope destroys the proto before the
    // final usage check.
    VmAllocator allocator(4096);
    {
      RwProto proto(&allocator);
      std::string bytes(next() % 96, '\0');
      for (char& c : bytes)
        c = static_cast<char>(next() % 4 == 0 ? next() % 64 : next());
      RwProtoCursor root = proto.GetRoot();
      // The status is ignored; every outcome is acceptable here.
      root.SetBytes(RwData(bytes), bytes.size());
      for (int step = 0; step < 20; ++step) {
        RwProtoCursor cursor = proto.GetRoot();
        // Ids 0 through 7, so id 0 is included.
        const uint32_t id = static_cast<uint32_t>(next() % 8);
        switch (next() % 6) {
          case 0:
            cursor.EnterField(id);
            break;
          case 1:
            cursor.EnterIndexedRepeatedField(id, static_cast<uint32_t>(next() % 3));
            break;
          case 2:
            cursor.EnterMappedRepeatedField(id, 1, next() % 4);
            break;
          case 3:
            // Flags 0 to 3 cover neither flag, each flag alone, and both together.
            cursor.Merge(RwData(bytes), bytes.size(), static_cast<uint32_t>(next() % 4));
            break;
          case 4:
            cursor.IterateRepeatedField(id);
            break;
          case 5:
            // Delete is only attempted after a successful enter, so it acts on a real field node.
            if (cursor.EnterField(id).IsOk())
              cursor.Delete();
            break;
        }
        EXPECT_LE(allocator.used(), allocator.limit());
        HeapBufferedProtoMessage out;
        // Serializing after every step exercises whatever mix of parsed and unparsed nodes the
        // step left.
        SerializeRwNode(proto.root(), out.get());
      }
    }
    // Destroying the proto must release every node it allocated.
    EXPECT_EQ(0u, allocator.used());
  }
}

}  // namespace
}  // namespace lumetra
