/*
 * Drives the node library only through the function table that PexaGetAPI fills, with the loopback
 * driver underneath. It covers table and argument checks, boxing of driver objects, parcels
 * between portals of one node and of two connected nodes, portal merging, and refusal of handles
 * of the wrong kind. The fixture fetches the table before each test. After each test it compares
 * the loopback driver's live-handle count with the count taken before, so every test must close
 * each driver handle it creates, directly or through the object that owns it.
 */
#include "ipc/node/api.h"

#include <cstring>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/node/loopback_driver.h"
#include "ipc/node/transport.h"

namespace pexa {
namespace {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live_before_ = LoopbackDriverLiveHandles();
    // The table checks the size the caller declares, so it has to be set before the call.
    api_.size = sizeof(api_);
    ASSERT_EQ(PexaGetAPI(&api_), kResultOk);
  }
  void TearDown() override {
    EXPECT_EQ(LoopbackDriverLiveHandles(), live_before_) << "driver handles leaked";
  }
  uint64_t NewNode(uint32_t flags) {
    uint64_t node = 0;
    // EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function returning a
    // value; on failure node stays 0, which later calls refuse.
    EXPECT_EQ(api_.CreateNode(&LoopbackDriver(), flags, nullptr, &node), kResultOk);
    return node;
  }

  PexaAPI api_{};
  size_t live_before_ = 0;
};

TEST(PexaGetAPITest, ChecksTheCallersSize) {
  struct {
    PexaAPI api;
    uint8_t extra[64];
  } big{};
  // A caller table larger than the library's is accepted and its size field is rewritten to the
  // size actually filled, 136; one byte short of that is refused before anything is written.
  big.api.size = 200;
  EXPECT_EQ(PexaGetAPI(&big.api), kResultOk);
  EXPECT_EQ(big.api.size, 136u);
  EXPECT_NE(big.api.Put, nullptr);
  PexaAPI small{};
  small.size = 135;
  EXPECT_EQ(PexaGetAPI(&small), kResultInvalidArgument);
  EXPECT_EQ(small.Close, nullptr) << "nothing written";
  EXPECT_EQ(PexaGetAPI(nullptr), kResultInvalidArgument);
}

TEST_F(ApiTest, CreateNodeChecksTheDriverTable) {
  uint64_t node = 0;
  DriverTable driver = LoopbackDriver();
  // Each case breaks one thing in an otherwise valid call: a missing RandomBytes entry, a declared
  // driver table size that is too small, an options size that is too small, and no place for the
  // result.
  driver.RandomBytes = nullptr;
  EXPECT_EQ(api_.CreateNode(&driver, 0, nullptr, &node), kResultInvalidArgument);
  driver = LoopbackDriver();
  driver.size = 104;
  EXPECT_EQ(api_.CreateNode(&driver, 0, nullptr, &node), kResultInvalidArgument);
  NodeOptions options{};
  options.size = 40;
  EXPECT_EQ(api_.CreateNode(&LoopbackDriver(), 0, &options, &node), kResultInvalidArgument);
  EXPECT_EQ(api_.CreateNode(&LoopbackDriver(), 0, nullptr, nullptr), kResultInvalidArgument);
  // None of the failing calls wrote the output.
  EXPECT_EQ(node, 0u);
}

TEST_F(ApiTest, ConnectNodeChecksItsArgumentsInOrder) {
  uint64_t node = NewNode(0);
  uint64_t portals[13] = {};
  // With both the transport and the count bad, the transport error wins; with a nonzero transport
  // 13 portals are out of range, while the two-node test connects with 12.
  EXPECT_EQ(api_.ConnectNode(node, 0, 13, 0, nullptr, portals), kResultInvalidArgument);
  EXPECT_EQ(api_.ConnectNode(node, 5, 13, 0, nullptr, portals), kResultOutOfRange);
  EXPECT_EQ(api_.ConnectNode(node, 5, 0, 0, nullptr, portals), kResultInvalidArgument);
  EXPECT_EQ(api_.ConnectNode(0, 5, 1, 0, nullptr, portals), kResultInvalidArgument);
  EXPECT_EQ(api_.Close(node, 0, nullptr), kResultOk);
}

