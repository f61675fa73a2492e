/*
 * Runs nodes over the loopback driver and checks what their handshakes produce: names, broker and
 * peer links, link sides, portals and the parcels that cross them. The cases include
 * broker-to-non-broker, broker pairs and referrals, including a referral started before the
 * referrer has its broker. Other tests cover portal and node closing, broker-link callbacks and
 * feature options. The fixture owns every node, closes them all in TearDown and checks the
 * loopback driver's live handle count is back where SetUp found it. ExpectParcelsTravel is the
 * shared check that parcels arrive whole and in order.
 */
#include "ipc/node/node.h"

#include <cstring>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/node/loopback_driver.h"
#include "ipc/node/node_link.h"
#include "ipc/node/remote_router_link.h"
#include "ipc/node/router.h"
#include "ipc/node/router_link.h"
#include "ipc/node/testing/loopback_nodes.h"

namespace pexa {
namespace {

using testing::Connect;
using testing::End;
using testing::MakeNode;

// Byte i is seed * 31 + i * 7, taken mod 256: seed 1 gives 31, 38, 45 and so on, and seed 9 starts
// at 279 mod 256, which is 23.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return bytes;
}

// Puts parcels of 100 and 5,000 bytes, alternating, into `from` and expects them intact and
// in order at `to`.
void ExpectParcelsTravel(Router& from, Router& to, int count) {
  // All parcels are put before any is read, so the receiver must queue `count` of them. Odd
  // indices get 5000 bytes, and the 8192-byte receive buffer fits the larger size.
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < count; ++i) {
    sent.push_back(Pattern(i % 2 ? 5000 : 100, static_cast<uint8_t>(i)));
    ASSERT_EQ(from.Put(sent.back().data(), sent.back().size(), nullptr, 0), kResultOk) << i;
  }
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> received(8192);
    size_t size = received.size();
    ASSERT_EQ(to.Get(0, received.data(), &size, nullptr, nullptr, nullptr), kResultOk) << i;
    received.resize(size);
    EXPECT_EQ(received, sent[i]) << "parcel " << i;
  }
  size_t size = 0;
  // A final Get on the emptied queue must report kResultUnavailable, proving no extra parcel
  // arrived.
  EXPECT_EQ(to.Get(0, nullptr, &size, nullptr, nullptr, nullptr), kResultUnavailable);
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override { live_before_ = LoopbackDriverLiveHandles(); }
  void TearDown() override {
    for (Ref<Node>& node : nodes_)
      node->Close();
    nodes_.clear();
    EXPECT_EQ(LoopbackDriverLiveHandles(), live_before_) << "driver handles leaked";
  }
  Node& Add(NodeType type) {
    nodes_.push_back(MakeNode(type));
    return *nodes_.back();
  }

  size_t live_before_ = 0;
  std::vector<Ref<Node>> nodes_;
};

TEST_F(NodeTest, BrokerAndNonBrokerExchangeParcelsInBothDirections) {
  Node& broker = Add(NodeType::kBroker);
  Node& client = Add(NodeType::kNonBroker);
  // Each side opens three portals; portal i of one side is paired with portal i of the other.
  auto [b, c] = Connect(broker, 0, 3, client, Node::kToBroker, 3);
  ASSERT_EQ(b.result, kResultOk);
  ASSERT_EQ(c.result, kResultOk);

  EXPECT_FALSE(broker.GetAssignedName().is_zero());
  EXPECT_FALSE(client.GetAssignedName().is_zero());
  ASSERT_TRUE(client.GetBrokerLink());
  EXPECT_EQ(client.GetBrokerLink()->remote_node_name(), broker.GetAssignedName());
  ASSERT_TRUE(broker.GetLink(client.GetAssignedName()));

  for (size_t i = 0; i < 3; ++i) {
    Ref<RouterLink> link = c.portals[i]->GetOutwardLink();
    ASSERT_TRUE(link && link->AsRemoteLink());
    // Portal i's remote link uses sublink i.
    EXPECT_EQ(link->AsRemoteLink()->sublink(), i);
    ExpectParcelsTravel(*c.portals[i], *b.portals[i], 6);
    ExpectParcelsTravel(*b.portals[i], *c.portals[i], 6);
  }
}

