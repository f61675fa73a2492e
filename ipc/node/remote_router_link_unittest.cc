#include "ipc/node/remote_router_link.h"

#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/node/loopback_driver.h"
#include "ipc/node/node.h"
#include "ipc/node/node_link.h"
#include "ipc/node/node_link_memory.h"
#include "ipc/node/router.h"
#include "ipc/node/testing/loopback_nodes.h"
#include "ipc/node/trap_set.h"

namespace pexa {
namespace {

class RemoteRouterLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = testing::MakeNode(NodeType::kBroker);
    client_ = testing::MakeNode(NodeType::kNonBroker);
    auto [b, c] = testing::Connect(*broker_, 0, 1, *client_, Node::kToBroker, 1);
    ASSERT_EQ(c.result, kResultOk);
    portals_ = {b.portals[0], c.portals[0]};
    link_ = client_->GetBrokerLink();
  }
  void TearDown() override {
    for (auto& p : portals_)
      p->Close();
    link_.reset();
    broker_->Close();
    client_->Close();
  }
  Ref<Node> broker_, client_;
  std::vector<Ref<Router>> portals_;
  Ref<NodeLink> link_;
};

TEST_F(RemoteRouterLinkTest, InitialPortalsShareAStableCentralLinkState) {
  Ref<RouterLink> link = portals_[1]->GetOutwardLink();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->GetLinkType(), LinkType::kCentral);
  ASSERT_TRUE(link->GetRouterLinkState());
  EXPECT_EQ(link->GetRouterLinkState()->status.load(), RouterLinkState::kStable);
  EXPECT_EQ(link->GetRouterLinkState(), link_->memory()->GetInitialRouterLinkState(0).get());
}

TEST_F(RemoteRouterLinkTest, DescribeNamesTypeNodesAndSublink) {
  auto router = Ref<Router>::Adopt(new Router);
  SublinkId id = kSideBIdBit + 7;
  Ref<RemoteRouterLink> link = link_->BindSublink(id, {}, LinkType::kBridge, LinkSide::kB, router);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Describe(), "bridge link from " + link_->local_node_name().ToString() + " to " +
                                  link_->remote_node_name().ToString() + " via sublink 7.B");
  EXPECT_FALSE(link->TryClosureLock()) << "no link state on a bridge";
  link->Deactivate();
}

TEST_F(RemoteRouterLinkTest, StateInABufferNotYetMappedIsPublishedWhenItArrives) {
  // A link state in a buffer the client has not been given yet.
  const BufferId id = 99;
  DriverMemory memory = DriverMemory::Allocate(&LoopbackDriver(), 65536);
  DriverMemoryMapping mapping = memory.Map();
  RouterLinkState::Initialize(static_cast<uint8_t*>(mapping.address()) + 64);
  Ref<NodeLinkMemory> link_memory(link_->memory());
  FragmentRef<RouterLinkState> pending(link_memory, link_->memory()->GetFragment({id, 64, 64}));
  ASSERT_TRUE(pending.fragment().is_pending());

  auto router = Ref<Router>::Adopt(new Router);
  Ref<RemoteRouterLink> link =
      link_->BindSublink(30, std::move(pending), LinkType::kCentral, LinkSide::kA, router);
  ASSERT_TRUE(link);
  int ready = 0;
  link->OnLinkStateReady([&] { ++ready; });
  link->SetSideStable();
  EXPECT_EQ(ready, 0);
  EXPECT_FALSE(link->GetRouterLinkState());

  ASSERT_TRUE(link_->memory()->AddBlockBuffer(id, 64, memory.Map()));
  EXPECT_EQ(ready, 1);
  ASSERT_TRUE(link->GetRouterLinkState());
  EXPECT_EQ(link->GetRouterLinkState()->status.load(), RouterLinkState::kSideAStable)
      << "the stability mark made before is applied";
  link->OnLinkStateReady([&] { ++ready; });
  EXPECT_EQ(ready, 2);
  link->Deactivate();
}

int64_t g_now = 0;
int64_t FakeNow() {
  return g_now;
}

