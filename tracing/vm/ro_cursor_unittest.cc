/*
 * Checks RoCursor against hand-built patches, covering both the values found and the split between
 * a plain error on a miss and an abort with a stack trace on a wire-type mismatch.
 */
#include "tracing/vm/ro_cursor.h"

#include <string>

#include "gtest/gtest.h"

namespace lumetra {
namespace {

// Hand-encoded fields with one-byte tags and lengths.
std::string Bytes(uint32_t id, const std::string& payload) {
  // The tag is (id << 3) | 2 and the length is one byte, so this only holds for ids up to 15 and
  // payloads under 128 bytes; Bytes(4, "a") gives 0x22 0x01 'a'.
  return std::string(1, static_cast<char>((id << 3) | 2)) +
         std::string(1, static_cast<char>(payload.size())) + payload;
}
std::string VarInt(uint32_t id, uint8_t value) {
  // Wire type 0 with a one-byte value, valid for values under 128; VarInt(1, 7) gives 0x08 0x07.
  return std::string(1, static_cast<char>(id << 3)) + std::string(1, static_cast<char>(value));
}
const uint8_t* Data(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}
std::string AsString(const VmBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data), static_cast<size_t>(b.size));
}

TEST(RoCursorTest, EnterIndexedRepeatedFieldPicksTheOccurrenceAsAWholeMessage) {
  const std::string patch = Bytes(4, "a") + VarInt(1, 7) + Bytes(4, "bb") + Bytes(4, "ccc");
  RoCursor third(Data(patch), patch.size());
  // Field 4 occurs three times with field 1 between the first two; field 1 is not counted, so
  // index 2 is "ccc".
  ASSERT_TRUE(third.EnterIndexedRepeatedField(4, 2).IsOk());
  EXPECT_TRUE(third.IsBytes());
  EXPECT_FALSE(third.IsScalar());
  EXPECT_EQ("ccc", AsString(third.GetBytes().value()));

  RoCursor past(Data(patch), patch.size());
  EXPECT_TRUE(past.EnterIndexedRepeatedField(4, 3).IsError());
  EXPECT_EQ(patch, AsString(past.GetBytes().value()));  // unchanged
}

TEST(RoCursorTest, EnterFieldTakesTheFirstOccurrenceAndMissesWithError) {
  const std::string inner = VarInt(2, 9);
  const std::string patch = Bytes(4, inner) + Bytes(4, "zz");
  RoCursor cursor(Data(patch), patch.size());
  // The miss leaves the cursor on the whole patch, so the next search starts from the top and
  // takes the first field 4, not "zz".
  EXPECT_TRUE(cursor.EnterField(5).IsError());
  ASSERT_TRUE(cursor.EnterField(4).IsOk());
  EXPECT_EQ(inner, AsString(cursor.GetBytes().value()));
  // A length-delimited field cursor is searched through its payload, so field 2 inside |inner| is
  // found as the varint 9.
  ASSERT_TRUE(cursor.EnterField(2).IsOk());
  ASSERT_TRUE(cursor.IsScalar());
  VmStatusOr<VmScalar> scalar = cursor.GetScalar();
  ASSERT_TRUE(scalar.ok());
  EXPECT_EQ(0u, scalar->wire_type);
  EXPECT_EQ(9u, scalar->value);
}