TEST_F(NodeTest, TwoBrokersExchangeParcelsOverSideAsBuffer) {
  Node& first = Add(NodeType::kBroker);
  Node& second = Add(NodeType::kBroker);
  auto [a, b] = Connect(first, Node::kToBroker, 1, second, Node::kToBroker, 1);
  ASSERT_EQ(a.result, kResultOk);
  ASSERT_EQ(b.result, kResultOk);
  Ref<NodeLink> first_link = first.GetLink(second.GetAssignedName());
  Ref<NodeLink> second_link = second.GetLink(first.GetAssignedName());
  ASSERT_TRUE(first_link && second_link);
  // The broker with the larger name is side A on both ends.
  bool first_larger = second.GetAssignedName() < first.GetAssignedName();
  EXPECT_EQ(first_link->link_side(), first_larger ? LinkSide::kA : LinkSide::kB);
  EXPECT_EQ(second_link->link_side(), first_larger ? LinkSide::kB : LinkSide::kA);
  ExpectParcelsTravel(*a.portals[0], *b.portals[0], 10);
  ExpectParcelsTravel(*b.portals[0], *a.portals[0], 10);
}

TEST_F(NodeTest, ReferredNodeInheritsTheBrokerAndJoinsTheReferrersPortals) {
  Node& broker = Add(NodeType::kBroker);
  Node& referrer = Add(NodeType::kNonBroker);
  Node& referred = Add(NodeType::kNonBroker);
  auto [b, r] = Connect(broker, 0, 1, referrer, Node::kToBroker, 1);
  ASSERT_EQ(r.result, kResultOk);
  auto [from, to] = Connect(referrer, Node::kShareBroker, 2, referred, Node::kInheritBroker, 2);
  ASSERT_EQ(from.result, kResultOk);
  ASSERT_EQ(to.result, kResultOk);

  ASSERT_TRUE(referred.GetBrokerLink());
  EXPECT_EQ(referred.GetBrokerLink()->remote_node_name(), broker.GetAssignedName());
  // After the referral, the referred node is linked to the broker and to its referrer, in both
  // directions.
  EXPECT_TRUE(broker.GetLink(referred.GetAssignedName()));
  EXPECT_TRUE(referrer.GetLink(referred.GetAssignedName()));
  EXPECT_TRUE(referred.GetLink(referrer.GetAssignedName()));
  for (size_t i = 0; i < 2; ++i) {
    ExpectParcelsTravel(*from.portals[i], *to.portals[i], 6);
    ExpectParcelsTravel(*to.portals[i], *from.portals[i], 6);
  }
}

TEST_F(NodeTest, ReferralWaitsForTheReferrersBrokerLink) {
  Node& broker = Add(NodeType::kBroker);
  Node& referrer = Add(NodeType::kNonBroker);
  Node& referred = Add(NodeType::kNonBroker);
  auto [from, to] = Connect(referrer, Node::kShareBroker, 1, referred, Node::kInheritBroker, 1);
  ASSERT_EQ(from.result, kResultOk);
  // The referrer has no broker yet, so the referred node waits without one.
  EXPECT_FALSE(referred.GetBrokerLink());
  auto [b, r] = Connect(broker, 0, 1, referrer, Node::kToBroker, 1);
  ASSERT_EQ(r.result, kResultOk);
  // Connecting the referrer to its broker also completes the referred node's pending link.
  ASSERT_TRUE(referred.GetBrokerLink());
  ExpectParcelsTravel(*from.portals[0], *to.portals[0], 4);
}

TEST_F(NodeTest, ExtraPortalsOfTheLargerSideStartClosed) {
  Node& broker = Add(NodeType::kBroker);
  Node& client = Add(NodeType::kNonBroker);
  // The broker asks for five portals and the client for two, so the broker's portals 2 to 4 have
  // no peer.
  auto [b, c] = Connect(broker, 0, 5, client, Node::kToBroker, 2);
  ASSERT_EQ(b.result, kResultOk);
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(b.portals[i]->IsPeerClosed(), i >= 2) << i;
  for (size_t i = 0; i < 2; ++i)
    EXPECT_FALSE(c.portals[i]->IsPeerClosed()) << i;
  ExpectParcelsTravel(*c.portals[1], *b.portals[1], 2);
}

