/*
 * Checks how a node link's shared memory hands out and takes back space, all over a single primary
 * buffer made by the loopback driver. Requested sizes are rounded up to block sizes, block buffers
 * a peer announces are checked, and shared counters and link states are read from fixed places in
 * the primary buffer. Capacity requests are queued until they are completed by hand, since no node
 * link is attached. A ref-counted fragment is returned for reuse only when its last holder lets
 * go.
 */
#include "ipc/node/node_link_memory.h"

#include <vector>

#include "gtest/gtest.h"

#include "ipc/node/loopback_driver.h"
#include "ipc/node/node.h"
#include "ipc/node/testing/loopback_nodes.h"
#include "testing/immediate_crash_death_test.h"

namespace pexa {
namespace {

// A link memory over a fresh primary buffer, with no node link attached (so capacity requests
// wait until one is).
class NodeLinkMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = testing::MakeNode(NodeType::kBroker);
    DriverMemoryWithMapping buffer = NodeLinkMemory::CreatePrimaryBuffer(&LoopbackDriver());
    ASSERT_TRUE(buffer.is_valid());
    // The buffer's mapping is moved into the memory object, so creation must come after the
    // validity check above.
    memory_ = NodeLinkMemory::Create(node_, LinkSide::kA, 0, std::move(buffer.mapping));
    ASSERT_TRUE(memory_);
  }
  Ref<Node> node_;
  Ref<NodeLinkMemory> memory_;
};

TEST_F(NodeLinkMemoryTest, FragmentSizesRoundToPowersOfTwo) {
  struct Case {
    size_t request;
    uint32_t block;  // 0: null fragment
  } cases[] = {{0, 0}, {1, 64}, {64, 64}, {65, 256}, {300, 512}, {4096, 4096}, {1048577, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Fragment f = memory_->AllocateFragment(c.request);
    if (c.block == 0) {
      EXPECT_TRUE(f.is_null());
      continue;
    }
    ASSERT_TRUE(f.is_addressable());
    // 65 bytes want a 128-byte block; the primary buffer's next size up serves it.
    EXPECT_EQ(f.size(), c.block);
    // Freeing each fragment before the next case means every case starts from the same free state.
    EXPECT_TRUE(memory_->FreeDataFragment(f));
  }
}

TEST_F(NodeLinkMemoryTest, PartialFragmentsStartAt4096) {
  // 2048 is below the smallest partial size of 4096, so no fragment is returned.
  EXPECT_TRUE(memory_->AllocatePartialFragment(2048).is_null());
  Fragment f = memory_->AllocatePartialFragment(5000);  // 8192 first, then 4096
  ASSERT_TRUE(f.is_addressable());
  EXPECT_EQ(f.size(), 4096u);
}

TEST_F(NodeLinkMemoryTest, BlockBufferSizes) {
  // A block buffer is at least 65536 bytes and holds at least 8 blocks. For example, 64-byte and
  // 4096-byte blocks both fit in 65536, while 16384 × 8 = 131072 and 1 MiB × 8 = 8 MiB.
  EXPECT_EQ(NodeLinkMemory::BlockBufferSize(64), 65536u);
  EXPECT_EQ(NodeLinkMemory::BlockBufferSize(4096), 65536u);
  EXPECT_EQ(NodeLinkMemory::BlockBufferSize(16384), 131072u);
  EXPECT_EQ(NodeLinkMemory::BlockBufferSize(1048576), 8388608u);
}

TEST_F(NodeLinkMemoryTest, SharedCountersHandOutIdsInTurn) {
  // Reserving two ids hands out 12 and 13, so the next reservation starts at 14.
  EXPECT_EQ(memory_->ReserveSublinkIds(2), 12u);
  EXPECT_EQ(memory_->ReserveSublinkIds(1), 14u);
}

TEST_F(NodeLinkMemoryTest, InitialLinkStatesLieInThePrimaryBuffer) {
  FragmentRef<RouterLinkState> state = memory_->GetInitialRouterLinkState(11);
  // Index 11 lies at 256 + 64 × 11 = 960. Index 12 is past the last slot and aborts.
  EXPECT_EQ(state.fragment().offset(), 256u + 64u * 11);
  EXPECT_EQ(state.fragment().size(), 64u);
  EXPECT_EQ(state->status.load(), 0u);
  EXPECT_ABORT(memory_->GetInitialRouterLinkState(12));
}

TEST_F(NodeLinkMemoryTest, AddBlockBufferChecksWhatThePeerAnnounced) {
  auto mapping = [](size_t size) { return DriverMemory::Allocate(&LoopbackDriver(), size).Map(); };
  EXPECT_FALSE(memory_->AddBlockBuffer(kInvalidBufferId, 64, mapping(65536)));
  // A block size of 32 and a block size of 100 (not a power of two) are both refused.
  EXPECT_FALSE(memory_->AddBlockBuffer(5, 32, mapping(65536)));
  EXPECT_FALSE(memory_->AddBlockBuffer(5, 100, mapping(65536)));
  EXPECT_FALSE(memory_->AddBlockBuffer(5, 16384, mapping(65536))) << "fewer than 8 blocks";
  EXPECT_TRUE(memory_->AddBlockBuffer(5, 8192, mapping(65536)));
  EXPECT_FALSE(memory_->AddBlockBuffer(5, 8192, mapping(65536))) << "duplicate id";
}

TEST_F(NodeLinkMemoryTest, CapacityRequestsWaitForALinkAndShareOneAllocation) {
  std::vector<int> results;
  memory_->RequestBlockCapacity(256, [&](bool ok) { results.push_back(ok ? 1 : 0); });
  memory_->RequestBlockCapacity(256, [&](bool ok) { results.push_back(ok ? 2 : 0); });
  EXPECT_TRUE(results.empty()) << "no link attached yet";
  // Completing with failure answers both queued callbacks in order and removes the entry. That is
  // why the later completion finds nothing to answer.
  memory_->CompleteCapacityRequest(256, false);
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  memory_->CompleteCapacityRequest(256, true);  // no entry: nothing happens
  EXPECT_EQ(results.size(), 2u);
}

TEST_F(NodeLinkMemoryTest, FragmentRefFreesOnTheLastCount) {
  FragmentRef<RouterLinkState> first = memory_->TryAllocateRouterLinkState();
  ASSERT_TRUE(first.is_addressable());
  Fragment fragment = first.fragment();
  // The count is raised to two so that `second` can share the block. Dropping `first` then leaves
  // one holder, and the block is freed only when `second` is reset.
  first->ref_count.fetch_add(1);
  FragmentRef<RouterLinkState> second(memory_, fragment);
  first.reset();
  EXPECT_EQ(second->ref_count.load(), 1u) << "the block is still held";
  second.reset();
  // The freed block is the next one handed out.
  FragmentRef<RouterLinkState> again = memory_->TryAllocateRouterLinkState();
  EXPECT_EQ(again.fragment().offset(), fragment.offset());
}

TEST(NodeLinkMemoryCreateTest, RefusesAPrimaryBufferBelowItsSize) {
  Ref<Node> node = testing::MakeNode(NodeType::kNonBroker);
  DriverMemory small = DriverMemory::Allocate(&LoopbackDriver(), 65536);
  EXPECT_FALSE(NodeLinkMemory::Create(node, LinkSide::kB, 0, small.Map()));
}

}  // namespace
}  // namespace pexa