TEST_F(ApiTest, CloseDropsTheHandleEvenWhenTheObjectRefuses) {
  DriverHandle a = 0, b = 0;
  ASSERT_EQ(LoopbackDriver().CreateTransports(0, 0, 0, nullptr, &a, &b), kResultOk);
  // The transport owns driver handle a; TearDown's leak check then confirms a was closed along
  // with the transport, although Close reported InvalidArgument.
  auto* transport = new DriverTransport(DriverObject(&LoopbackDriver(), a));
  EXPECT_EQ(api_.Close(reinterpret_cast<uint64_t>(static_cast<APIObject*>(transport)), 0, nullptr),
            kResultInvalidArgument);
  LoopbackDriver().Close(b, 0, nullptr);
  EXPECT_EQ(api_.Close(0, 0, nullptr), kResultInvalidArgument);
}

TEST_F(ApiTest, BoxAndUnbox) {
  uint64_t node = NewNode(0);
  // Type 2, a subparcel, cannot be boxed through the table; type 0 with object 0 names no driver
  // handle.
  BoxContents contents{sizeof(BoxContents), 2, 0, nullptr, nullptr};
  uint64_t box = 0;
  EXPECT_EQ(api_.Box(node, &contents, 0, nullptr, &box), kResultUnimplemented);
  contents.type = 0;
  EXPECT_EQ(api_.Box(node, &contents, 0, nullptr, &box), kResultInvalidArgument);
  DriverHandle memory = 0;
  ASSERT_EQ(LoopbackDriver().AllocateMemory(64, 0, nullptr, &memory), kResultOk);
  contents.object = memory;
  ASSERT_EQ(api_.Box(node, &contents, 0, nullptr, &box), kResultOk);
  BoxContents out{sizeof(BoxContents)};
  // Flag 1 peeks and leaves the box full, so the same handle comes back twice; after flag 0 the
  // caller owns the memory handle and closes it itself.
  EXPECT_EQ(api_.Unbox(box, 1, nullptr, &out), kResultOk) << "peek";
  EXPECT_EQ(out.object, memory);
  EXPECT_EQ(api_.Unbox(box, 0, nullptr, &out), kResultOk) << "the box is consumed";
  EXPECT_EQ(out.object, memory);
  LoopbackDriver().Close(memory, 0, nullptr);
  EXPECT_EQ(api_.Close(node, 0, nullptr), kResultOk);
}

TEST_F(ApiTest, ClosingABoxClosesItsDriverObjectOnce) {
  uint64_t node = NewNode(0);
  DriverHandle memory = 0;
  ASSERT_EQ(LoopbackDriver().AllocateMemory(64, 0, nullptr, &memory), kResultOk);
  BoxContents contents{sizeof(BoxContents), 0, memory, nullptr, nullptr};
  uint64_t box = 0;
  ASSERT_EQ(api_.Box(node, &contents, 0, nullptr, &box), kResultOk);
  size_t live = LoopbackDriverLiveHandles();
  EXPECT_EQ(api_.Close(box, 0, nullptr), kResultOk);
  // The box closed its driver object exactly once: the count drops by one, and TearDown would
  // catch a leak.
  EXPECT_EQ(LoopbackDriverLiveHandles(), live - 1);
  EXPECT_EQ(api_.Close(node, 0, nullptr), kResultOk);
}