TEST_F(NodeTest, ClosingAPortalEndsTheRouteAfterItsParcels) {
  Node& broker = Add(NodeType::kBroker);
  Node& client = Add(NodeType::kNonBroker);
  auto [b, c] = Connect(broker, 0, 1, client, Node::kToBroker, 1);
  std::vector<uint8_t> bytes = Pattern(100, 1);
  ASSERT_EQ(c.portals[0]->Put(bytes.data(), bytes.size(), nullptr, 0), kResultOk);
  c.portals[0]->Close();
  // The peer is seen as closed at once, but the route stays alive while its parcel is still
  // queued.
  EXPECT_TRUE(b.portals[0]->IsPeerClosed());
  EXPECT_FALSE(b.portals[0]->IsRouteDead());
  std::vector<uint8_t> received(100);
  size_t size = received.size();
  EXPECT_EQ(b.portals[0]->Get(0, received.data(), &size, nullptr, nullptr, nullptr), kResultOk);
  EXPECT_EQ(received, bytes);
  // Only once the last parcel is taken is the route dead; then Get and Put both return
  // kResultNotFound.
  EXPECT_TRUE(b.portals[0]->IsRouteDead());
  EXPECT_EQ(b.portals[0]->Get(0, nullptr, nullptr, nullptr, nullptr, nullptr), kResultNotFound);
  EXPECT_EQ(b.portals[0]->Put(bytes.data(), bytes.size(), nullptr, 0), kResultNotFound);
}

TEST_F(NodeTest, NonBrokerNameIsZeroUntilItsBrokerNamesIt) {
  Node& client = Add(NodeType::kNonBroker);
  EXPECT_TRUE(client.GetAssignedName().is_zero());
  Node& broker = Add(NodeType::kBroker);
  EXPECT_FALSE(broker.GetAssignedName().is_zero());
  Connect(broker, 0, 1, client, Node::kToBroker, 1);
  EXPECT_FALSE(client.GetAssignedName().is_zero());
  EXPECT_EQ(broker.GetLink(client.GetAssignedName())->remote_node_name(), client.GetAssignedName());
}

TEST_F(NodeTest, LosingTheBrokerShutsTheNonBrokerDown) {
  Node& broker = Add(NodeType::kBroker);
  Node& client = Add(NodeType::kNonBroker);
  auto [b, c] = Connect(broker, 0, 1, client, Node::kToBroker, 1);
  NodeName broker_name = broker.GetAssignedName();
  int called = 0;
  // Closing the broker takes the client's broker link, its name and its portals' peers with it.
  broker.Close();
  EXPECT_FALSE(client.GetBrokerLink());
  EXPECT_FALSE(client.GetLink(broker_name));
  EXPECT_TRUE(client.GetAssignedName().is_zero());
  EXPECT_TRUE(c.portals[0]->IsPeerClosed());
  // A callback registered after the broker is gone is not run by this call.
  client.WaitForBrokerLink([&](Ref<NodeLink>) { ++called; });
  EXPECT_EQ(called, 0);
}