TEST(RoCursorTest, WrongWireTypeAborts) {
  const std::string patch = VarInt(3, 1) + Bytes(4, "x");
  RoCursor scalar(Data(patch), patch.size());
  ASSERT_TRUE(scalar.EnterField(3).IsOk());
  // Entering from a varint field aborts, and SearchBytes adds a "<no message>" line, so the trace
  // has two lines.
  VmStatus enter = scalar.EnterField(1);
  ASSERT_TRUE(enter.IsAbort());
  ASSERT_EQ(2u, enter.stack_trace().size());
  EXPECT_NE(std::string::npos,
            enter.stack_trace()[0].find(
                "Attempted to access field as length-delimited, but actual wire type is 0"));
  EXPECT_NE(std::string::npos, enter.stack_trace()[1].find("<no message>"));
  EXPECT_TRUE(scalar.IterateRepeatedField(1).status().IsAbort());
  VmStatusOr<VmBytes> bytes = scalar.GetBytes();
  ASSERT_TRUE(bytes.status().IsAbort());
  EXPECT_NE(std::string::npos,
            bytes.status().stack_trace()[0].find(
                "Attempted to access field as length-delimited but actual wire type is 0"));

  RoCursor field(Data(patch), patch.size());
  ASSERT_TRUE(field.EnterField(4).IsOk());
  VmStatusOr<VmScalar> as_scalar = field.GetScalar();
  ASSERT_TRUE(as_scalar.status().IsAbort());
  EXPECT_NE(std::string::npos, as_scalar.status().stack_trace()[0].find(
                                   "Attempted to access length-delimited field as a scalar"));
}

TEST(RoCursorTest, IterationVisitsEveryOccurrenceInOrder) {
  const std::string patch = Bytes(4, "a") + VarInt(1, 7) + Bytes(4, "bb") + VarInt(4, 3);
  RoCursor cursor(Data(patch), patch.size());
  VmStatusOr<RoCursor::RepeatedFieldIterator> it = cursor.IterateRepeatedField(4);
  ASSERT_TRUE(it.ok());
  ASSERT_TRUE(it->valid());
  EXPECT_EQ("a", AsString((**it).GetBytes().value()));
  ++*it;
  EXPECT_EQ("bb", AsString((**it).GetBytes().value()));
  ++*it;
  ASSERT_TRUE(it->valid());
  // The scalar occurrence VarInt(4, 3) is visited too; the iterator yields field cursors, so it
  // reads back as a scalar, unlike with EnterIndexedRepeatedField.
  EXPECT_EQ(3u, (**it).GetScalar()->value);
  ++*it;
  EXPECT_FALSE(it->valid());

  // An absent id is not an error: the iterator is ok but starts invalid.
  VmStatusOr<RoCursor::RepeatedFieldIterator> none = cursor.IterateRepeatedField(9);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->valid());
}

TEST(RoCursorTest, EmptyAndTruncatedPatches) {
  // Empty bytes still make a whole-message cursor of size 0, and its searches miss with a plain
  // error.
  RoCursor empty(nullptr, 0);
  EXPECT_TRUE(empty.IsBytes());
  EXPECT_EQ(0u, empty.GetBytes()->size);
  EXPECT_TRUE(empty.EnterField(1).IsError());

  // A length running past the end: the reader stops there, nothing is read past the bytes.
  const std::string truncated = Bytes(1, "ok") + std::string(
                                                     "\x12\x7f"
                                                     "ab",
                                                     4);
  RoCursor cursor(Data(truncated), truncated.size());
  // The reader stops at the overrunning field, so field 2 is never found; the failed call leaves
  // the cursor on the whole patch, so field 1 before it is still found.
  EXPECT_TRUE(cursor.EnterField(2).IsError());
  EXPECT_TRUE(cursor.EnterField(1).IsOk());
}

TEST(RoCursorTest, ScalarOccurrenceBecomesAnEmptyMessage) {
  const std::string patch = VarInt(4, 1) + VarInt(4, 2);
  RoCursor cursor(Data(patch), patch.size());
  // Occurrence 1 is the varint 2; having no payload, it becomes an empty whole message rather than
  // a scalar.
  ASSERT_TRUE(cursor.EnterIndexedRepeatedField(4, 1).IsOk());
  EXPECT_TRUE(cursor.IsBytes());
  EXPECT_EQ(0u, cursor.GetBytes()->size);
  EXPECT_TRUE(cursor.EnterField(1).IsError());
}

}  // namespace
}  // namespace lumetra
