/*
 * Tests the memory accounting of VmAllocator and the slab handling of SlabAllocator. The allocator
 * tests push node and byte allocations to the exact limit, check the abort message and that a
 * refused request leaves used() as it was, and free a small hand-built tree to check that used()
 * returns to zero. The slab tests check that the next slab is added and later released, and that
 * freed slots are reused.
 */
#include "tracing/vm/vm_allocator.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace lumetra {
namespace {

// Checks only the first line of the status trace.
bool Contains(const VmStatus& status, const std::string& text) {
  return !status.stack_trace().empty() && status.stack_trace()[0].find(text) != std::string::npos;
}

TEST(VmAllocatorTest, NodeLimitIsExact) {
  // A limit of 64 holds exactly one 64-byte node.
  VmAllocator allocator(64);
  VmStatusOr<RwNode*> first = allocator.AllocateEmptyNode();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(64u, allocator.used());
  VmStatusOr<RwNode*> second = allocator.AllocateScalarNode(0, 1);
  ASSERT_TRUE(second.status().IsAbort());
  EXPECT_TRUE(Contains(second.status(),
                       "Failed to allocate node (64 bytes). Memory limit: 64 [bytes]. "
                       "Used: 64 [bytes].)"));
  EXPECT_EQ(64u, allocator.used());
  allocator.FreeNode(*first);
  EXPECT_EQ(0u, allocator.used());
}

TEST(VmAllocatorTest, ByteBuffersReachTheLimitExactly) {
  const std::string data(100, 'x');
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  VmAllocator allocator(100);
  VmStatusOr<VmBytes> zero = allocator.AllocateBytes(p, 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(nullptr, zero->data);
  EXPECT_EQ(0u, allocator.used());

  VmStatusOr<VmBytes> all = allocator.AllocateBytes(p, 100);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(0, memcmp(all->data, p, 100));
  EXPECT_EQ(100u, allocator.used());
  VmStatusOr<VmBytes> more = allocator.AllocateBytes(p, 1);
  ASSERT_TRUE(more.status().IsAbort());
  EXPECT_TRUE(Contains(more.status(),
                       "Failed to allocate 1 bytes. Memory limit: 100 bytes. Used: 100 bytes.)"));
  allocator.FreeBytes(const_cast<uint8_t*>(all->data), all->size);
  EXPECT_EQ(0u, allocator.used());

  // A size near 2^64 must not wrap the limit check.
  EXPECT_TRUE(allocator.AllocateBytes(p, ~uint64_t{0}).status().IsAbort());
}

TEST(VmAllocatorTest, FreeingATreeReturnsEverything) {
  const std::string data(100, 'y');
  VmAllocator allocator(1 << 20);
  VmStatusOr<VmBytes> buffer =
      allocator.AllocateBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  ASSERT_TRUE(buffer.ok());
  VmStatusOr<RwNode*> bytes =
      allocator.AllocateBytesNode(const_cast<uint8_t*>(buffer->data), buffer->size);
  ASSERT_TRUE(bytes.ok());
  // 100 buffer bytes plus one 64-byte node gives 164.
  EXPECT_EQ(164u, allocator.used());

  // A message node holding the bytes node under key 3 and a scalar under key 1.
  VmStatusOr<RwNode*> message = allocator.AllocateEmptyNode();
  ASSERT_TRUE(message.ok());
  (*message)->kind = RwNodeKind::kMessage;
  (*message)->map = IntrusiveMap{IntrusiveTree(), 0};
  VmStatusOr<RwNode*> entry = allocator.AllocateMapEntryNode(3, *bytes);
  ASSERT_TRUE(entry.ok());
  IntrusiveTree* tree = &(*message)->map.tree;
  tree->root = &(*entry)->entry.links;
  // A tree with a single node: the root is set by hand and then fixed up.
  RbTreeInsertFixup(tree, tree->root);
  (*message)->map.count = 1;
  // The buffer plus the bytes, entry and message nodes: 100 + 192 = 292.
  EXPECT_EQ(100u + 3 * 64, allocator.used());

  allocator.DeleteChildren(*message);
  EXPECT_EQ(0u, (*message)->map.count);
  EXPECT_EQ(nullptr, tree->root);
  // Only the message node itself is still counted.
  EXPECT_EQ(64u, allocator.used());
  allocator.FreeNode(*message);
  EXPECT_EQ(0u, allocator.used());
}

TEST(SlabAllocatorTest, KeepsOneEmptySlabAndReleasesTheRest) {
  SlabAllocator slabs;
  std::vector<void*> slots;
  // 1025 slots is one more than a slab holds, so a second slab is needed.
  for (int i = 0; i < 1025; ++i) {
    void* slot = slabs.Allocate();
    ASSERT_NE(nullptr, slot);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(slot) % 64);
    memset(slot, 0xAB, 64);
    slots.push_back(slot);
  }
  EXPECT_EQ(2u, slabs.slab_count());
  // The first slab fills, leaves full_ when its first slot is freed and empties while the second
  // still has room, so it is released. The second slab then empties as the only slab with room and
  // is kept.
  for (void* slot : slots)
    slabs.Free(slot);
  EXPECT_EQ(1u, slabs.slab_count());
  // Back and forth across the boundary reuses the kept slab.
  void* again = slabs.Allocate();
  EXPECT_EQ(1u, slabs.slab_count());
  slabs.Free(again);
  EXPECT_EQ(1u, slabs.slab_count());
}

TEST(SlabAllocatorTest, SlotsAreDistinctAndReused) {
  SlabAllocator slabs;
  void* a = slabs.Allocate();
  void* b = slabs.Allocate();
  EXPECT_NE(a, b);
  slabs.Free(a);
  // Free pushes the slot onto the head of its slab's free list, so the next Allocate returns it
  // again.
  EXPECT_EQ(a, slabs.Allocate());
  slabs.Free(a);
  slabs.Free(b);
}

}  // namespace
}  // namespace lumetra
