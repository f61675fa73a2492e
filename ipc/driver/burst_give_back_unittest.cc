// Windows of large parcels between two nodes of this process over the shared-memory driver, and
// what the process keeps committed once the burst is over: the large-buffer cache gives back
// what it kept once it goes unused while the nodes stay open (on the driver's reader threads, or
// on the system's timer when no reader runs), and at once when they close.
#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/driver/process_commit_for_testing.h"
#include "ipc/driver/shared_memory_driver.h"
#include "ipc/node/api.h"
#include "ipc/node/large_buffer_cache.h"
#include "ipc/node/node.h"
#include "ipc/node/router.h"
#include "ipc/node/testing/loopback_nodes.h"

namespace pexa {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Polls `done` until it holds or `seconds` pass (a safety net, not a measure).
template <typename F>
bool WaitUntil(F done, int seconds) {
  const ULONGLONG deadline = ::GetTickCount64() + 1000ull * seconds;
  while (!done()) {
    if (::GetTickCount64() > deadline)
      return false;
    ::Sleep(20);
  }
  return true;
}

struct NodePair {
  Ref<Node> broker, client;
  Ref<Router> reader, sender;

  void Connect() {
    Result result = kResultUnknown;
    broker = Node::Create(NodeType::kBroker, &SharedMemoryDriver(), nullptr, &result);
    ASSERT_EQ(result, kResultOk);
    client = Node::Create(NodeType::kNonBroker, &SharedMemoryDriver(), nullptr, &result);
    ASSERT_EQ(result, kResultOk);
    DriverHandle ta = 0, tb = 0;
    ASSERT_EQ(SharedMemoryDriver().CreateTransports(0, 0, 0, nullptr, &ta, &tb), kResultOk);
    uint64_t broker_portal = 0, client_portal = 0;
    ASSERT_EQ(broker->ConnectNode(ta, 0, &broker_portal, 1), kResultOk);
    ASSERT_EQ(client->ConnectNode(tb, Node::kToBroker, &client_portal, 1), kResultOk);
    reader = testing::AdoptPortal(broker_portal);
    sender = testing::AdoptPortal(client_portal);
  }

  // Three windows of 16 parcels of 8 MiB, each read whole before the next is sent.
  void Burst(std::vector<uint8_t>& data, std::vector<uint8_t>& out) {
    for (int window = 0; window < 3; ++window) {
      for (int i = 0; i < 16; ++i)
        ASSERT_EQ(sender->Put(data.data(), data.size(), nullptr, 0), kResultOk);
      for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(WaitUntil(
            [&] {
              PortalStatus status{sizeof(status)};
              reader->QueryStatus(&status);
              return status.num_local_parcels > 0;
            },
            60));
        size_t size = out.size();
        ASSERT_EQ(reader->Get(0, out.data(), &size, nullptr, nullptr, nullptr), kResultOk);
        ASSERT_EQ(size, data.size());
      }
    }
  }

  void Close() {
    sender->Close();
    reader->Close();
    sender.reset();
    reader.reset();
    client->Close();
    broker->Close();
    client.reset();
    broker.reset();
  }
};

// Within a few seconds of the end of a burst the process's commit is back within 16 MiB of its
// figure before it: given back once idle while both nodes stay open, and when they close even
// with the idle give-back held back.
TEST(BurstGiveBackTest, CommitComesBackAfterABurstOnceIdleAndWhenTheNodesClose) {
  std::vector<uint8_t> data(8 * kMiB, 0x6b), out(8 * kMiB);
  NodePair nodes;
  ASSERT_NO_FATAL_FAILURE(nodes.Connect());
  // Something small first, so the link and its memory are set up before the figure is taken.
  ASSERT_EQ(nodes.sender->Put("x", 1, nullptr, 0), kResultOk);
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t size = out.size();
        return nodes.reader->Get(0, out.data(), &size, nullptr, nullptr, nullptr) == kResultOk;
      },
      60));
  const size_t before = ProcessCommittedBytes();

  ASSERT_NO_FATAL_FAILURE(nodes.Burst(data, out));
  EXPECT_GT(LargeBufferCache::KeptBytes(), 0u) << "the burst kept nothing to give back";
  EXPECT_TRUE(WaitUntil([] { return LargeBufferCache::KeptBytes() == 0; }, 30));
  EXPECT_LE(ProcessCommittedBytes(), before + 16 * kMiB) << "once idle, before " << before;

  {
    LargeBufferCache::ScopedIdleReleasePauseForTesting pause;
    ASSERT_NO_FATAL_FAILURE(nodes.Burst(data, out));
    EXPECT_GT(LargeBufferCache::KeptBytes(), 0u);
    nodes.Close();
    // Closing ends the transports' reader threads; the last of them may end a moment later, and
    // what their queues held goes with them.
    EXPECT_TRUE(WaitUntil([] { return LargeBufferCache::KeptBytes() == 0; }, 30));
    EXPECT_TRUE(WaitUntil([&] { return ProcessCommittedBytes() <= before + 16 * kMiB; }, 30))
        << "after closing: " << ProcessCommittedBytes() << ", before " << before;
  }
}

// A node of the shared-memory driver whose routes are all local runs no reader thread of the
// driver: what its large parcels left in the cache goes back once unused all the same, while the
// node stays open (so its closing is not what frees it).
TEST(BurstGiveBackTest, ANodeWithOnlyLocalRoutesGivesBackWhatItKept) {
  PexaAPI api = {sizeof(PexaAPI)};
  ASSERT_EQ(PexaGetAPI(&api), kResultOk);
  uint64_t node = 0, a = 0, b = 0;
  ASSERT_EQ(api.CreateNode(&SharedMemoryDriver(), 0, nullptr, &node), kResultOk);
  ASSERT_EQ(api.OpenPortals(node, 0, nullptr, &a, &b), kResultOk);
  std::vector<uint8_t> data(8 * kMiB, 0x5a), out(8 * kMiB);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(api.Put(a, data.data(), data.size(), nullptr, 0, 0, nullptr), kResultOk);
    for (int i = 0; i < 8; ++i) {
      size_t size = out.size();
      ASSERT_EQ(api.Get(b, 0, nullptr, out.data(), &size, nullptr, nullptr, nullptr), kResultOk);
      ASSERT_EQ(size, data.size());
    }
  }
  EXPECT_GT(LargeBufferCache::KeptBytes(), 0u) << "the parcels kept nothing to give back";
  // A safety net, not a measure: it goes within two seconds of its last use.
  EXPECT_TRUE(WaitUntil([] { return LargeBufferCache::KeptBytes() == 0; }, 20));
  api.Close(a, 0, nullptr);
  api.Close(b, 0, nullptr);
  api.Close(node, 0, nullptr);
}

}  // namespace
}  // namespace pexa
