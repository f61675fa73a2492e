#include "ipc/node/node_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/driver/peer_backlog.h"
#include "ipc/node/loopback_driver.h"
#include "ipc/node/message_ids.h"
#include "ipc/node/node.h"
#include "ipc/node/remote_router_link.h"
#include "ipc/node/router.h"
#include "ipc/node/testing/loopback_nodes.h"

namespace pexa {
namespace {

using testing::Connect;
using testing::End;
using testing::MakeNode;
using testing::SendPortal;

// A message of type `id` that passes validation: every driver-object field says "none".
std::unique_ptr<Message> EmptyMessage(uint8_t id) {
  auto m = std::make_unique<Message>(id);
  const MessageTypeInfo* type = FindMessageType(id);
  for (size_t v = 0; v < type->num_versions; ++v) {
    const ParamsVersionInfo& version = type->versions[v];
    for (size_t f = 0; f < version.num_fields; ++f) {
      if (version.fields[f].kind != FieldKind::kDriverObject)
        continue;
      m->WriteParam(version.params_offset + version.fields[f].offset, &kNoDriverObject, 4);
    }
  }
  return m;
}

// Three nodes: a broker, a non-broker of it, and a second broker linked to the first.
class NodeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live_before_ = LoopbackDriverLiveHandles();
    broker_ = MakeNode(NodeType::kBroker);
    client_ = MakeNode(NodeType::kNonBroker);
    other_broker_ = MakeNode(NodeType::kBroker);
    ASSERT_EQ(Connect(*broker_, 0, 1, *client_, Node::kToBroker, 1).second.result, kResultOk);
    ASSERT_EQ(
        Connect(*broker_, Node::kToBroker, 1, *other_broker_, Node::kToBroker, 1).second.result,
        kResultOk);
  }
  void TearDown() override {
    LoopbackDriverResetClockForTesting();
    for (Node* node : {broker_.get(), client_.get(), other_broker_.get()})
      node->Close();
    broker_.reset();
    client_.reset();
    other_broker_.reset();
    EXPECT_EQ(LoopbackDriverLiveHandles(), live_before_) << "driver handles leaked";
  }

  // The link from `from` to `to`.
  static Ref<NodeLink> LinkOf(Node& from, Node& to) { return from.GetLink(to.GetAssignedName()); }
  // The end of the transport of `from`'s link to `to` that `from` reads; 0 without a link.
  static DriverHandle ReadEndOf(Node& from, Node& to) {
    Ref<NodeLink> link = LinkOf(from, to);
    return link ? link->transport()->driver_object().handle() : 0;
  }

  size_t live_before_ = 0;
  Ref<Node> broker_, client_, other_broker_;
};

enum class Role { kBroker, kClient, kOtherBroker };

TEST_F(NodeLinkTest, MessagesFromNodesThatMayNotSendThemAreRejectedAndTheLinkDropped) {
  struct Case {
    const char* what;
    Role from, to;
    uint8_t id;
  } cases[] = {
      {"handshake ConnectFromBroker", Role::kBroker, Role::kClient, kConnectFromBroker},
      {"handshake ConnectToBroker", Role::kClient, Role::kBroker, kConnectToBroker},
      {"handshake ConnectAsReferredNode", Role::kClient, Role::kBroker, kConnectAsReferredNode},
      {"handshake WelcomeReferredNode", Role::kBroker, Role::kClient, kWelcomeReferredNode},
      {"handshake ConnectBrokers", Role::kOtherBroker, Role::kBroker, kConnectBrokers},
      {"ReferNode from a broker", Role::kBroker, Role::kClient, kReferNode},
      {"ReferNode between brokers", Role::kOtherBroker, Role::kBroker, kReferNode},
      {"ReferralAccepted from a non-broker", Role::kClient, Role::kBroker, kReferralAccepted},
      {"ReferralRejected from a non-broker", Role::kClient, Role::kBroker, kReferralRejected},
      {"IntroductionRequest to a non-broker", Role::kBroker, Role::kClient, kIntroductionRequest},
      {"Introduction from a non-broker", Role::kClient, Role::kBroker, kIntroduction},
      {"IntroductionRefused from a non-broker", Role::kClient, Role::kBroker, kIntroductionRefused},
      {"IndirectIntroductionRequest from a non-broker", Role::kClient, Role::kBroker,
       kIndirectIntroductionRequest},
      {"IndirectIntroductionRequest to a non-broker", Role::kBroker, Role::kClient,
       kIndirectIntroductionRequest},
      {"MemoryRequest from a broker to its non-broker", Role::kBroker, Role::kClient,
       kMemoryRequest},
      {"MemoryRequest between brokers", Role::kOtherBroker, Role::kBroker, kMemoryRequest},
      {"RelayRequest to a non-broker", Role::kBroker, Role::kClient, kRelayRequest},
      {"RelayedDelivery from a non-broker", Role::kClient, Role::kBroker, kRelayedDelivery},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    auto node = [&](Role r) -> Node& {
      return r == Role::kBroker ? *broker_ : r == Role::kClient ? *client_ : *other_broker_;
    };
    Node& from = node(c.from);
    Node& to = node(c.to);
    Ref<NodeLink> sender = LinkOf(from, to);
    ASSERT_TRUE(sender && LinkOf(to, from));
    std::unique_ptr<Message> m = EmptyMessage(c.id);
    uint32_t size = 4096;
    if (c.id == kMemoryRequest)
      m->WriteParam(8, &size, 4);
    ASSERT_EQ(sender->Transmit(*m), kResultOk);
    EXPECT_FALSE(LinkOf(to, from)) << "the receiver kept the link";
    EXPECT_FALSE(LinkOf(from, to)) << "the sender kept the link";
  }
}