TEST(RetiredSublinkSetTest, IdsStayRetiredForAtLeast300Seconds) {
  constexpr int64_t kSecond = 1000 * 1000 * 1000;
  g_now = 1000 * kSecond;
  RetiredSublinkSet set(FakeNow);
  set.Add(5);
  g_now += 300 * kSecond;
  EXPECT_TRUE(set.Contains(5)) << "exactly 300 s does not rotate";
  g_now += 1;
  EXPECT_TRUE(set.Contains(5)) << "first rotation: still in the older generation";
  g_now += 301 * kSecond;
  EXPECT_FALSE(set.Contains(5)) << "second rotation forgets it";
}

// Echoes the parcel that raised the trap back over the same portal (the context), from
// inside the delivery: on the loopback driver that is still within the sender's Transmit.
void EchoFromTrap(const TrapEvent* event) {
  auto* router = reinterpret_cast<Router*>(event->context);
  char text[64];
  size_t size = sizeof(text);
  if (router->Get(0, text, &size, nullptr, nullptr, nullptr) == kResultOk)
    router->Put(text, size, nullptr, 0);
}

// A data block handed to the peer is the peer's as soon as the message can reach it: the peer
// may free it and hand the same block back in its own parcel before the sender's Transmit
// has returned. That answer is accepted, not taken for a block the sender still holds.
TEST_F(RemoteRouterLinkTest, ABlockHandedOverMayComeBackBeforeTheTransmitReturns) {
  Router& sender = *portals_[0];
  Router& echo = *portals_[1];
  TrapConditions on_parcel{sizeof(TrapConditions), kTrapAboveMinLocalParcels, 0, 0, 0};
  ASSERT_EQ(
      echo.AddTrap(on_parcel, EchoFromTrap, reinterpret_cast<uint64_t>(&echo), nullptr, nullptr),
      kResultOk);
  ASSERT_EQ(sender.Put("in shared memory", 16, nullptr, 0), kResultOk);
  char text[64];
  size_t size = sizeof(text);
  ASSERT_EQ(sender.Get(0, text, &size, nullptr, nullptr, nullptr), kResultOk);
  EXPECT_EQ(std::string(text, size), "in shared memory");
  EXPECT_TRUE(broker_->GetLink(client_->GetAssignedName())) << "the link stays";
}

// The loopback driver, except that its transports refuse any message over 64 KiB.
Result TransmitUpTo64KiB(DriverHandle transport, const void* data, size_t num_bytes,
                         const DriverHandle* handles, size_t num_handles, uint32_t flags,
                         const void* options) {
  if (num_bytes > 65536 && !(flags & kTransmitAskRoom))
    return kResultResourceExhausted;
  return LoopbackDriver().Transmit(transport, data, num_bytes, handles, num_handles, flags,
                                   options);
}

const DriverTable& SmallMessageDriver() {
  static const DriverTable table = [] {
    DriverTable t = LoopbackDriver();
    t.Transmit = TransmitUpTo64KiB;
    return t;
  }();
  return table;
}

// A parcel the driver will not carry is not dropped behind an Ok with the route stalled
// behind it: the route breaks, and both ends see the peer closed after the parcels before it.
TEST(RemoteRouterLinkTransmitTest, AParcelTheDriverRefusesBreaksTheRouteAfterThoseBeforeIt) {
  Result result;
  Ref<Node> broker = Node::Create(NodeType::kBroker, &SmallMessageDriver(), nullptr, &result);
  Ref<Node> client = Node::Create(NodeType::kNonBroker, &SmallMessageDriver(), nullptr, &result);
  DriverHandle tb = 0, tc = 0;
  testing::MakeTransports(&tb, &tc);
  testing::End b = testing::ConnectEnd(*broker, tb, 0, 1);
  testing::End c = testing::ConnectEnd(*client, tc, Node::kToBroker, 1);
  ASSERT_EQ(c.result, kResultOk);
  Router& sender = *c.portals[0];
  Router& receiver = *b.portals[0];

  ASSERT_EQ(sender.Put("one", 3, nullptr, 0), kResultOk);
  ASSERT_EQ(sender.Put("two", 3, nullptr, 0), kResultOk);
  // Beyond what a link-memory block holds, so it would travel inline in one message.
  const std::string big(2 << 20, 'b');
  sender.Put(big.data(), big.size(), nullptr, 0);
  for (const char* expected : {"one", "two"}) {
    char text[8] = {};
    size_t size = sizeof(text);
    ASSERT_EQ(receiver.Get(0, text, &size, nullptr, nullptr, nullptr), kResultOk);
    EXPECT_EQ(std::string(text, size), expected);
  }
  EXPECT_TRUE(receiver.IsPeerClosed()) << "the receiver is told";
  EXPECT_TRUE(receiver.IsRouteDead());
  EXPECT_TRUE(sender.IsPeerClosed()) << "so is the sender";
  EXPECT_EQ(sender.Put("after", 5, nullptr, 0), kResultNotFound);

  sender.Close();
  receiver.Close();
  broker->Close();
  client->Close();
}