TEST_F(ApiTest, PortalsOfOneNodeCarryParcelsOneStepAndTwoPhase) {
  uint64_t node = NewNode(0);
  uint64_t a = 0, b = 0;
  ASSERT_EQ(api_.OpenPortals(node, 0, nullptr, &a, &b), kResultOk);
  // Four bytes, the terminating NUL included, so the received text compares as a string.
  ASSERT_EQ(api_.Put(a, "one", 4, nullptr, 0, 0, nullptr), kResultOk);
  void* data = nullptr;
  size_t size = 8;
  uintptr_t transaction = 0;
  // The two-phase put reserves 8 bytes in place; ending it with 9 is more than reserved and fails,
  // and the transaction stays open for the EndPut with 4.
  ASSERT_EQ(api_.BeginPut(a, 0, nullptr, &data, &size, &transaction), kResultOk);
  std::memcpy(data, "two", 4);
  EXPECT_EQ(api_.EndPut(a, transaction, 9, nullptr, 0, 0, nullptr), kResultInvalidArgument)
      << "more than reserved";
  ASSERT_EQ(api_.EndPut(a, transaction, 4, nullptr, 0, 0, nullptr), kResultOk);

  PortalStatus status{sizeof(PortalStatus)};
  ASSERT_EQ(api_.QueryPortalStatus(b, 0, nullptr, &status), kResultOk);
  // Both parcels wait at b: 4 + 4 = 8 bytes.
  EXPECT_EQ(status.num_local_parcels, 2u);
  EXPECT_EQ(status.num_local_bytes, 8u);

  char text[8];
  size = sizeof(text);
  ASSERT_EQ(api_.Get(b, 0, nullptr, text, &size, nullptr, nullptr, nullptr), kResultOk);
  EXPECT_STREQ(text, "one");
  const void* in_place = nullptr;
  ASSERT_EQ(api_.BeginGet(b, 0, nullptr, &in_place, &size, nullptr, nullptr, &transaction),
            kResultOk);
  EXPECT_STREQ(static_cast<const char*>(in_place), "two");
  // While a get transaction is open on b, a plain Get is refused.
  EXPECT_EQ(api_.Get(b, 0, nullptr, text, &size, nullptr, nullptr, nullptr), kResultAlreadyExists);
  uint64_t parcel = 0;
  // Ending the transaction with a parcel output hands the unread parcel out as an object of its
  // own, which Get then reads.
  ASSERT_EQ(api_.EndGet(b, transaction, 0, nullptr, &parcel), kResultOk);
  size = sizeof(text);
  ASSERT_EQ(api_.Get(parcel, 0, nullptr, text, &size, nullptr, nullptr, nullptr), kResultOk);
  EXPECT_STREQ(text, "two");
  EXPECT_EQ(api_.Reject(parcel, 0, 0, nullptr), kResultFailedPrecondition) << "made locally";
  EXPECT_EQ(api_.Close(parcel, 0, nullptr), kResultOk);

  EXPECT_EQ(api_.Close(a, 0, nullptr), kResultOk);
  // A larger caller size is accepted and rewritten to the library's 32; flags 0x3 are the
  // peer-closed and dead bits, as the merge test names them.
  status.size = 64;
  ASSERT_EQ(api_.QueryPortalStatus(b, 0, nullptr, &status), kResultOk);
  EXPECT_EQ(status.size, 32u);
  EXPECT_EQ(status.flags, 0x3u) << "peer closed and dead";
  // A portal whose peer is gone refuses new parcels.
  EXPECT_EQ(api_.Put(b, "x", 1, nullptr, 0, 0, nullptr), kResultNotFound);
  EXPECT_EQ(api_.Close(b, 0, nullptr), kResultOk);
  EXPECT_EQ(api_.Close(node, 0, nullptr), kResultOk);
}

TEST_F(ApiTest, TwoNodesExchangeParcelsThroughTheTable) {
  // Node 1 is the broker; the client connects with kToBroker, both ask for 12 portals, and only
  // the last pair, index 11, carries data.
  uint64_t broker = NewNode(1);
  uint64_t client = NewNode(0);
  DriverHandle ta = 0, tb = 0;
  ASSERT_EQ(LoopbackDriver().CreateTransports(0, 0, 0, nullptr, &ta, &tb), kResultOk);
  uint64_t bp[12] = {}, cp[12] = {};
  ASSERT_EQ(api_.ConnectNode(broker, ta, 12, 0, nullptr, bp), kResultOk);
  ASSERT_EQ(api_.ConnectNode(client, tb, 12, Node::kToBroker, nullptr, cp), kResultOk);
  std::vector<uint8_t> big(5000);
  // Byte i holds i mod 256, so data that arrives shifted or reordered fails the comparison.
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(api_.Put(cp[11], big.data(), big.size(), nullptr, 0, 0, nullptr), kResultOk);
  std::vector<uint8_t> out(5000);
  size_t size = out.size();
  ASSERT_EQ(api_.Get(bp[11], 0, nullptr, out.data(), &size, nullptr, nullptr, nullptr), kResultOk);
  EXPECT_EQ(out, big);
  // Every portal of both connections and both nodes is closed so TearDown finds no leaked driver
  // handle.
  for (uint64_t p : bp)
    api_.Close(p, 0, nullptr);
  for (uint64_t p : cp)
    api_.Close(p, 0, nullptr);
  api_.Close(client, 0, nullptr);
  api_.Close(broker, 0, nullptr);
}