// A relayed message is its source's, passed on unread by the broker: one the receiver refuses
// drops the receiver's link to the source, never its link to the broker that carried it.
TEST_F(NodeLinkTest, ARefusedRelayedMessageDropsTheLinkToItsSourceNotToTheBroker) {
  struct Case {
    const char* what;
    std::vector<uint8_t> inner;
  } cases[] = {
      {"shorter than a header", std::vector<uint8_t>(5, 0)},
      {"a header of 16 bytes",
       [] {
         std::unique_ptr<Message> m = EmptyMessage(kShareBlockBuffer);
         std::vector<uint8_t> bytes(m->data(), m->data() + m->size());
         bytes[0] = 16;
         return bytes;
       }()},
      {"ShareBlockBuffer without memory",
       [] {
         std::unique_ptr<Message> m = EmptyMessage(kShareBlockBuffer);
         return std::vector<uint8_t>(m->data(), m->data() + m->size());
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Ref<Node> second = MakeNode(NodeType::kNonBroker);
    ASSERT_EQ(Connect(*broker_, 0, 1, *second, Node::kToBroker, 1).second.result, kResultOk);
    Ref<NodeLink> to_second;
    client_->EstablishLink(second->GetAssignedName(),
                           [&](NodeLink* link) { to_second = Ref<NodeLink>(link); });
    ASSERT_TRUE(to_second);
    ASSERT_TRUE(LinkOf(*second, *client_));

    Message request(kRelayRequest);
    RelayRequestParams p;
    p.node = second->GetAssignedName();
    p.message = AddArray<1>(request, c.inner.data(), c.inner.size());
    request.SetParams(p);
    ASSERT_EQ(LinkOf(*client_, *broker_)->Transmit(request), kResultOk);
    EXPECT_TRUE(second->GetBrokerLink()) << "the broker was blamed for what it carried";
    EXPECT_TRUE(LinkOf(*broker_, *client_));
    EXPECT_FALSE(LinkOf(*second, *client_)) << "the link to the source stayed";
    second->Close();
  }
}

// A proxy's node asks the node of its outward peer R to bypass it towards a route on a third
// node T. R offers T a new link at the proxy's word, which R cannot check: when the route named
// is not there, or does not take the offer up, T answers R's new sublink with route
// disconnection (R's route ends rather than wait) and keeps its link to R.
TEST_F(NodeLinkTest, ABypassOfferNotTakenUpEndsTheOfferingRouteNotTheLink) {
  for (bool route_at_target : {false, true}) {
    SCOPED_TRACE(route_at_target ? "a route that refuses the offer" : "no such route");
    TearDown();
    SetUp();
    Ref<Node> proxy = MakeNode(NodeType::kNonBroker);
    Ref<Node> target = MakeNode(NodeType::kNonBroker);
    for (Node* node : {proxy.get(), target.get()})
      ASSERT_EQ(Connect(*broker_, 0, 1, *node, Node::kToBroker, 1).second.result, kResultOk);
    auto establish = [](Node& from, Node& to) {
      Ref<NodeLink> result;
      from.EstablishLink(to.GetAssignedName(),
                         [&](NodeLink* link) { result = Ref<NodeLink>(link); });
      return result;
    };
    Ref<NodeLink> to_proxy = establish(*client_, *proxy);
    ASSERT_TRUE(to_proxy && establish(*client_, *target) && establish(*proxy, *target));

    // The route at the bypassing node, its outward link leading to the proxy's node.
    auto route = Ref<Router>::Adopt(new Router);
    SublinkId sublink = to_proxy->memory()->ReserveSublinkIds(1);
    route->InstallOutwardLink(
        to_proxy->BindSublink(sublink, {}, LinkType::kPeripheralOutward, LinkSide::kA, route));
    // At the target, maybe a route on its link to the proxy's node, never locked for a bypass.
    Ref<NodeLink> target_to_proxy = LinkOf(*target, *proxy);
    SublinkId target_sublink = target_to_proxy->memory()->ReserveSublinkIds(1);
    auto at_target = Ref<Router>::Adopt(new Router);
    if (route_at_target) {
      at_target->InstallOutwardLink(target_to_proxy->BindSublink(
          target_sublink, {}, LinkType::kPeripheralOutward, LinkSide::kB, at_target));
    }

    Message request(kPeerBypassRequest);
    PeerBypassRequestParams p;
    p.sublink = sublink;
    p.target_node = target->GetAssignedName();
    p.target_sublink = target_sublink;
    request.SetParams(p);
    ASSERT_EQ(LinkOf(*proxy, *client_)->Transmit(request), kResultOk);
    EXPECT_TRUE(LinkOf(*target, *client_)) << "the target dropped the offering node's link";
    EXPECT_TRUE(route->IsPeerClosed()) << "the offering route was left waiting";
    route->Close();
    at_target->Close();
    proxy->Close();
    target->Close();
  }
}

TEST_F(NodeLinkTest, IndirectIntroductionRequestIsTakenOnlyOnSideAOfABrokerLink) {
  Ref<NodeLink> a = LinkOf(*broker_, *other_broker_);
  Ref<NodeLink> b = LinkOf(*other_broker_, *broker_);
  ASSERT_TRUE(a && b);
  Node& side_a = a->link_side() == LinkSide::kA ? *broker_ : *other_broker_;
  Node& side_b = a->link_side() == LinkSide::kA ? *other_broker_ : *broker_;
  // Side A receives: accepted (it cannot reach either name and answers with a refusal).
  std::unique_ptr<Message> m = EmptyMessage(kIndirectIntroductionRequest);
  ASSERT_EQ(LinkOf(side_b, side_a)->Transmit(*m), kResultOk);
  ASSERT_TRUE(LinkOf(side_a, side_b));
  // Side B receives: refused, the link goes.
  m = EmptyMessage(kIndirectIntroductionRequest);
  ASSERT_EQ(LinkOf(side_a, side_b)->Transmit(*m), kResultOk);
  EXPECT_FALSE(LinkOf(side_b, side_a));
}

TEST_F(NodeLinkTest, MessagesFromAllowedSendersKeepTheLink) {
  for (uint8_t id : {kIntroductionRefused, kRouteClosure, kRouteDisconnection, kRouterFlush}) {
    SCOPED_TRACE(static_cast<int>(id));
    std::unique_ptr<Message> m = EmptyMessage(id);
    uint64_t unbound_sublink = 77;
    if (id != kIntroductionRefused)
      m->WriteParam(8, &unbound_sublink, 8);
    ASSERT_EQ(LinkOf(*broker_, *client_)->Transmit(*m), kResultOk);
    EXPECT_TRUE(LinkOf(*client_, *broker_));
  }
}

TEST_F(NodeLinkTest, BrokerGrantsMemoryToItsNonBrokerUpToACap) {
  Ref<NodeLink> link = LinkOf(*client_, *broker_);
  std::vector<size_t> granted;
  link->SendMemoryRequest(65536, [&](DriverMemory m) { granted.push_back(m.size()); });
  link->SendMemoryRequest(65536, [&](DriverMemory m) { granted.push_back(m.size() + 1); });
  EXPECT_EQ(granted, (std::vector<size_t>{65536, 65537})) << "answered oldest first";

  // One request above the largest block buffer is refused and the link goes.
  link->SendMemoryRequest(NodeLink::kMaxMemoryRequest + 1, [](DriverMemory) {});
  EXPECT_FALSE(LinkOf(*broker_, *client_));
}

TEST_F(NodeLinkTest, MemoryGrantedOverOneLinkIsCapped) {
  Ref<NodeLink> link = LinkOf(*client_, *broker_);
  size_t answered = 0;
  const uint64_t per_request = NodeLink::kMaxMemoryRequest;
  for (uint64_t total = 0; total + per_request <= NodeLink::kMaxMemoryGrantedPerLink;
       total += per_request) {
    link->SendMemoryRequest(per_request, [&](DriverMemory m) { answered += m.is_valid(); });
  }
  EXPECT_EQ(answered, NodeLink::kMaxMemoryGrantedPerLink / per_request);
  EXPECT_TRUE(LinkOf(*broker_, *client_));
  link->SendMemoryRequest(4096, [](DriverMemory) {});
  EXPECT_FALSE(LinkOf(*broker_, *client_)) << "a request beyond the cap drops the link";
}

TEST_F(NodeLinkTest, MemoryRequestOfSizeZeroIsRejected) {
  std::unique_ptr<Message> m = EmptyMessage(kMemoryRequest);
  ASSERT_EQ(LinkOf(*client_, *broker_)->Transmit(*m), kResultOk);
  EXPECT_FALSE(LinkOf(*broker_, *client_));
}

// A peer that shares block buffers without end, each under a fresh id and all over one region
// (a buffer of 1 MiB blocks, as a peer that grows shares it): every one would stay mapped here
// for the life of the link, so the link refuses the one that passes the bound and goes.
TEST_F(NodeLinkTest, BlockBuffersAPeerSharesAreBounded) {
  Ref<NodeLink> link = LinkOf(*client_, *broker_);
  const uint32_t block_size = 1 << 20;
  const size_t buffer = NodeLinkMemory::BlockBufferSize(block_size);
  DriverMemory region = DriverMemory::Allocate(&LoopbackDriver(), buffer);
  ASSERT_TRUE(region.is_valid());
  const size_t fit = NodeLink::kMaxPeerBlockBufferBytes / buffer;
  for (size_t i = 0; i <= fit; ++i) {
    ASSERT_TRUE(link->SendShareBlockBuffer(100 + i, block_size, region.Clone()));
    ASSERT_EQ(static_cast<bool>(LinkOf(*broker_, *client_)), i < fit)
        << "after " << i + 1 << " buffers";
  }
}

TEST_F(NodeLinkTest, ParcelsHeldForUnboundSublinksAreBounded) {
  Ref<NodeLink> link = LinkOf(*client_, *broker_);
  for (size_t i = 0; i <= NodeLink::kMaxHeldParcels; ++i) {
    std::unique_ptr<Message> m = EmptyMessage(kParcelTransfer);
    uint64_t sublink = 1000 + i % 7, sequence = i;
    uint32_t count = 1;
    m->WriteParam(8, &sublink, 8);
    m->WriteParam(16, &sequence, 8);
    m->WriteParam(28, &count, 4);
    ASSERT_EQ(link->Transmit(*m), kResultOk);
    ASSERT_EQ(static_cast<bool>(LinkOf(*broker_, *client_)), i < NodeLink::kMaxHeldParcels)
        << "after " << i + 1 << " held parcels";
  }
}

TEST_F(NodeLinkTest, RelayPairingsAreBounded) {
  Ref<NodeLink> link = LinkOf(*client_, *broker_);
  for (size_t i = 0; i <= NodeLink::kMaxRelayPairings; ++i) {
    std::unique_ptr<Message> m = EmptyMessage(kParcelDriverObjects);
    uint64_t sublink = 5, sequence = i;
    m->WriteParam(8, &sublink, 8);
    m->WriteParam(16, &sequence, 8);
    ASSERT_EQ(link->Transmit(*m), kResultOk);
    ASSERT_EQ(static_cast<bool>(LinkOf(*broker_, *client_)), i < NodeLink::kMaxRelayPairings)
        << "after " << i + 1 << " pairings";
  }
}

TEST_F(NodeLinkTest, ParcelTransferChecksItsSubparcelNumbers) {
  struct Case {
    uint32_t index, count;
    bool accepted;
  } cases[] = {{0, 1, true}, {1023, 1024, true}, {0, 1025, false}, {3, 3, false}, {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    TearDown();
    SetUp();
    std::unique_ptr<Message> m = EmptyMessage(kParcelTransfer);
    uint64_t sublink = 900;
    m->WriteParam(8, &sublink, 8);
    m->WriteParam(24, &c.index, 4);
    m->WriteParam(28, &c.count, 4);
    ASSERT_EQ(LinkOf(*client_, *broker_)->Transmit(*m), kResultOk);
    EXPECT_EQ(static_cast<bool>(LinkOf(*broker_, *client_)), c.accepted);
  }
}

TEST_F(NodeLinkTest, FirstMessagesOfALinkCarrySequenceNumbersFromZero) {
  // A fresh detached link over a transport whose peer end records what arrives.
  DriverHandle ta = 0, tb = 0;
  testing::MakeTransports(&ta, &tb);
  DriverMemoryWithMapping buffer = NodeLinkMemory::CreatePrimaryBuffer(&LoopbackDriver());
  Ref<NodeLinkMemory> memory =
      NodeLinkMemory::Create(client_, LinkSide::kA, 0, std::move(buffer.mapping));
  Ref<NodeLink> link = NodeLink::CreateDetached(
      client_, LinkSide::kA, NodeName{1, 1}, NodeName{2, 2}, NodeType::kNonBroker, 0, 0,
      Ref<DriverTransport>::Adopt(new DriverTransport(DriverObject(&LoopbackDriver(), ta))),
      memory);
  struct Recorder : TransportListener {
    std::vector<uint64_t> numbers;
    bool DispatchMessage(Message& m) override {
      numbers.push_back(m.sequence_number());
      return true;
    }
  };
  auto* recorder = new Recorder;
  auto peer = Ref<DriverTransport>::Adopt(new DriverTransport(DriverObject(&LoopbackDriver(), tb)));
  peer->set_listener(Ref<TransportListener>::Adopt(recorder));
  Ref<TransportListener> keep(recorder);
  ASSERT_EQ(peer->Activate(), kResultOk);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(link->SendIntroductionRefused(NodeName{3, 3}));
  EXPECT_EQ(recorder->numbers, (std::vector<uint64_t>{0, 1, 2}));
  peer->Deactivate();
}

TEST_F(NodeLinkTest, RequestsThatCannotBeSentAreAnsweredAtOnce) {
  // A link whose transport leads nowhere: the peer end is closed.
  DriverHandle ta = 0, tb = 0;
  testing::MakeTransports(&ta, &tb);
  LoopbackDriver().Close(tb, 0, nullptr);
  DriverMemoryWithMapping buffer = NodeLinkMemory::CreatePrimaryBuffer(&LoopbackDriver());
  Ref<NodeLink> link = NodeLink::CreateDetached(
      client_, LinkSide::kA, NodeName{1, 1}, NodeName{2, 2}, NodeType::kBroker, 0, 0,
      Ref<DriverTransport>::Adopt(new DriverTransport(DriverObject(&LoopbackDriver(), ta))),
      NodeLinkMemory::Create(client_, LinkSide::kA, 0, std::move(buffer.mapping)));

  int memory_answers = 0;
  link->SendMemoryRequest(4096, [&](DriverMemory m) { memory_answers += !m.is_valid(); });
  EXPECT_EQ(memory_answers, 1);

  int referral_answers = 0;
  DriverHandle ra = 0, rb = 0;
  testing::MakeTransports(&ra, &rb);
  LoopbackDriver().Close(rb, 0, nullptr);
  link->SendReferNode(
      Ref<DriverTransport>::Adopt(new DriverTransport(DriverObject(&LoopbackDriver(), ra))), 1,
      [&](Ref<NodeLink> l, uint32_t n) { referral_answers += !l && n == 0; });
  EXPECT_EQ(referral_answers, 1);
  EXPECT_FALSE(link->SendIntroductionRequest(NodeName{5, 5}));
}

TEST_F(NodeLinkTest, BindSublinkKeepsTheFirstBindingAndRetiresUnboundIds) {
  Ref<NodeLink> link = LinkOf(*client_, *broker_);
  auto router = Ref<Router>::Adopt(new Router);
  auto other = Ref<Router>::Adopt(new Router);
  SublinkId id = link->memory()->ReserveSublinkIds(1);
  EXPECT_TRUE(link->BindSublink(id, {}, LinkType::kBridge, LinkSide::kA, router));
  EXPECT_FALSE(link->BindSublink(id, {}, LinkType::kBridge, LinkSide::kA, other));
  EXPECT_EQ(link->FindRouter(id).get(), router.get());
  link->UnbindSublink(id);
  EXPECT_FALSE(link->FindRouter(id));
  // A parcel for the retired sublink is accepted and dropped (the link stays).
  std::unique_ptr<Message> m = EmptyMessage(kParcelTransfer);
  uint32_t count = 1;
  m->WriteParam(8, &id, 8);
  m->WriteParam(28, &count, 4);
  ASSERT_EQ(LinkOf(*broker_, *client_)->Transmit(*m), kResultOk);
  EXPECT_TRUE(LinkOf(*broker_, *client_));
  link->Deactivate();
  EXPECT_FALSE(link->BindSublink(id + 1, {}, LinkType::kBridge, LinkSide::kA, router));
}

// A ParcelTransfer as a peer could write it: `data_size` bytes inline, or the data in the
// link-memory fragment `descriptor` when it is not null.
std::unique_ptr<Message> Transfer(SublinkId sublink, SequenceNumber sequence, uint32_t index,
                                  uint32_t count, size_t data_size = 0,
                                  FragmentDescriptor descriptor = {}) {
  std::unique_ptr<Message> m = EmptyMessage(kParcelTransfer);
  m->WriteParam(8, &sublink, 8);
  m->WriteParam(16, &sequence, 8);
  m->WriteParam(24, &index, 4);
  m->WriteParam(28, &count, 4);
  m->WriteParam(32, &descriptor, 16);
  if (data_size) {
    uint32_t offset = m->AllocateArray(1, data_size);
    m->WriteParam(48, &offset, 4);
  }
  return m;
}

// Sends hostile messages from the client until the broker pauses reading from it; the number
// it took (the last one took the link over a bound), or `limit` + 1 when the link was dropped
// or the client could not send.
size_t TakenUntilPaused(Node& broker, Node& client, size_t limit,
                        std::unique_ptr<Message> (*next)(size_t)) {
  Ref<NodeLink> link = client.GetLink(broker.GetAssignedName());
  Ref<NodeLink> at_broker = broker.GetLink(client.GetAssignedName());
  const DriverHandle end = at_broker->transport()->driver_object().handle();
  for (size_t i = 0; i < limit; ++i) {
    std::unique_ptr<Message> m = next(i);
    if (link->Transmit(*m) != kResultOk || !broker.GetLink(client.GetAssignedName()))
      return limit + 1;
    if (LoopbackDriverReadingPaused(end))
      return i + 1;
  }
  return limit;
}

// Sends `more` messages to a link the broker paused (its transport keeps them: nothing more is
// held), then moves the driver's clock from `start`: the link stays up to the stall time and is
// dropped at it, giving back everything it held.
void ExpectPausedLinkDroppedAtTheStallTime(Node& broker, Node& client,
                                           std::chrono::steady_clock::time_point start,
                                           size_t first, size_t more,
                                           std::unique_ptr<Message> (*next)(size_t)) {
  Ref<NodeLink> link = client.GetLink(broker.GetAssignedName());
  Ref<NodeLink> at_broker = broker.GetLink(client.GetAssignedName());
  ASSERT_TRUE(link && at_broker);
  const DriverHandle end = at_broker->transport()->driver_object().handle();
  const uint64_t parcels = at_broker->holdings().parcels();
  const uint64_t bytes = at_broker->holdings().bytes();
  const uint64_t node_parcels = broker.holdings().parcels();
  const uint64_t node_bytes = broker.holdings().bytes();
  for (size_t i = first; i < first + more; ++i) {
    std::unique_ptr<Message> m = next(i);
    ASSERT_EQ(link->Transmit(*m), kResultOk);
  }
  EXPECT_EQ(at_broker->holdings().parcels(), parcels) << "a paused link took more";
  EXPECT_EQ(at_broker->holdings().bytes(), bytes);
  EXPECT_EQ(LoopbackDriverQueuedMessages(end), more);
  LoopbackDriverSetClockForTesting(start + kPeerStallTimeout - std::chrono::milliseconds(1));
  EXPECT_TRUE(broker.GetLink(client.GetAssignedName())) << "dropped within the stall time";
  LoopbackDriverSetClockForTesting(start + kPeerStallTimeout);
  EXPECT_FALSE(broker.GetLink(client.GetAssignedName())) << "kept past the stall time";
  at_broker.reset();
  EXPECT_EQ(broker.holdings().parcels(), node_parcels - parcels);
  EXPECT_EQ(broker.holdings().bytes(), node_bytes - bytes);
}

// Each hostile peer's sequence: parcels parked on data buffers that never come, subparcel
// assemblies that never complete, parcels for a sublink never bound that carry megabytes. The
// link takes them until it is over a bound (the one that takes it over included), then reads
// no more of its transport; held over the bound for the stall time, the link is dropped.
TEST_F(NodeLinkTest, WhatAPeerMakesALinkHoldIsBoundedInNumberAndBytes) {
  struct Case {
    const char* what;
    std::unique_ptr<Message> (*next)(size_t);
    size_t limit;
    size_t expected_taken;
  } cases[] = {
      // Each limit lies past the bound it meets, and keeps the memory a broken bound would
      // cost small.
      {"fragment waits",
       [](size_t i) {
         return Transfer(0, i, 0, 1, 0, FragmentDescriptor{777, 0, 64});
       },
       20000, kLinkHoldingBounds.parcels + 1},
      {"subparcels of assemblies missing their first",
       [](size_t i) { return Transfer(0, i / 1023, 1 + i % 1023, 1024); }, 12 * 1023,
       kLinkHoldingBounds.parcels + 1},
      {"held parcels of 4 MiB", [](size_t i) { return Transfer(5000 + i, 0, 0, 1, 4 << 20); }, 96,
       kLinkHoldingBounds.bytes / ((4 << 20) + sizeof(Parcel)) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const auto start = std::chrono::steady_clock::now();
    LoopbackDriverSetClockForTesting(start);
    const size_t taken = TakenUntilPaused(*broker_, *client_, c.limit, c.next);
    EXPECT_EQ(taken, c.expected_taken);
    Ref<NodeLink> at_broker = LinkOf(*broker_, *client_);
    ASSERT_TRUE(at_broker) << "the link was dropped at its bound";
    EXPECT_TRUE(at_broker->OverHoldingBounds());
    EXPECT_LE(at_broker->holdings().parcels(), kLinkHoldingBounds.parcels + 1);
    EXPECT_LE(at_broker->holdings().bytes(), kLinkHoldingBounds.bytes + (5 << 20));
    at_broker.reset();
    ExpectPausedLinkDroppedAtTheStallTime(*broker_, *client_, start, taken, 3, c.next);
  }
}

TEST_F(NodeLinkTest, ParcelsOfAPeerWithinItsBoundsAreHeldAndDelivered) {
  // Parcels of 4 MiB held for a sublink bound later.
  Ref<NodeLink> link = LinkOf(*client_, *broker_);
  Ref<NodeLink> at_broker = LinkOf(*broker_, *client_);
  for (SequenceNumber n = 0; n < 12; ++n) {
    std::unique_ptr<Message> m = Transfer(4000, n, 0, 1, 4 << 20);
    ASSERT_EQ(link->Transmit(*m), kResultOk);
  }
  ASSERT_TRUE(LinkOf(*broker_, *client_));
  EXPECT_EQ(at_broker->holdings().parcels(), 12u);
  EXPECT_GE(at_broker->holdings().bytes(), 12u << 22);
  auto router = Ref<Router>::Adopt(new Router);
  ASSERT_TRUE(at_broker->BindSublink(4000, {}, LinkType::kPeripheralOutward, LinkSide::kB, router));
  at_broker->ReleaseHeldParcels(4000);
  ASSERT_TRUE(LinkOf(*broker_, *client_));
  // Delivered, they wait in the route until read, still counted; read, they are not.
  EXPECT_EQ(at_broker->holdings().parcels(), 12u);
  std::vector<uint8_t> buffer(4 << 20);
  for (int i = 0; i < 12; ++i) {
    size_t size = buffer.size();
    ASSERT_EQ(router->Get(0, buffer.data(), &size, nullptr, nullptr, nullptr), kResultOk) << i;
  }
  EXPECT_EQ(at_broker->holdings().parcels(), 0u);
  EXPECT_EQ(broker_->holdings().bytes(), 0u);
  at_broker->UnbindSublink(4000);
  router->Close();
}

// The node's bound holds across links without letting one link starve another: four peers
// park up to their link's bound, which fills the node's; a fifth is then paused once it holds its
// share of the node's bound (the bound over the node's links), while a link that holds less than
// its share (the first client's) keeps reading. A link paused for the node's bound is dropped
// after the stall time like any other; the node never holds more than its bound and a message
// per link.
TEST_F(NodeLinkTest, WhatAllPeersMakeANodeHoldIsBounded) {
  std::vector<Ref<Node>> clients;
  const size_t per_link = kLinkHoldingBounds.parcels;
  const size_t links = kNodeHoldingBounds.parcels / per_link;
  for (size_t k = 0; k <= links; ++k) {
    clients.push_back(MakeNode(NodeType::kNonBroker));
    ASSERT_EQ(Connect(*broker_, 0, 1, *clients.back(), Node::kToBroker, 1).second.result,
              kResultOk);
  }
  const auto start = std::chrono::steady_clock::now();
  LoopbackDriverSetClockForTesting(start);
  auto wait = [](size_t i) { return Transfer(0, i, 0, 1, 0, FragmentDescriptor{777, 0, 64}); };
  for (size_t k = 0; k < links; ++k)
    ASSERT_EQ(TakenUntilPaused(*broker_, *clients[k], per_link, wait), per_link) << k;
  EXPECT_EQ(broker_->holdings().parcels(), kNodeHoldingBounds.parcels);
  const size_t num_links = broker_->num_links();
  const size_t share = (kNodeHoldingBounds.parcels + num_links - 1) / num_links;
  EXPECT_EQ(TakenUntilPaused(*broker_, *clients[links], per_link, wait), share);
  EXPECT_EQ(broker_->holdings().parcels(), kNodeHoldingBounds.parcels + share);
  // The first client's link holds nothing: it reads on.
  Ref<NodeLink> first = LinkOf(*client_, *broker_);
  const DriverHandle first_end = ReadEndOf(*broker_, *client_);
  for (size_t i = 0; i < 3; ++i) {
    std::unique_ptr<Message> m = wait(i);
    ASSERT_EQ(first->Transmit(*m), kResultOk);
  }
  EXPECT_FALSE(LoopbackDriverReadingPaused(first_end));
  EXPECT_EQ(LinkOf(*broker_, *client_)->holdings().parcels(), 3u);
  // Only the fifth link was paused; it alone is dropped at the stall time.
  ExpectPausedLinkDroppedAtTheStallTime(*broker_, *clients[links], start, share, 2, wait);
  for (size_t k = 0; k < links; ++k)
    EXPECT_TRUE(LinkOf(*broker_, *clients[k])) << k;
  EXPECT_TRUE(LinkOf(*broker_, *client_));
  for (auto& client : clients)
    client->Close();
  first.reset();
  client_->Close();
  EXPECT_EQ(broker_->holdings().parcels(), 0u);
}

// A link paused for its share of the node's bound is resumed as soon as that share grows past
// what it holds: when another link goes, though the one that went held nothing to give back.
TEST_F(NodeLinkTest, ALinkPausedForItsShareResumesWhenTheNodeHasOneLinkFewer) {
  std::vector<Ref<Node>> clients;
  const size_t per_link = kLinkHoldingBounds.parcels;
  const size_t links = kNodeHoldingBounds.parcels / per_link;
  for (size_t k = 0; k <= links; ++k) {
    clients.push_back(MakeNode(NodeType::kNonBroker));
    ASSERT_EQ(Connect(*broker_, 0, 1, *clients.back(), Node::kToBroker, 1).second.result,
              kResultOk);
  }
  auto wait = [](size_t i) { return Transfer(0, i, 0, 1, 0, FragmentDescriptor{777, 0, 64}); };
  for (size_t k = 0; k < links; ++k)
    ASSERT_EQ(TakenUntilPaused(*broker_, *clients[k], per_link, wait), per_link) << k;
  const size_t num_links = broker_->num_links();
  const size_t share = (kNodeHoldingBounds.parcels + num_links - 1) / num_links;
  ASSERT_EQ(TakenUntilPaused(*broker_, *clients[links], per_link, wait), share);
  const DriverHandle paused_end = ReadEndOf(*broker_, *clients[links]);
  ASSERT_TRUE(LoopbackDriverReadingPaused(paused_end));
  // With one link fewer, its share is the bound over num_links - 1: more than it holds.
  ASSERT_LT(share * (num_links - 1), kNodeHoldingBounds.parcels);
  const uint64_t held = broker_->holdings().parcels();
  client_->Close();
  ASSERT_FALSE(LinkOf(*broker_, *client_));
  EXPECT_EQ(broker_->holdings().parcels(), held) << "the link that went held something";
  EXPECT_FALSE(LinkOf(*broker_, *clients[links])->OverHoldingBounds());
  EXPECT_FALSE(LoopbackDriverReadingPaused(paused_end)) << "left paused under its share";
  // It reads on.
  Ref<NodeLink> link = LinkOf(*clients[links], *broker_);
  std::unique_ptr<Message> m = wait(share);
  ASSERT_EQ(link->Transmit(*m), kResultOk);
  EXPECT_EQ(LinkOf(*broker_, *clients[links])->holdings().parcels(), share + 1);
  link.reset();
  for (auto& client : clients)
    client->Close();
  EXPECT_EQ(broker_->holdings().parcels(), 0u);
}

// A route between the broker and a new client whose portals stay open.
struct OpenRoute {
  Ref<Node> client;
  End at_broker, at_client;
};

OpenRoute ConnectOpenRoute(Node& broker) {
  OpenRoute route;
  route.client = MakeNode(NodeType::kNonBroker);
  auto ends = Connect(broker, 0, 1, *route.client, Node::kToBroker, 1);
  route.at_broker = std::move(ends.first);
  route.at_client = std::move(ends.second);
  return route;
}

// A peer sends parcels 1, 2, 3 ... of a route and never parcel 0: none can be read, yet each
// is held. They count against the link's bounds like any parcel held for the peer: the link
// takes them until it is over the bound it meets first (the count for small parcels, the bytes
// for large ones), then reads no more, with the counters showing what was held; held so for the
// stall time, the link is dropped.
TEST_F(NodeLinkTest, ParcelsBehindAGapInARouteCountAgainstTheBounds) {
  const size_t kLarge = 4 << 20;
  struct Case {
    const char* bound;
    size_t data_size;
    size_t expected_taken;
  } cases[] = {
      {"parcels", 64, kLinkHoldingBounds.parcels + 1},
      {"bytes", kLarge, kLinkHoldingBounds.bytes / (kLarge + sizeof(Parcel)) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    OpenRoute route = ConnectOpenRoute(*broker_);
    ASSERT_EQ(route.at_broker.result, kResultOk);
    const auto start = std::chrono::steady_clock::now();
    LoopbackDriverSetClockForTesting(start);
    Ref<NodeLink> link = LinkOf(*route.client, *broker_);
    Ref<NodeLink> at_broker = LinkOf(*broker_, *route.client);
    const DriverHandle end = ReadEndOf(*broker_, *route.client);
    size_t taken = 0;
    for (; taken < c.expected_taken + 1; ++taken) {
      if (LoopbackDriverReadingPaused(end))
        break;
      std::unique_ptr<Message> m = Transfer(0, 1 + taken, 0, 1, c.data_size);
      ASSERT_EQ(link->Transmit(*m), kResultOk);
      ASSERT_TRUE(LinkOf(*broker_, *route.client)) << "dropped at the bound, after " << taken;
      ASSERT_EQ(at_broker->holdings().parcels(), taken + 1);
      ASSERT_GE(at_broker->holdings().bytes(), (taken + 1) * c.data_size);
      ASSERT_EQ(broker_->holdings().bytes(), at_broker->holdings().bytes());
    }
    EXPECT_EQ(taken, c.expected_taken) << "the link read on past its bound";
    PortalStatus status{sizeof(status)};
    route.at_broker.portals[0]->QueryStatus(&status);
    EXPECT_EQ(status.flags & kPortalStatusPeerClosed, 0u) << "the route broke at the bound";
    for (size_t i = 0; i < 2; ++i) {
      std::unique_ptr<Message> m = Transfer(0, 1 + taken + i, 0, 1, c.data_size);
      ASSERT_EQ(link->Transmit(*m), kResultOk);
    }
    EXPECT_EQ(at_broker->holdings().parcels(), taken) << "a paused link took more";
    LoopbackDriverSetClockForTesting(start + kPeerStallTimeout - std::chrono::milliseconds(1));
    EXPECT_TRUE(LinkOf(*broker_, *route.client));
    LoopbackDriverSetClockForTesting(start + kPeerStallTimeout);
    EXPECT_FALSE(LinkOf(*broker_, *route.client)) << "kept past the stall time";
    // The route broke with the link: what waited behind the gap is gone, and given back.
    route.at_broker.portals[0]->QueryStatus(&status);
    EXPECT_EQ(status.flags & kPortalStatusPeerClosed, kPortalStatusPeerClosed);
    EXPECT_EQ(broker_->holdings().parcels(), 0u);
    EXPECT_EQ(broker_->holdings().bytes(), 0u);
    route.client->Close();
    LoopbackDriverResetClockForTesting();
  }
}

// How the application takes a parcel off its portal.
enum class Take { kGet, kGetAsParcel, kTwoPhase, kTwoPhaseOverlapped };

// Takes the next parcel; where the application may keep it (as a parcel object, or by ending a
// two-phase get with one), it is kept in `held`, so that what it counts is read while it lives.
void TakeParcel(Router& portal, Take how, std::vector<uint8_t>& buffer,
                std::vector<Ref<APIObject>>& held) {
  size_t size = buffer.size();
  uint64_t parcel = 0;
  switch (how) {
    case Take::kGet:
      ASSERT_EQ(portal.Get(0, buffer.data(), &size, nullptr, nullptr, nullptr), kResultOk);
      break;
    case Take::kGetAsParcel:
      ASSERT_EQ(portal.Get(0, buffer.data(), &size, nullptr, nullptr, &parcel), kResultOk);
      break;
    case Take::kTwoPhase:
    case Take::kTwoPhaseOverlapped: {
      const void* data = nullptr;
      uintptr_t ticket = 0;
      const uint32_t flags = how == Take::kTwoPhaseOverlapped ? 2 : 0;
      ASSERT_EQ(portal.BeginGet(flags, &data, &size, nullptr, nullptr, &ticket), kResultOk);
      ASSERT_EQ(size, buffer.size());
      std::memcpy(buffer.data(), data, size);
      ASSERT_EQ(portal.EndGet(ticket, 0, &parcel), kResultOk);
      break;
    }
  }
  if (parcel != 0)
    held.push_back(Ref<APIObject>::Adopt(reinterpret_cast<APIObject*>(parcel)));
}

// A peer within its bounds is never dropped, however long it sends: what the application takes
// (by any of its ways of taking) no longer counts, even while the application keeps it, so
// rounds that add up to many times the bounds keep the link. Unread parcels count while they
// wait.
TEST_F(NodeLinkTest, APeerWhoseParcelsAreReadKeepsItsLinkPastTheBoundsInTotal) {
  struct Case {
    const char* what;
    size_t data_size;
    size_t per_round;
  } cases[] = {
      {"many small parcels", 200, kLinkHoldingBounds.parcels / 2 + 1},
      {"large parcels", 2 << 20, (kLinkHoldingBounds.bytes / 2) / (2 << 20) + 1},
  };
  const Take kWays[] = {Take::kGet, Take::kGetAsParcel, Take::kTwoPhase, Take::kTwoPhaseOverlapped};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenRoute route = ConnectOpenRoute(*broker_);
    ASSERT_EQ(route.at_broker.result, kResultOk);
    Router& sender = *route.at_client.portals[0];
    Router& reader = *route.at_broker.portals[0];
    Ref<NodeLink> at_broker = LinkOf(*broker_, *route.client);
    std::vector<uint8_t> data(c.data_size, 0x5a), buffer(c.data_size);
    for (Take how : kWays) {
      SCOPED_TRACE(static_cast<int>(how));
      for (size_t i = 0; i < c.per_round; ++i)
        ASSERT_EQ(sender.Put(data.data(), data.size(), nullptr, 0), kResultOk) << i;
      ASSERT_TRUE(LinkOf(*broker_, *route.client));
      EXPECT_EQ(at_broker->holdings().parcels(), c.per_round);
      EXPECT_GE(at_broker->holdings().bytes(), c.per_round * sizeof(Parcel));
      std::vector<Ref<APIObject>> held;
      for (size_t i = 0; i < c.per_round; ++i)
        TakeParcel(reader, how, buffer, held);
      EXPECT_EQ(buffer, data);
      if (how != Take::kGet) {
        EXPECT_EQ(held.size(), c.per_round) << "the taken parcels are still the application's";
      }
      EXPECT_EQ(at_broker->holdings().parcels(), 0u);
      EXPECT_EQ(broker_->holdings().bytes(), 0u);
      held.clear();
    }
    EXPECT_TRUE(LinkOf(*broker_, *route.client));
    route.client->Close();
  }
}

// Parcel `index` of a burst: its index, then bytes that depend on it.
std::vector<uint8_t> BurstParcel(size_t size, uint32_t index) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i)
    data[i] = static_cast<uint8_t>(index * 31 + i * 7 + (i >> 12));
  std::memcpy(data.data(), &index, std::min<size_t>(size, 4));
  return data;
}

// A burst past the link's bound to an application that reads it only afterwards (as a reader
// thread that a loaded machine deschedules would): the link takes parcels until it is over its
// bound, then reads no more of its transport, which keeps the rest in order; the application's
// reads bring the holdings back under, the link reads on, and every parcel arrives intact and
// in order with the link up. Exactly the bound unread does not pause the link.
TEST_F(NodeLinkTest, ABurstPastTheLinkBoundReachesAnApplicationThatReadsItAfterwards) {
  struct Case {
    const char* what;
    size_t data_size;
    size_t count;
    size_t taken_before_pause;
  } cases[] = {
      {"many small parcels", 100, 9000, kLinkHoldingBounds.parcels + 1},
      {"parcels of 8 MiB", 8 << 20, 40,
       kLinkHoldingBounds.bytes / ((8 << 20) + sizeof(Parcel)) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenRoute route = ConnectOpenRoute(*broker_);
    ASSERT_EQ(route.at_broker.result, kResultOk);
    Router& sender = *route.at_client.portals[0];
    Router& reader = *route.at_broker.portals[0];
    Ref<NodeLink> at_broker = LinkOf(*broker_, *route.client);
    const DriverHandle end = ReadEndOf(*broker_, *route.client);
    for (uint32_t i = 0; i < c.count; ++i) {
      const std::vector<uint8_t> data = BurstParcel(c.data_size, i);
      ASSERT_EQ(sender.Put(data.data(), data.size(), nullptr, 0), kResultOk) << i;
      // The loopback driver delivers as it is sent: the link is paused exactly when over.
      ASSERT_EQ(LoopbackDriverReadingPaused(end), i + 1 >= c.taken_before_pause) << i;
    }
    ASSERT_TRUE(LinkOf(*broker_, *route.client)) << "dropped at the bound";
    EXPECT_EQ(at_broker->holdings().parcels(), c.taken_before_pause);
    // The rest waits in the transport (with what else the sender's route sent meanwhile).
    EXPECT_GE(LoopbackDriverQueuedMessages(end), c.count - c.taken_before_pause);
    std::vector<uint8_t> buffer(c.data_size);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Past the pause, the driver hands the rest over on its own thread.
    auto get = [&](size_t* size) {
      Result r;
      while ((r = reader.Get(0, buffer.data(), size, nullptr, nullptr, nullptr)) ==
                 kResultUnavailable &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      return r;
    };
    for (uint32_t i = 0; i < c.count; ++i) {
      size_t size = buffer.size();
      ASSERT_EQ(get(&size), kResultOk) << "parcel " << i;
      ASSERT_EQ(size, c.data_size);
      ASSERT_TRUE(buffer == BurstParcel(c.data_size, i)) << "parcel " << i << " not intact";
    }
    EXPECT_TRUE(LinkOf(*broker_, *route.client));
    EXPECT_FALSE(LoopbackDriverReadingPaused(end));
    EXPECT_EQ(at_broker->holdings().parcels(), 0u);
    EXPECT_EQ(broker_->holdings().bytes(), 0u);
    // The route carries on.
    ASSERT_EQ(sender.Put("after", 5, nullptr, 0), kResultOk);
    size_t size = buffer.size();
    ASSERT_EQ(get(&size), kResultOk);
    EXPECT_EQ(size, 5u);
    at_broker.reset();
    route.client->Close();
  }
}

// A link paused because parcels on one portal go unread holds back every portal routed over it;
// while the application keeps taking parcels that link holds (here those a control portal got
// before the pause, one every 9 seconds of the driver's clock, far past the stall time in all),
// the pause is not a stall and the link stays. Once the application takes nothing for the stall
// time, the link fails.
TEST_F(NodeLinkTest, ALinkPausedWhileTheApplicationKeepsTakingIsNotFailed) {
  Ref<Node> client = MakeNode(NodeType::kNonBroker);
  auto ends = Connect(*broker_, 0, 2, *client, Node::kToBroker, 2);
  ASSERT_EQ(ends.second.result, kResultOk);
  Router& bulk_sender = *ends.second.portals[0];
  Router& control_sender = *ends.second.portals[1];
  Router& control_reader = *ends.first.portals[1];
  const DriverHandle end = ReadEndOf(*broker_, *client);
  const auto start = std::chrono::steady_clock::now();
  LoopbackDriverSetClockForTesting(start);
  constexpr uint32_t kControl = 8;
  for (uint32_t i = 0; i < kControl; ++i) {
    const std::string text = "control " + std::to_string(i);
    ASSERT_EQ(control_sender.Put(text.data(), text.size(), nullptr, 0), kResultOk);
  }
  constexpr size_t kBulk = 8 << 20;
  for (uint32_t i = 0; !LoopbackDriverReadingPaused(end); ++i) {
    ASSERT_LT(i, 64u) << "never paused";
    const std::vector<uint8_t> data = BurstParcel(kBulk, i);
    ASSERT_EQ(bulk_sender.Put(data.data(), data.size(), nullptr, 0), kResultOk) << i;
  }
  auto now = start;
  for (uint32_t i = 0; i < kControl; ++i) {
    SCOPED_TRACE(i);
    now += kPeerStallTimeout - std::chrono::seconds(1);
    LoopbackDriverSetClockForTesting(now);
    ASSERT_TRUE(LinkOf(*broker_, *client)) << "failed while the application takes";
    char text[32];
    size_t size = sizeof(text);
    ASSERT_EQ(control_reader.Get(0, text, &size, nullptr, nullptr, nullptr), kResultOk);
    EXPECT_EQ(std::string(text, size), "control " + std::to_string(i));
    EXPECT_TRUE(LoopbackDriverReadingPaused(end)) << "the bulk still holds the link over";
  }
  LoopbackDriverSetClockForTesting(now + kPeerStallTimeout - std::chrono::milliseconds(1));
  EXPECT_TRUE(LinkOf(*broker_, *client)) << "failed within the stall time of the last take";
  LoopbackDriverSetClockForTesting(now + kPeerStallTimeout);
  EXPECT_FALSE(LinkOf(*broker_, *client)) << "kept with nothing taken for the stall time";
  for (Router* portal : {ends.first.portals[0].get(), ends.first.portals[1].get(),
                         ends.second.portals[0].get(), ends.second.portals[1].get()}) {
    portal->Close();
  }
  client->Close();
}

// Parcels nobody will read once their portal is closed no longer count.
TEST_F(NodeLinkTest, ClosingAPortalGivesBackWhatItsUnreadParcelsHeld) {
  OpenRoute route = ConnectOpenRoute(*broker_);
  ASSERT_EQ(route.at_broker.result, kResultOk);
  Ref<NodeLink> at_broker = LinkOf(*broker_, *route.client);
  const std::vector<uint8_t> data(3 << 20, 1);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(route.at_client.portals[0]->Put(data.data(), data.size(), nullptr, 0), kResultOk);
  ASSERT_EQ(at_broker->holdings().parcels(), 5u);
  route.at_broker.portals[0]->Close();
  route.at_broker.portals.clear();
  EXPECT_EQ(broker_->holdings().parcels(), 0u);
  EXPECT_EQ(broker_->holdings().bytes(), 0u);
  EXPECT_TRUE(LinkOf(*broker_, *route.client));
  route.client->Close();
}

// A non-broker's referrals that never complete: each holds link memory and a transport on the
// broker until its referred node speaks, so a link may have only so many at once: past the bound
// the broker reads no more from it, and after the stall time the link is dropped and every
// referral is answered without a link.
TEST_F(NodeLinkTest, ReferralsThatNeverCompleteAreBounded) {
  const auto start = std::chrono::steady_clock::now();
  LoopbackDriverSetClockForTesting(start);
  Ref<NodeLink> link = LinkOf(*client_, *broker_);
  const DriverHandle end = ReadEndOf(*broker_, *client_);
  std::vector<DriverHandle> silent_ends;
  int answered_without_link = 0;
  const size_t sent = kLinkHoldingBounds.referrals + 3;
  for (size_t i = 0; i < sent; ++i) {
    DriverHandle ours = 0, theirs = 0;
    testing::MakeTransports(&ours, &theirs);
    silent_ends.push_back(theirs);
    link->SendReferNode(
        Ref<DriverTransport>::Adopt(new DriverTransport(DriverObject(&LoopbackDriver(), ours))), 1,
        [&](Ref<NodeLink> l, uint32_t) { answered_without_link += !l; });
    ASSERT_TRUE(LinkOf(*broker_, *client_)) << "after " << i + 1 << " referrals";
    EXPECT_EQ(LoopbackDriverReadingPaused(end), i >= kLinkHoldingBounds.referrals)
        << "after " << i + 1 << " referrals";
  }
  EXPECT_EQ(broker_->holdings().referrals(), kLinkHoldingBounds.referrals + 1);
  EXPECT_EQ(answered_without_link, 0);
  LoopbackDriverSetClockForTesting(start + kPeerStallTimeout);
  EXPECT_FALSE(LinkOf(*broker_, *client_));
  EXPECT_EQ(answered_without_link, static_cast<int>(sent));
  for (DriverHandle end : silent_ends)
    LoopbackDriver().Close(end, 0, nullptr);
  EXPECT_EQ(broker_->holdings().referrals(), 0u);
}

// A route shortened while parcels still come over its old path: the reader's portal was reached
// through the broker, its peer moved to a second client, and the route bypassed the proxy left
// on the broker, so later parcels come over the link between the clients while earlier ones
// wait in the broker's link, paused over its bound. The later ones wait behind that gap and
// take the new link over its bound too: only reads of the earlier ones can fill the gap.
class ShortenedRouteTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kGap = 3;  // parcels left in the paused broker link's transport

  void SetUp() override {
    live_before_ = LoopbackDriverLiveHandles();
    start_ = std::chrono::steady_clock::now();
    now_ = start_;
    LoopbackDriverSetClockForTesting(start_);
    broker_ = MakeNode(NodeType::kBroker);
    reader_ = MakeNode(NodeType::kNonBroker);
    sender_ = MakeNode(NodeType::kNonBroker);
    auto [to_reader, at_reader] = Connect(*broker_, 0, 1, *reader_, Node::kToBroker, 1);
    auto [to_sender, at_sender] = Connect(*broker_, 0, 1, *sender_, Node::kToBroker, 1);
    ASSERT_EQ(at_reader.result, kResultOk);
    ASSERT_EQ(at_sender.result, kResultOk);
    carriers_ = {to_reader.portals[0], at_reader.portals[0], to_sender.portals[0],
                 at_sender.portals[0]};
    bool linked = false;
    sender_->EstablishLink(reader_->GetAssignedName(),
                           [&linked](NodeLink* link) { linked = link != nullptr; });
    ASSERT_TRUE(linked) << "the clients were not introduced";

    auto [a, b] = Router::MakePair();
    reader_portal_ = SendPortal(std::move(a), *carriers_[0], *carriers_[1]);
    ASSERT_TRUE(reader_portal_);
    const DriverHandle from_broker = ReadEnd(*reader_, *broker_);
    for (size_t i = 0; !LoopbackDriverReadingPaused(from_broker); ++i) {
      ASSERT_LE(i, kLinkHoldingBounds.parcels) << "the broker's link never paused";
      ASSERT_NO_FATAL_FAILURE(PutNumbered(*b));
    }
    for (uint32_t i = 0; i < kGap; ++i)
      ASSERT_NO_FATAL_FAILURE(PutNumbered(*b));
    ASSERT_EQ(LoopbackDriverQueuedMessages(from_broker), kGap);
    old_path_ = sent_;
    sender_portal_ = SendPortal(std::move(b), *carriers_[2], *carriers_[3]);
    ASSERT_TRUE(sender_portal_);
    Ref<RouterLink> outward = sender_portal_->GetOutwardLink();
    ASSERT_TRUE(outward && outward->AsRemoteLink());
    ASSERT_EQ(outward->AsRemoteLink()->node_link()->remote_node_name(), reader_->GetAssignedName())
        << "the route was not shortened";
    const DriverHandle direct = ReadEnd(*reader_, *sender_);
    for (size_t i = 0; !LoopbackDriverReadingPaused(direct); ++i) {
      ASSERT_LE(i, kLinkHoldingBounds.parcels) << "the new link never paused";
      ASSERT_NO_FATAL_FAILURE(PutNumbered(*sender_portal_));
    }
  }
  void TearDown() override {
    for (Ref<Router>& portal : carriers_)
      portal->Close();
    for (Router* portal : {reader_portal_.get(), sender_portal_.get()}) {
      if (portal)
        portal->Close();
    }
    carriers_.clear();
    reader_portal_.reset();
    sender_portal_.reset();
    for (Node* node : {reader_.get(), sender_.get(), broker_.get()}) {
      if (node)
        node->Close();
    }
    reader_.reset();
    sender_.reset();
    broker_.reset();
    LoopbackDriverResetClockForTesting();
    EXPECT_EQ(LoopbackDriverLiveHandles(), live_before_) << "driver handles leaked";
  }

  static DriverHandle ReadEnd(Node& from, Node& to) {
    Ref<NodeLink> link = from.GetLink(to.GetAssignedName());
    return link ? link->transport()->driver_object().handle() : 0;
  }
  static bool Linked(Node& from, Node& to) {
    return static_cast<bool>(from.GetLink(to.GetAssignedName()));
  }

  // The size of every parcel of the route (its number in the first bytes).
  virtual size_t ParcelBytes() const { return sizeof(uint32_t); }

  void PutNumbered(Router& portal) {
    std::vector<uint8_t> data(ParcelBytes());
    std::memcpy(data.data(), &sent_, sizeof(sent_));
    ASSERT_EQ(portal.Put(data.data(), data.size(), nullptr, 0), kResultOk) << sent_;
    ++sent_;
  }
  // Reads the next parcel, waiting for what a resumed link hands over on the driver's thread,
  // and checks that it continues the sequence.
  void ReadNumbered() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<uint8_t> data(ParcelBytes());
    size_t size = data.size();
    Result r;
    while ((r = reader_portal_->Get(0, data.data(), &size, nullptr, nullptr, nullptr)) ==
               kResultUnavailable &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(r, kResultOk) << "parcel " << read_;
    ASSERT_EQ(size, data.size());
    uint32_t number = 0;
    std::memcpy(&number, data.data(), sizeof(number));
    ASSERT_EQ(number, read_) << "out of order, lost or duplicated";
    ++read_;
  }

  // Reads `count` parcels, one every 9 seconds of the driver's clock (on from the last slow
  // read), each while both links are up; the clock's time of the last read.
  std::chrono::steady_clock::time_point ReadSlowly(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      SCOPED_TRACE(::testing::Message() << "slow read of parcel " << read_);
      now_ += kPeerStallTimeout - std::chrono::seconds(1);
      LoopbackDriverSetClockForTesting(now_);
      EXPECT_TRUE(Linked(*reader_, *sender_)) << "the new link failed while the reader takes";
      EXPECT_TRUE(Linked(*reader_, *broker_)) << "the broker's link failed while the reader takes";
      ReadNumbered();
      if (::testing::Test::HasFailure())
        break;
    }
    return now_;
  }

  // A read that brings the broker's link under its bound resumes it, and its transport hands
  // what it kept over on a thread of the driver's, which may start late: waits until that is
  // done, the link paused again or nothing kept.
  void WaitForTheBrokersLinkToHandOver() {
    const DriverHandle from_broker = ReadEnd(*reader_, *broker_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!LoopbackDriverReadingPaused(from_broker) &&
           LoopbackDriverQueuedMessages(from_broker) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the broker's link kept " << LoopbackDriverQueuedMessages(from_broker)
          << " messages unread, resumed";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Whether the reader's route stands past its gap with the old path still ahead: every parcel
  // of the old path has arrived (no gap is left and the outward edge no longer decays), some
  // are still unread at the front of the queue, and the new link's parcels wait behind them
  // with that link paused over its own bound, which no read of the old path brings down.
  ::testing::AssertionResult OldPathAheadOfPausedNewLink() {
    const Router::InboundState in = reader_portal_->InboundStateForTesting();
    Ref<NodeLink> direct = reader_->GetLink(sender_->GetAssignedName());
    auto failure = [&] {
      return ::testing::AssertionFailure()
             << "at parcel " << read_ << " of " << old_path_ << " on the old path ("
             << reader_portal_->describe_for_testing() << "): ";
    };
    if (!direct)
      return failure() << "the new link is gone";
    if (in.outward_decaying)
      return failure() << "the outward edge still decays";
    if (in.slots != in.ready)
      return failure() << "a gap is left";
    if (read_ >= old_path_ || !in.front_by_other_way)
      return failure() << "no parcel of the old path is left ahead";
    if (!LoopbackDriverReadingPaused(direct->transport()->driver_object().handle()) ||
        !direct->holdings().over_bounds()) {
      return failure() << "the new link is not paused over its own bound";
    }
    return ::testing::AssertionSuccess();
  }

  size_t live_before_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point now_;  // the driver's clock at the last slow read

  Ref<Node> broker_, reader_, sender_;
  std::vector<Ref<Router>> carriers_;  // the broker's and the reader's ends, then the sender's
  Ref<Router> reader_portal_, sender_portal_;
  uint32_t sent_ = 0, read_ = 0;
  uint32_t old_path_ = 0;  // parcels put before the sender's portal moved: those of the old path
};

// The reader takes the route's parcels one every 9 seconds of the driver's clock, far past the
// stall time in all, each from the broker's link: the new link, paused all the while, is not
// stalled, as what it holds comes next once the gap is read. Reading on, every parcel arrives in
// order and both links stay.
TEST_F(ShortenedRouteTest, AReaderTakingTheOldPathsParcelsKeepsTheNewLink) {
  ReadSlowly(4);
  ASSERT_FALSE(HasFailure());
  while (read_ < sent_)
    ASSERT_NO_FATAL_FAILURE(ReadNumbered());
  EXPECT_TRUE(Linked(*reader_, *sender_));
  EXPECT_TRUE(Linked(*reader_, *broker_));
  ASSERT_EQ(sender_portal_->Put(&sent_, sizeof(sent_), nullptr, 0), kResultOk);
  ++sent_;
  ReadNumbered();
}

// The same route with parcels of 256 KiB: the links pause at their bounds in bytes, the new one
// over its own, and the reader's queue holds every parcel in order once the gap is filled. Reads
// one every 9 seconds of the driver's clock let the broker's link hand its kept parcels over
// until the gap is filled and the decay is over; from then on the old path's parcels still come
// first and the new link's wait behind them without a gap, its holdings unchanged by any read:
// only the reads of the old path keep it past the stall time.
class ShortenedRouteOfLargeParcelsTest : public ShortenedRouteTest {
 protected:
  size_t ParcelBytes() const override { return size_t{256} << 10; }
};

TEST_F(ShortenedRouteOfLargeParcelsTest, AReaderTakingTheOldPathAfterItsGapKeepsTheNewLink) {
  constexpr uint32_t kMostReadsToFillTheGap = 64;
  for (uint32_t i = 0; !OldPathAheadOfPausedNewLink(); ++i) {
    ASSERT_LT(i, kMostReadsToFillTheGap) << OldPathAheadOfPausedNewLink().message();
    ReadSlowly(1);
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(WaitForTheBrokersLinkToHandOver());
  }
  // Well past the stall time with nothing but the old path's parcels taken.
  const auto reached = now_;
  while (now_ - reached <= 3 * kPeerStallTimeout) {
    ASSERT_TRUE(OldPathAheadOfPausedNewLink());
    ReadSlowly(1);
    ASSERT_FALSE(HasFailure());
  }
  while (read_ < sent_)
    ASSERT_NO_FATAL_FAILURE(ReadNumbered());
  EXPECT_TRUE(Linked(*reader_, *sender_));
  EXPECT_TRUE(Linked(*reader_, *broker_));
}

// Once the reader takes nothing more, the new link fails at the stall time from the last take,
// breaking the route: what the link held is given back.
TEST_F(ShortenedRouteTest, AReaderThatStopsTakingLosesTheNewLinkAtTheStallTime) {
  const auto last = ReadSlowly(2);
  ASSERT_FALSE(HasFailure());
  LoopbackDriverSetClockForTesting(last + kPeerStallTimeout - std::chrono::milliseconds(1));
  EXPECT_TRUE(Linked(*reader_, *sender_)) << "failed within the stall time of the last take";
  LoopbackDriverSetClockForTesting(last + kPeerStallTimeout);
  EXPECT_FALSE(Linked(*reader_, *sender_)) << "kept with nothing taken for the stall time";
  PortalStatus status{sizeof(status)};
  reader_portal_->QueryStatus(&status);
  EXPECT_EQ(status.flags & kPortalStatusPeerClosed, kPortalStatusPeerClosed);
}

}  // namespace
}  // namespace pexa
