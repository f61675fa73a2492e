/*
 * Drives introductions between nodes joined by loopback transports: two non-brokers of one broker,
 * nodes of two brokers, driver objects relayed through a broker, and the refusals for unknown
 * names, missing brokers, failed buffer allocation and broker-to-broker or forwarded requests. It
 * also covers broker naming, ConnectNode failures and the size of the peer's primary buffer.
 * FailingDriver and RelayDriver each replace single entries of the loopback driver table, steered
 * through static switches. The fixture creates nodes with Add, closes them all in TearDown and
 * then checks that the live driver handle count is back to what SetUp saw. The loopback exchange
 * finishes inside each call, so tests check callback counts right after EstablishLink returns.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/node/loopback_driver.h"
#include "ipc/node/node.h"
#include "ipc/node/node_link.h"
#include "ipc/node/node_link_memory.h"
#include "ipc/node/remote_router_link.h"
#include "ipc/node/router.h"
#include "ipc/node/testing/loopback_nodes.h"

namespace pexa {
namespace {

using testing::Connect;
using testing::End;
using testing::MakeNode;

// The loopback driver with switches that make single entries fail.
struct FailingDriver {
  // Static so that the replacement entries, plain functions, can read them; inline statics need no
  // definition outside the struct.
  static inline bool fail_random = false;
  static inline bool zero_random = false;
  static inline bool fail_allocate = false;
  static Result RandomBytes(size_t n, uint32_t flags, const void* options, void* buffer) {
    if (fail_random)
      return kResultUnavailable;
    // zero_random hands back zero-filled bytes in place of random ones.
    if (zero_random) {
      std::memset(buffer, 0, n);
      return kResultOk;
    }
    return LoopbackDriver().RandomBytes(n, flags, options, buffer);
  }
  static Result AllocateMemory(size_t n, uint32_t flags, const void* options, DriverHandle* h) {
    if (fail_allocate)
      return kResultResourceExhausted;
    return LoopbackDriver().AllocateMemory(n, flags, options, h);
  }
  static const DriverTable* Get() {
    // Built once, on first use, from the loopback table with two entries swapped. Every node made
    // with this driver shares the table, so a switch set in a test affects all of them.
    static DriverTable table = [] {
      DriverTable t = LoopbackDriver();
      t.RandomBytes = RandomBytes;
      t.AllocateMemory = AllocateMemory;
      return t;
    }();
    return &table;
  }
  // The fixture holds a FailingDriver, so every test begins and ends with all switches off and no
  // switch carries over into the next test.
  FailingDriver() { fail_random = zero_random = fail_allocate = false; }
  ~FailingDriver() { fail_random = zero_random = fail_allocate = false; }
};

class IntroductionTest : public ::testing::Test {
 protected:
  void SetUp() override { live_before_ = LoopbackDriverLiveHandles(); }
  void TearDown() override {
    // Nodes are closed first, so the handles they hold are given back before the count is
    // compared.
    for (Ref<Node>& node : nodes_)
      node->Close();
    nodes_.clear();
    EXPECT_EQ(LoopbackDriverLiveHandles(), live_before_) << "driver handles leaked";
  }
  // Returns a reference to the Node, not to its Ref: nodes_ may reallocate as nodes are added, but
  // the Node objects stay where they are.
  Node& Add(NodeType type, const DriverTable* driver = &LoopbackDriver()) {
    Result result;
    nodes_.push_back(Node::Create(type, driver, nullptr, &result));
    EXPECT_EQ(result, kResultOk);
    return *nodes_.back();
  }
  // Establishes a link from `from` to `to` by name; the link the callback got, or null.
  Ref<NodeLink> Establish(Node& from, Node& to, int* calls) {
    // Stays null if the callback has not run by the time EstablishLink returns; `calls` tells that
    // case apart from a null answer.
    Ref<NodeLink> result;
    from.EstablishLink(to.GetAssignedName(), [&](NodeLink* link) {
      ++*calls;
      result = Ref<NodeLink>(link);
    });
    return result;
  }

  FailingDriver failing_;
  size_t live_before_ = 0;
  std::vector<Ref<Node>> nodes_;
};

TEST_F(IntroductionTest, TwoNonBrokersOfOneBrokerAreIntroduced) {
  Node& broker = Add(NodeType::kBroker);
  Node& first = Add(NodeType::kNonBroker);
  Node& second = Add(NodeType::kNonBroker);
  // Both non-brokers connect to the same broker, which makes the introduction.
  Connect(broker, 0, 1, first, Node::kToBroker, 1);
  Connect(broker, 0, 1, second, Node::kToBroker, 1);
  int calls = 0;
  Ref<NodeLink> link = Establish(first, second, &calls);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->remote_node_name(), second.GetAssignedName());
  EXPECT_EQ(link->link_side(), LinkSide::kA) << "the asking node is side A";
  Ref<NodeLink> back = second.GetLink(first.GetAssignedName());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->link_side(), LinkSide::kB);
  // Asking again answers at once with the same link and sends nothing.
  EXPECT_EQ(Establish(first, second, &calls).get(), link.get());
  EXPECT_EQ(calls, 2);

  // The introduced link carries parcels: bind a route on a fresh sublink at both ends.
  auto a = Ref<Router>::Adopt(new Router);
  auto b = Ref<Router>::Adopt(new Router);
  // Both ends map the same primary buffer, so an id reserved through one end is one both ends can
  // bind.
  SublinkId sublink = link->memory()->ReserveSublinkIds(1);
  a->InstallOutwardLink(
      link->BindSublink(sublink, {}, LinkType::kPeripheralOutward, LinkSide::kA, a));
  back->BindSublink(sublink, {}, LinkType::kPeripheralOutward, LinkSide::kB, b);
  // sizeof counts the terminating null, so EXPECT_STREQ can compare the received bytes.
  const char text[] = "introduced";
  ASSERT_EQ(a->Put(text, sizeof(text), nullptr, 0), kResultOk);
  char received[sizeof(text)] = {};
  size_t size = sizeof(received);
  ASSERT_EQ(b->Get(0, received, &size, nullptr, nullptr, nullptr), kResultOk);
  EXPECT_STREQ(received, text);
}

TEST_F(IntroductionTest, NodesOfTwoBrokersAreIntroducedAcrossThem) {
  Node& b1 = Add(NodeType::kBroker);
  Node& b2 = Add(NodeType::kBroker);
  Node& n1 = Add(NodeType::kNonBroker);
  Node& n2 = Add(NodeType::kNonBroker);
  // The brokers link first and each gets a non-broker of its own, so n1 reaches n2 only through b1
  // asking b2.
  Connect(b1, Node::kToBroker, 1, b2, Node::kToBroker, 1);
  Connect(b1, 0, 1, n1, Node::kToBroker, 1);
  Connect(b2, 0, 1, n2, Node::kToBroker, 1);
  int calls = 0;
  Ref<NodeLink> link = Establish(n1, n2, &calls);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(link);
  EXPECT_TRUE(n2.GetLink(n1.GetAssignedName()));
  // The node of the side-A broker gets side A.
  bool b1_is_side_a = b1.GetLink(b2.GetAssignedName())->link_side() == LinkSide::kA;
  EXPECT_EQ(link->link_side(), b1_is_side_a ? LinkSide::kA : LinkSide::kB);
}

// The loopback driver, except that objects cannot travel directly over the transports named
// in `relay_only`: they must be relayed through the broker.
struct RelayDriver {
  static inline std::vector<DriverHandle> relay_only;
  static Result Serialize(DriverHandle handle, DriverHandle transport, uint32_t flags,
                          const void* options, void* data, size_t* num_bytes, DriverHandle* handles,
                          size_t* num_handles) {
    // kResultAborted from Serialize keeps the object off a listed transport; the test then expects
    // it to arrive by way of the broker.
    if (std::find(relay_only.begin(), relay_only.end(), transport) != relay_only.end())
      return kResultAborted;
    return LoopbackDriver().Serialize(handle, transport, flags, options, data, num_bytes, handles,
                                      num_handles);
  }
  static const DriverTable* Get() {
    static DriverTable table = [] {
      DriverTable t = LoopbackDriver();
      t.Serialize = Serialize;
      return t;
    }();
    return &table;
  }
  ~RelayDriver() { relay_only.clear(); }
};

TEST_F(IntroductionTest, DriverObjectsTheLinkCannotCarryAreRelayedThroughTheBroker) {
  RelayDriver relay;
  Node& broker = Add(NodeType::kBroker);
  Node& first = Add(NodeType::kNonBroker);
  Node& second = Add(NodeType::kNonBroker);
  Connect(broker, 0, 1, first, Node::kToBroker, 1);
  Connect(broker, 0, 1, second, Node::kToBroker, 1);
  int calls = 0;
  Ref<NodeLink> link = Establish(first, second, &calls);
  ASSERT_TRUE(link);
  Ref<NodeLink> back = second.GetLink(first.GetAssignedName());
  // Set only after the introduction, so the transport and buffer it sent over the broker links are
  // unaffected; from here on, objects cannot go directly between first and second.
  RelayDriver::relay_only = {link->transport()->driver_object().handle(),
                             back->transport()->driver_object().handle()};

  auto a = Ref<Router>::Adopt(new Router);
  auto b = Ref<Router>::Adopt(new Router);
  SublinkId sublink = link->memory()->ReserveSublinkIds(1);
  a->InstallOutwardLink(
      link->BindSublink(sublink, {}, LinkType::kPeripheralOutward, LinkSide::kA, a));
  back->BindSublink(sublink, {}, LinkType::kPeripheralOutward, LinkSide::kB, b);

  DriverMemory memory = DriverMemory::Allocate(&LoopbackDriver(), 4096);
  // The Box's driver object uses RelayDriver's table, so its serialization goes through
  // RelayDriver::Serialize, while the memory itself comes from the loopback driver.
  auto* box = new Box(DriverObject(RelayDriver::Get(), memory.object().release()));
  // Put takes objects as handle values, here the Box's APIObject pointer.
  uint64_t handle = reinterpret_cast<uint64_t>(static_cast<APIObject*>(box));
  ASSERT_EQ(a->Put("relayed", 8, &handle, 1), kResultOk);

  char text[8] = {};
  size_t size = sizeof(text);
  uint64_t received = 0;
  // Goes in as the room for handles and comes back as the number received.
  size_t num_received = 1;
  ASSERT_EQ(b->Get(0, text, &size, &received, &num_received, nullptr), kResultOk);
  EXPECT_STREQ(text, "relayed");
  ASSERT_EQ(num_received, 1u);
  auto* got = static_cast<Box*>(reinterpret_cast<APIObject*>(received));
  ASSERT_EQ(got->holds(), Box::Holds::kDriverObject);
  // The received memory has the 4096 bytes allocated above.
  EXPECT_EQ(DriverMemory(got->TakeDriverObject()).size(), 4096u);
  got->Release();
  a->Close();
  b->Close();
}

TEST_F(IntroductionTest, UnknownNameIsRefusedNotLeftWaiting) {
  Node& broker = Add(NodeType::kBroker);
  Node& client = Add(NodeType::kNonBroker);
  Connect(broker, 0, 1, client, Node::kToBroker, 1);
  int calls = 0;
  bool got_null = false;
  // The broker knows no node by this name and has no other brokers, so its own EstablishLink
  // answers null at once and it sends back a refusal.
  client.EstablishLink(NodeName{42, 42}, [&](NodeLink* link) {
    ++calls;
    got_null = link == nullptr;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(got_null);
  EXPECT_TRUE(client.GetBrokerLink()) << "a refusal is not an error";
}

TEST_F(IntroductionTest, NonBrokerWithoutBrokerGetsNoLinkAtOnce) {
  Node& client = Add(NodeType::kNonBroker);
  int calls = 0;
  // With no broker link and no other brokers nothing can be asked, so the callback gets null
  // before EstablishLink returns; `calls` counts only null answers.
  client.EstablishLink(NodeName{1, 2}, [&](NodeLink* link) { calls += link == nullptr; });
  EXPECT_EQ(calls, 1);
}

TEST_F(IntroductionTest, BrokerThatCannotMakeTheBufferRefusesBothSides) {
  Node& broker = Add(NodeType::kBroker, FailingDriver::Get());
  Node& first = Add(NodeType::kNonBroker);
  Node& second = Add(NodeType::kNonBroker);
  Connect(broker, 0, 1, first, Node::kToBroker, 1);
  Connect(broker, 0, 1, second, Node::kToBroker, 1);
  // Set after both connections, which need allocations of their own; from here on the broker's
  // CreatePrimaryBuffer fails in IntroduceRemoteNodes, and both nodes are refused.
  FailingDriver::fail_allocate = true;
  int calls = 0;
  Ref<NodeLink> link = Establish(first, second, &calls);
  EXPECT_EQ(calls, 1) << "the asking node is answered";
  EXPECT_FALSE(link);
  EXPECT_FALSE(second.GetLink(first.GetAssignedName()));
}

TEST_F(IntroductionTest, BrokerAskedForABrokerItReachesDirectlyRefuses) {
  Node& b1 = Add(NodeType::kBroker);
  Node& b2 = Add(NodeType::kBroker);
  Node& b3 = Add(NodeType::kBroker);
  Connect(b1, Node::kToBroker, 1, b2, Node::kToBroker, 1);
  Connect(b2, Node::kToBroker, 1, b3, Node::kToBroker, 1);
  int calls = 0;
  // b1 asks b2, its only other broker; b2 reaches b3 directly and refuses a broker's request for
  // it rather than pass it on.
  Ref<NodeLink> link = Establish(b1, b3, &calls);
  EXPECT_EQ(calls, 1) << "the asking broker is not left waiting";
  EXPECT_FALSE(link);
}

TEST_F(IntroductionTest, BrokersAskedForAnUnknownNameRefuseWithoutAskingOnward) {
  Node& b1 = Add(NodeType::kBroker);
  Node& b2 = Add(NodeType::kBroker);
  Node& b3 = Add(NodeType::kBroker);
  Connect(b1, Node::kToBroker, 1, b2, Node::kToBroker, 1);
  Connect(b1, Node::kToBroker, 1, b3, Node::kToBroker, 1);
  // b2 and b3 both refuse at once (they do not ask b1 back); the callback runs once, after
  // the second refusal.
  int calls = 0;
  b1.EstablishLink(NodeName{9, 9}, [&](NodeLink* link) { calls += link == nullptr; });
  EXPECT_EQ(calls, 1);
}

// A non-broker asks its broker, side B of the broker link, for a node of the other broker; the
// request goes on to that broker, which cannot reach the requester. The refusal comes back
// through the broker the requester asked.
TEST_F(IntroductionTest, RequestPassedToTheOtherBrokerIsRefusedWhenThatBrokerFails) {
  Node& b1 = Add(NodeType::kBroker, FailingDriver::Get());
  Node& b2 = Add(NodeType::kBroker, FailingDriver::Get());
  Connect(b1, Node::kToBroker, 1, b2, Node::kToBroker, 1);
  // Which broker is side A is settled while they connect, so the test looks it up and names the
  // roles after it.
  const bool b1_is_side_a = b1.GetLink(b2.GetAssignedName())->link_side() == LinkSide::kA;
  Node& side_a = b1_is_side_a ? b1 : b2;
  Node& side_b = b1_is_side_a ? b2 : b1;
  Node& target = Add(NodeType::kNonBroker);
  Node& requester = Add(NodeType::kNonBroker);
  Connect(side_a, 0, 1, target, Node::kToBroker, 1);
  Connect(side_b, 0, 1, requester, Node::kToBroker, 1);
  // The side-B broker knows the target through the side-A broker.
  int calls = 0;
  // side_b, a broker, asks side_a, which knows target directly. The new link records side_a's link
  // as the one target came through, which is what makes side_b pass the requester's request on.
  ASSERT_TRUE(Establish(side_b, target, &calls));

  // Side A must reach the requester through side B, which cannot make the buffer.
  FailingDriver::fail_allocate = true;
  calls = 0;
  // requester asks side_b, which passes the request to side_a; side_a does not know requester and
  // must first get a link to it, which fails, so the refusal goes back through side_b's forwarded
  // list.
  Ref<NodeLink> link = Establish(requester, target, &calls);
  EXPECT_EQ(calls, 1) << "the requester is not left waiting";
  EXPECT_FALSE(link);

  // Once side B can make buffers again, the same request succeeds.
  FailingDriver::fail_allocate = false;
  calls = 0;
  // This second request gets its answer, so the failed one left no pending entry behind that would
  // swallow the new callback.
  link = Establish(requester, target, &calls);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(link);
}

TEST_F(IntroductionTest, BrokerNameComesFromTheDriverAndIsChecked) {
  // Creation must fail with kResultUnavailable both when the driver gives no random bytes and when
  // it gives only zeros.
  FailingDriver::fail_random = true;
  Result result = kResultOk;
  EXPECT_FALSE(Node::Create(NodeType::kBroker, FailingDriver::Get(), nullptr, &result));
  EXPECT_EQ(result, kResultUnavailable);
  FailingDriver::fail_random = false;
  FailingDriver::zero_random = true;
  EXPECT_FALSE(Node::Create(NodeType::kBroker, FailingDriver::Get(), nullptr, &result));
  EXPECT_EQ(result, kResultUnavailable);
  // A non-broker needs no name of its own.
  EXPECT_TRUE(Node::Create(NodeType::kNonBroker, FailingDriver::Get(), nullptr, &result));
}

TEST_F(IntroductionTest, BrokerThatCannotNameANewNodeRefusesTheConnection) {
  Node& broker = Add(NodeType::kBroker, FailingDriver::Get());
  // Set after the broker exists, so only naming the connecting node fails.
  FailingDriver::fail_random = true;
  DriverHandle ta = 0, tb = 0;
  testing::MakeTransports(&ta, &tb);
  uint64_t portals[2] = {11, 12};
  EXPECT_EQ(broker.ConnectNode(ta, 0, portals, 2), kResultUnavailable);
  // Both outputs were preset to nonzero values, so zeros here show ConnectNode cleared them on
  // failure.
  EXPECT_EQ(portals[0], 0u);
  EXPECT_EQ(portals[1], 0u);
  // tb, the far end, is still the test's to close, so that TearDown's handle count matches.
  LoopbackDriver().Close(tb, 0, nullptr);
}

TEST_F(IntroductionTest, FailedConnectNodeLeavesNoHandleValues) {
  Node& broker = Add(NodeType::kBroker);
  Node& client = Add(NodeType::kNonBroker);
  struct Case {
    const char* what;
    Node* node;
    uint32_t flags;
    bool bogus_transport;
    Result expected;
  } cases[] = {
      {"broker inheriting a broker", &broker, Node::kInheritBroker, false, kResultInvalidArgument},
      {"broker sharing its broker", &broker, Node::kShareBroker, false, kResultInvalidArgument},
      {"to a broker and inheriting one", &client, Node::kToBroker | Node::kInheritBroker, false,
       kResultInvalidArgument},
      {"no role", &client, 0, false, kResultInvalidArgument},
      {"transport the driver cannot activate", &client, Node::kToBroker, true, kResultUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case counts from its own start, so a leak shows up in the case that made it.
    size_t live = LoopbackDriverLiveHandles();
    DriverHandle ta = 0, tb = 0;
    testing::MakeTransports(&ta, &tb);
    // Closing ta first hands ConnectNode a handle the driver no longer knows, so activation fails.
    if (c.bogus_transport)
      LoopbackDriver().Close(ta, 0, nullptr);
    uint64_t portals[12];
    // A nonzero fill shows that each of the 12 outputs was written with zero rather than left
    // untouched.
    std::fill(std::begin(portals), std::end(portals), 0xdeadbeefu);
    EXPECT_EQ(c.node->ConnectNode(ta, c.flags, portals, 12), c.expected);
    for (uint64_t p : portals)
      EXPECT_EQ(p, 0u);
    LoopbackDriver().Close(tb, 0, nullptr);
    // Closing only tb brings the count back, so where ta was still open ConnectNode released it on
    // failure.
    EXPECT_EQ(LoopbackDriverLiveHandles(), live) << "the transport handle is released";
  }
}

TEST_F(IntroductionTest, PeerPrimaryBufferBelowItsSizeIsRefused) {
  // Once with 65536 bytes and once with exactly kPrimaryBufferSize; only a buffer of at least that
  // size may be accepted.
  for (size_t size : {size_t{65536}, NodeLinkMemory::kPrimaryBufferSize}) {
    SCOPED_TRACE(size);
    Node& client = Add(NodeType::kNonBroker);
    DriverHandle ta = 0, tb = 0;
    testing::MakeTransports(&ta, &tb);
    End end = testing::ConnectEnd(client, ta, Node::kToBroker, 1);
    ASSERT_EQ(end.result, kResultOk);
    // Play a broker that hands over a buffer of `size` bytes.
    auto fake =
        Ref<DriverTransport>::Adopt(new DriverTransport(DriverObject(&LoopbackDriver(), tb)));
    Message m(0);
    NodeName broker_name{7, 7}, client_name{8, 8};
    uint32_t portals = 1;
    m.WriteParam(8, &broker_name, 16);
    m.WriteParam(24, &client_name, 16);
    m.WriteParam(44, &portals, 4);
    DriverMemory memory = DriverMemory::Allocate(&LoopbackDriver(), size);
    uint32_t index = m.AppendDriverObject(std::move(memory.object()));
    m.WriteParam(48, &index, 4);
    ASSERT_EQ(fake->Transmit(m), kResultOk);
    // Refused means no broker link and a closed peer for the portal ConnectEnd returned; accepted
    // means the reverse.
    bool accepted = size >= NodeLinkMemory::kPrimaryBufferSize;
    EXPECT_EQ(static_cast<bool>(client.GetBrokerLink()), accepted);
    EXPECT_EQ(end.portals[0]->IsPeerClosed(), !accepted);
    // Each iteration's client is closed here, before the next iteration makes a new one.
    client.Close();
  }
}

}  // namespace
}  // namespace pexa