// A driver object of this kind never travels on a transport directly: it has to be relayed
// through a broker.
Result SerializeOnlyForRelay(DriverHandle handle, DriverHandle transport, uint32_t flags,
                             const void* options, void* data, size_t* num_bytes,
                             DriverHandle* handles, size_t* num_handles) {
  if (transport != 0)
    return kResultAborted;
  return LoopbackDriver().Serialize(handle, transport, flags, options, data, num_bytes, handles,
                                    num_handles);
}

const DriverTable& RelayOnlyObjectDriver() {
  static const DriverTable table = [] {
    DriverTable t = LoopbackDriver();
    t.Serialize = SerializeOnlyForRelay;
    return t;
  }();
  return table;
}

// The shape a moved portal leaves behind on the sending node.
enum class MovedShape {
  kLocalPeerBypass,  // its peer is a router on the same node: the peer is handed the new link
  kRemotePeer,       // its peer is on the other node: the router becomes a proxy
  kClosedPeer,       // its local peer has closed: the router only passes on the closure
};
// Why the parcel carrying it is not sent, with the node link staying up.
enum class Refusal {
  kMessageTooLarge,           // the transport refuses the message
  kObjectWithoutBrokerRelay,  // a driver object needs a relay and the sender is the broker
};

struct UnsentPortalCase {
  const char* name;
  MovedShape shape;
  Refusal refusal;
};

void PrintTo(const UnsentPortalCase& c, std::ostream* os) {
  *os << c.name;
}

// A broker and a client on the small-message driver, joined by three routes: 0 carries the
// parcel that fails, 1 is a route whose broker end is moved, 2 is a bystander.
class UnsentPortalTest : public ::testing::TestWithParam<UnsentPortalCase> {
 protected:
  void SetUp() override {
    routers_before_ = Router::live_count_for_testing();
    handles_before_ = LoopbackDriverLiveHandles();
    Result result;
    broker_ = Node::Create(NodeType::kBroker, &SmallMessageDriver(), nullptr, &result);
    client_ = Node::Create(NodeType::kNonBroker, &SmallMessageDriver(), nullptr, &result);
    DriverHandle tb = 0, tc = 0;
    testing::MakeTransports(&tb, &tc);
    testing::End b = testing::ConnectEnd(*broker_, tb, 0, 3);
    testing::End c = testing::ConnectEnd(*client_, tc, Node::kToBroker, 3);
    ASSERT_EQ(c.result, kResultOk);
    on_broker_ = b.portals;
    on_client_ = c.portals;
  }
  void TearDown() override {
    for (auto* ends : {&on_broker_, &on_client_}) {
      for (Ref<Router>& p : *ends) {
        if (p)
          p->Close();
      }
      ends->clear();
    }
    broker_->Close();
    client_->Close();
    broker_.reset();
    client_.reset();
    EXPECT_EQ(Router::live_count_for_testing(), routers_before_) << "routers leaked";
    EXPECT_EQ(LoopbackDriverLiveHandles(), handles_before_) << "driver handles leaked";
  }

  // The next `n` blocks link states would take from `memory`, as (buffer, offset); the blocks
  // are given back.
  static std::set<std::pair<BufferId, uint32_t>> NextLinkStateBlocks(NodeLinkMemory& memory,
                                                                     size_t n) {
    std::vector<FragmentRef<RouterLinkState>> held;
    std::set<std::pair<BufferId, uint32_t>> blocks;
    for (size_t i = 0; i < n; ++i) {
      held.push_back(memory.TryAllocateRouterLinkState());
      const Fragment& block = held.back().fragment();
      if (!block.is_null())
        blocks.emplace(block.buffer_id(), block.offset());
    }
    return blocks;
  }