TEST_F(ApiTest, MergePortalsConsumesBothHandlesOnlyOnSuccess) {
  uint64_t node = NewNode(0);
  uint64_t a = 0, b = 0, c = 0, d = 0;
  ASSERT_EQ(api_.OpenPortals(node, 0, nullptr, &a, &b), kResultOk);
  ASSERT_EQ(api_.OpenPortals(node, 0, nullptr, &c, &d), kResultOk);
  // A node handle is not a portal, and a and b are each other's peers; both calls are refused.
  EXPECT_EQ(api_.MergePortals(a, node, 0, nullptr), kResultInvalidArgument);
  EXPECT_EQ(api_.MergePortals(a, b, 0, nullptr), kResultInvalidArgument) << "pair peers";
  ASSERT_EQ(api_.Put(a, "x", 1, nullptr, 0, 0, nullptr), kResultOk);
  // a has already sent a parcel, so it can no longer be merged.
  EXPECT_EQ(api_.MergePortals(a, c, 0, nullptr), kResultFailedPrecondition);
  // Both handles are still good after a refusal; b has not read, so it may still merge.
  ASSERT_EQ(api_.MergePortals(b, c, 0, nullptr), kResultOk);
  char text[2];
  size_t size = sizeof(text);
  // The parcel a put toward b now comes out of d, the far end of the merged route.
  ASSERT_EQ(api_.Get(d, 0, nullptr, text, &size, nullptr, nullptr, nullptr), kResultOk)
      << "a's parcel crossed the splice";
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(api_.Close(a, 0, nullptr), kResultOk);
  PortalStatus status{sizeof(PortalStatus)};
  ASSERT_EQ(api_.QueryPortalStatus(d, 0, nullptr, &status), kResultOk);
  // Closing a, the other end of the route, leaves d with a closed and dead peer.
  EXPECT_EQ(status.flags, kPortalStatusPeerClosed | kPortalStatusDead);
  EXPECT_EQ(api_.Close(d, 0, nullptr), kResultOk);
  EXPECT_EQ(api_.Close(node, 0, nullptr), kResultOk);
}

TEST_F(ApiTest, EntriesRefuseHandlesOfTheWrongKind) {
  uint64_t node = NewNode(0);
  size_t size = 0;
  uintptr_t transaction = 0;
  PortalStatus status{sizeof(PortalStatus)};
  // Each portal entry gets a node handle and must refuse it by kind instead of acting on it.
  EXPECT_EQ(api_.Put(node, nullptr, 0, nullptr, 0, 0, nullptr), kResultInvalidArgument);
  EXPECT_EQ(api_.Get(node, 0, nullptr, nullptr, &size, nullptr, nullptr, nullptr),
            kResultInvalidArgument);
  EXPECT_EQ(api_.BeginGet(node, 0, nullptr, nullptr, &size, nullptr, nullptr, &transaction),
            kResultInvalidArgument);
  EXPECT_EQ(api_.QueryPortalStatus(node, 0, nullptr, &status), kResultInvalidArgument);
  EXPECT_EQ(api_.Reject(node, 0, 0, nullptr), kResultInvalidArgument);
  // A zero handle is refused as well.
  EXPECT_EQ(api_.OpenPortals(0, 0, nullptr, nullptr, nullptr), kResultInvalidArgument);
  EXPECT_EQ(api_.Close(node, 0, nullptr), kResultOk);
}

}  // namespace
}  // namespace pexa