// A handshake still waiting for its peer ends when its node is closed: the portals it made see
// their peer closed at once, whatever the role, and the peer's handshake arriving later links
// nothing to the closed node.
TEST_F(NodeTest, ClosingANodeEndsTheHandshakesStillWaitingForTheirPeers) {
  struct Case {
    const char* what;
    NodeType type;
    uint32_t flags;
  } cases[] = {
      {"broker, waiting for its non-broker", NodeType::kBroker, 0},
      {"broker, waiting for another broker", NodeType::kBroker, Node::kToBroker},
      {"non-broker, waiting for its broker", NodeType::kNonBroker, Node::kToBroker},
      {"non-broker referred by a node", NodeType::kNonBroker, Node::kInheritBroker},
      {"non-broker referring a node, waiting for its own broker", NodeType::kNonBroker,
       Node::kShareBroker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Node& node = Add(c.type);
    DriverHandle ours = 0, theirs = 0;
    testing::MakeTransports(&ours, &theirs);
    End end = testing::ConnectEnd(node, ours, c.flags, 2);
    ASSERT_EQ(end.result, kResultOk);
    EXPECT_FALSE(end.portals[0]->IsPeerClosed());
    node.Close();
    EXPECT_TRUE(end.portals[0]->IsPeerClosed());
    EXPECT_TRUE(end.portals[1]->IsPeerClosed());
    // Only the broker that waited for a non-broker lets the late node speak on the other
    // transport. The other cases close that transport unused, so TearDown finds no live handle.
    if (c.type == NodeType::kBroker && c.flags == 0) {
      // The non-broker the closed broker waited for speaks now.
      Node& late = Add(NodeType::kNonBroker);
      testing::ConnectEnd(late, theirs, Node::kToBroker, 1);
      EXPECT_FALSE(node.GetLink(late.GetAssignedName())) << "a closed broker took a node";
    } else {
      LoopbackDriver().Close(theirs, 0, nullptr);
    }
  }
}

TEST_F(NodeTest, BrokerLinkCallbacksRunOnceInOrder) {
  Node& broker = Add(NodeType::kBroker);
  Node& client = Add(NodeType::kNonBroker);
  std::vector<int> order;
  // Callbacks registered before the link exists run once it is made, in registration order; one
  // registered afterwards runs at once.
  client.WaitForBrokerLink([&](Ref<NodeLink> link) { order.push_back(link ? 1 : -1); });
  client.WaitForBrokerLink([&](Ref<NodeLink> link) { order.push_back(link ? 2 : -2); });
  Connect(broker, 0, 1, client, Node::kToBroker, 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  client.WaitForBrokerLink([&](Ref<NodeLink> link) { order.push_back(link ? 3 : -3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(NodeTest, FeatureBitNeedsEnablingAndLosesToDisabling) {
  const uint32_t id = kFeatureIdLocalIds;
  struct Case {
    bool enable, disable;
    Features expected;
  } cases[] = {{false, false, 0}, {true, false, kFeatureLocalIds}, {true, true, 0}};
  for (const Case& c : cases) {
    NodeOptions options{};
    options.size = sizeof(options);
    if (c.enable) {
      options.enabled_features = &id;
      options.num_enabled_features = 1;
    }
    if (c.disable) {
      options.disabled_features = &id;
      options.num_disabled_features = 1;
    }
    EXPECT_EQ(MakeNode(NodeType::kNonBroker, &options)->features(), c.expected);
  }
  // Options shorter than the struct leave the missing fields zero.
  NodeOptions short_options{};
  // Only the first 12 bytes are read. memory_flags survives, but the enabled features fall outside
  // those bytes, so the node's features stay 0. The stored options report size 48 all the same.
  short_options.size = 12;
  short_options.memory_flags = 1;
  short_options.enabled_features = &id;
  short_options.num_enabled_features = 1;
  Ref<Node> node = MakeNode(NodeType::kNonBroker, &short_options);
  EXPECT_EQ(node->options().size, 48u);
  EXPECT_EQ(node->options().memory_flags, 1u);
  EXPECT_EQ(node->features(), 0u);
}

TEST_F(NodeTest, LinksWithTheFeatureOnBothSidesDrawIdsBySide) {
  const uint32_t id = kFeatureIdLocalIds;
  NodeOptions options{};
  options.size = sizeof(options);
  options.enabled_features = &id;
  options.num_enabled_features = 1;
  Result result;
  nodes_.push_back(Node::Create(NodeType::kBroker, &LoopbackDriver(), &options, &result));
  nodes_.push_back(Node::Create(NodeType::kNonBroker, &LoopbackDriver(), &options, &result));
  Node& broker = *nodes_[0];
  Node& client = *nodes_[1];
  Connect(broker, 0, 1, client, Node::kToBroker, 1);
  Ref<NodeLink> a = broker.GetLink(client.GetAssignedName());
  Ref<NodeLink> b = client.GetBrokerLink();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->available_features(), kFeatureLocalIds);
  // Both nodes enable local ids, so each link end draws sublink ids on its own. Both start at 12,
  // and the client's end, side B here, sets kSideBIdBit.
  EXPECT_EQ(a->memory()->ReserveSublinkIds(1), 12u);
  EXPECT_EQ(b->memory()->ReserveSublinkIds(1), kSideBIdBit | 12u);
}

}  // namespace
}  // namespace pexa