  static uint64_t HandleOf(APIObject* object) { return reinterpret_cast<uint64_t>(object); }

  Ref<Node> broker_, client_;
  std::vector<Ref<Router>> on_broker_, on_client_;
  size_t routers_before_ = 0;
  size_t handles_before_ = 0;
};

// A portal in a parcel that was not sent is as good as released: its peer sees it closed at
// once rather than waiting for a portal the other node never heard of, nothing it bound stays
// bound or held, and the node link goes on carrying its other routes.
TEST_P(UnsentPortalTest, ThePeerOfAPortalInAParcelNotSentSeesItClosed) {
  const UnsentPortalCase& param = GetParam();
  Ref<Router> moved, peer;
  if (param.shape == MovedShape::kRemotePeer) {
    moved = std::move(on_broker_[1]);
    peer = std::move(on_client_[1]);
  } else {
    std::tie(moved, peer) = Router::MakePair();
  }
  ASSERT_EQ(peer->Put("to the moved one", 16, nullptr, 0), kResultOk);
  if (param.shape == MovedShape::kClosedPeer) {
    peer->Close();
    peer.reset();
  }

  // The move takes at most two blocks of this size (a link state, the parcel's data) and
  // gives them back in either order; a parcel queued at the moved portal frees a third.
  NodeLinkMemory& memory = *broker_->GetLink(client_->GetAssignedName())->memory();
  const auto free_before = NextLinkStateBlocks(memory, 2);
  ASSERT_EQ(free_before.size(), 2u);

  std::string data = "a portal";
  std::vector<uint64_t> handles = {HandleOf(moved.release())};
  if (param.refusal == Refusal::kMessageTooLarge) {
    data.assign(2 << 20, 'p');  // beyond a link-memory block: it would travel inline
  } else {
    DriverMemory object = DriverMemory::Allocate(&LoopbackDriver(), 4096);
    handles.push_back(
        HandleOf(new Box(DriverObject(&RelayOnlyObjectDriver(), object.object().release()))));
  }
  ASSERT_EQ(on_broker_[0]->Put(data.data(), data.size(), handles.data(), handles.size()),
            kResultOk);
  EXPECT_TRUE(on_broker_[0]->IsPeerClosed()) << "the carrying route breaks";

  if (peer) {
    EXPECT_TRUE(peer->IsPeerClosed()) << "the moved portal's peer is told it is gone";
    EXPECT_TRUE(peer->IsRouteDead());
    EXPECT_EQ(peer->Put("after", 5, nullptr, 0), kResultNotFound);
    peer->Close();
  }

  const auto free_after = NextLinkStateBlocks(memory, 3);
  for (const auto& block : free_before) {
    EXPECT_EQ(free_after.count(block), 1u)
        << "block " << block.second << " stays held: a link state made for the move is kept";
  }

  ASSERT_EQ(on_broker_[2]->Put("still", 5, nullptr, 0), kResultOk);
  char text[8] = {};
  size_t size = sizeof(text);
  ASSERT_EQ(on_client_[2]->Get(0, text, &size, nullptr, nullptr, nullptr), kResultOk);
  EXPECT_EQ(std::string(text, size), "still") << "the node link carries its other routes";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, UnsentPortalTest,
    ::testing::Values(
        UnsentPortalCase{"LocalPeerTooLarge", MovedShape::kLocalPeerBypass,
                         Refusal::kMessageTooLarge},
        UnsentPortalCase{"LocalPeerNoRelay", MovedShape::kLocalPeerBypass,
                         Refusal::kObjectWithoutBrokerRelay},
        UnsentPortalCase{"RemotePeerTooLarge", MovedShape::kRemotePeer, Refusal::kMessageTooLarge},
        UnsentPortalCase{"RemotePeerNoRelay", MovedShape::kRemotePeer,
                         Refusal::kObjectWithoutBrokerRelay},
        UnsentPortalCase{"ClosedPeerTooLarge", MovedShape::kClosedPeer, Refusal::kMessageTooLarge},
        UnsentPortalCase{"ClosedPeerNoRelay", MovedShape::kClosedPeer,
                         Refusal::kObjectWithoutBrokerRelay}),
    [](const ::testing::TestParamInfo<UnsentPortalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace pexa
