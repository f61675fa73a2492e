/*
 * Tests DefaultVmExecutor against one RwProto state that every cursor pair in a test shares.
 * Cursors makes a fresh source over a patch string and a destination at the state root, and State
 * serialises the tree so it can be compared with patch bytes. The tests cover register lifetime
 * and bounds, how destination steps treat create_if_not_exist, and copying with Set, Merge and
 * Delete.
 */
#include "tracing/vm/vm_executor.h"

#include <string>

#include "gtest/gtest.h"

#include "tracing/encoding/scattered_heap_buffer.h"

namespace lumetra {
namespace {

// Tag and length are single bytes, which holds for field ids below 16 and payloads under 128
// bytes, as used here.
std::string ExecBytes(uint32_t id, const std::string& payload) {
  return std::string(1, static_cast<char>((id << 3) | 2)) +
         std::string(1, static_cast<char>(payload.size())) + payload;
}
std::string ExecVarInt(uint32_t id, uint8_t value) {
  return std::string(1, static_cast<char>(id << 3)) + std::string(1, static_cast<char>(value));
}
const uint8_t* ExecData(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

bool ExecFirstLineHas(const VmStatus& status, const std::string& text) {
  return !status.stack_trace().empty() && status.stack_trace()[0].find(text) != std::string::npos;
}

class VmExecutorTest : public ::testing::Test {
 protected:
  VmCursors Cursors(const std::string& patch, uint32_t selected, bool create = false) {
    // Each call gives a new source cursor, but the destination is always the root of the same
    // proto_.
    return VmCursors{RoCursor(ExecData(patch), patch.size()), proto_.GetRoot(), selected, create};
  }
  std::string State() {
    HeapBufferedProtoMessage message;
    SerializeRwNode(proto_.root(), message.get());
    return message.SerializeAsString();
  }

  VmAllocator allocator_{1 << 20};
  RwProto proto_{&allocator_};
  DefaultVmExecutor executor_;
};

TEST_F(VmExecutorTest, RegistersPersistAndAreBounded) {
  const std::string patch = ExecVarInt(1, 42);
  VmCursors cursors = Cursors(patch, VmCursors::kSrc);
  EXPECT_TRUE(ExecFirstLineHas(executor_.ReadRegister(31).status(),
                               "Register (id = 31) is not initialized)"));
  ASSERT_TRUE(executor_.EnterField(&cursors, 1).IsOk());
  ASSERT_TRUE(executor_.WriteRegister(&cursors, 31).IsOk());
  // A new cursor pair over an empty patch: register 31 keeps the 42 read through the earlier pair.
  VmCursors later = Cursors(std::string(), VmCursors::kSrc);
  EXPECT_EQ(42u, executor_.ReadRegister(31).value());
  EXPECT_TRUE(
      ExecFirstLineHas(executor_.ReadRegister(32).status(), "Register (id = 32) is out of bounds"));
  EXPECT_TRUE(
      ExecFirstLineHas(executor_.WriteRegister(&later, 32), "Register (id = 32) is out of bounds"));
  // Reading a non-scalar leaves the register as it was.
  EXPECT_TRUE(executor_.WriteRegister(&later, 31).IsAbort());
  EXPECT_EQ(42u, executor_.ReadRegister(31).value());
}

TEST_F(VmExecutorTest, DestinationStepsHonourCreateIfNotExist) {
  VmCursors no_create = Cursors(std::string(), VmCursors::kDst);
  // The empty root has no field 3 and create is false, so the result is Error, not an abort.
  EXPECT_TRUE(executor_.EnterField(&no_create, 3).IsError());
  EXPECT_EQ(RwNodeKind::kMessage, proto_.root().kind);  // converted all the same
  EXPECT_TRUE(executor_.EnterMappedRepeatedField(&no_create, 3, 1, 0).IsError());
  ASSERT_TRUE(executor_.EnterIndexedRepeatedField(&no_create, 4, 0).IsOk());  // always creates

  VmCursors create = Cursors(std::string(), VmCursors::kDst, true);
  ASSERT_TRUE(executor_.EnterField(&create, 3).IsOk());
  VmCursors src = Cursors(std::string(), VmCursors::kSrc);
  EXPECT_TRUE(ExecFirstLineHas(executor_.EnterMappedRepeatedField(&src, 3, 1, 0),
                               "Mapped repeated fields are currently supported only in RwProto"));
  // On the source, a missing field is an Error.
  EXPECT_TRUE(executor_.EnterField(&src, 3).IsError());
}

TEST_F(VmExecutorTest, SetAndMergeCopyFromSourceToDestination) {
  const std::string inner = ExecVarInt(1, 5);
  const std::string patch = ExecBytes(2, inner) + ExecVarInt(3, 9);
  {
    VmCursors cursors = Cursors(patch, VmCursors::kSrc);
    // At the top the source is the whole patch as bytes, so after Set the root serialises back to
    // exactly the patch.
    ASSERT_TRUE(executor_.Set(&cursors).IsOk());  // the whole patch
    EXPECT_EQ(patch, State());
  }
  {
    VmCursors cursors = Cursors(patch, VmCursors::kSrc);
    ASSERT_TRUE(executor_.EnterField(&cursors, 2).IsOk());
    cursors.dst = proto_.GetRoot();
    // Entered through the cursor itself, not the executor, so no presence check applies.
    ASSERT_TRUE(cursors.dst.EnterField(7).IsOk());
    ASSERT_TRUE(executor_.Set(&cursors).IsOk());  // bytes stay bytes
    EXPECT_EQ(RwNodeKind::kBytes, cursors.dst.node()->kind);
  }
  {
    VmCursors cursors = Cursors(patch, VmCursors::kSrc);
    ASSERT_TRUE(executor_.EnterField(&cursors, 3).IsOk());
    EXPECT_TRUE(ExecFirstLineHas(executor_.Merge(&cursors, 0),
                                 "Attempted MERGE operation but src cursor has incompatible data "
                                 "type"));
  }
  {
    VmCursors cursors = Cursors(ExecVarInt(3, 1), VmCursors::kSrc);
    // Merges the patch (field 3 = 1) into the root, after which field 3 reads back as 1.
    ASSERT_TRUE(executor_.Merge(&cursors, 0).IsOk());
    ASSERT_TRUE(cursors.dst.EnterField(3).IsOk());
    EXPECT_EQ(1u, cursors.dst.GetScalar()->value);
    ASSERT_TRUE(executor_.Delete(&cursors.dst).IsOk());
    // After Delete the cursor no longer points at a node.
    EXPECT_FALSE(cursors.dst.valid());
  }
}

}  // namespace
}  // namespace lumetra
