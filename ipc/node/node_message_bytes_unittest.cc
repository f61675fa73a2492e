// The bytes every node message has on the wire, as the nodes build them. Nodes on the loopback
// driver run the handshakes, a referral, introductions, parcels, a relay and the route
// operations; a driver wrapper records what they transmit and names nodes from a counter, so
// the same run yields the same bytes. Each message type's first recorded message must match
// its bytes here exactly.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/node/loopback_driver.h"
#include "ipc/node/message.h"
#include "ipc/node/message_ids.h"
#include "ipc/node/node.h"
#include "ipc/node/node_link.h"
#include "ipc/node/node_link_memory.h"
#include "ipc/node/remote_router_link.h"
#include "ipc/node/router.h"
#include "ipc/node/router_link_state.h"
#include "ipc/node/testing/loopback_nodes.h"

namespace pexa {
namespace {

using testing::ConnectEnd;
using testing::MakeTransports;

// The loopback driver, recording each transmitted message, drawing "random" bytes from a
// counter, and optionally refusing to serialize objects for chosen transports (so that they
// are relayed through the broker) or to allocate memory.
struct RecordingDriver {
  // Every transmitted message's bytes, in the order Transmit saw them, across all nodes using this
  // table. The field is static because the table holds plain function pointers with no object to
  // carry state.
  static inline std::vector<std::vector<uint8_t>> sent;
  // The counter behind RandomBytes. Each call continues where the last one stopped: a first
  // 16-byte request gets 1 to 16 and the next gets 17 to 32. As a uint8_t it wraps from 255 back
  // to 0.
  static inline uint8_t next_byte = 1;
  // Transports for which Serialize refuses every object.
  static inline std::vector<DriverHandle> relay_only;
  // While true, every AllocateMemory call through this table fails.
  static inline bool fail_allocate = false;

  // Records the message, then hands the same arguments to the loopback table, so delivery is
  // unchanged by the recording.
  static Result Transmit(DriverHandle transport, const void* data, size_t num_bytes,
                         const DriverHandle* handles, size_t num_handles, uint32_t flags,
                         const void* options) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (!(flags & kTransmitAskRoom))  // A question sends nothing.
      sent.emplace_back(bytes, bytes + num_bytes);
    // LoopbackDriver() yields the plain loopback table, and its entry does the real transmit; the
    // recording table's own entry is never called from here.
    return LoopbackDriver().Transmit(transport, data, num_bytes, handles, num_handles, flags,
                                     options);
  }
  // Ignores its flags and options and fills the buffer with consecutive counter values, so names
  // and other random values repeat from run to run once Reset has set the counter back to 1.
  static Result RandomBytes(size_t n, uint32_t, const void*, void* buffer) {
    auto* out = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < n; ++i)
      out[i] = next_byte++;
    return kResultOk;
  }
  // Answers kResultAborted for any transport listed in relay_only, whatever the object. Any other
  // transport goes to the loopback serializer.
  static Result Serialize(DriverHandle handle, DriverHandle transport, uint32_t flags,
                          const void* options, void* data, size_t* num_bytes, DriverHandle* handles,
                          size_t* num_handles) {
    for (DriverHandle h : relay_only) {
      if (h == transport)
        return kResultAborted;
    }
    return LoopbackDriver().Serialize(handle, transport, flags, options, data, num_bytes, handles,
                                      num_handles);
  }
  // Reports kResultResourceExhausted while fail_allocate is set; otherwise the loopback driver
  // allocates.
  static Result AllocateMemory(size_t n, uint32_t flags, const void* options, DriverHandle* h) {
    if (fail_allocate)
      return kResultResourceExhausted;
    return LoopbackDriver().AllocateMemory(n, flags, options, h);
  }
  // Built once, on the first call, from a copy of the loopback table with four entries replaced.
  // Every other entry behaves exactly as the loopback driver's does.
  static const DriverTable* Get() {
    static const DriverTable table = [] {
      DriverTable t = LoopbackDriver();
      t.Transmit = Transmit;
      t.RandomBytes = RandomBytes;
      t.Serialize = Serialize;
      t.AllocateMemory = AllocateMemory;
      return t;
    }();
    return &table;
  }
  // Restores all four statics. SetUp and TearDown both call it, so no recorded message, counter
  // value or forced failure carries over into the next test.
  static void Reset() {
    sent.clear();
    next_byte = 1;
    relay_only.clear();
    fail_allocate = false;
  }
};

// Two lowercase hex digits per byte, with no separators, in the form the expected strings use:
// {0x18, 0x00} gives "1800". The buffer holds three chars, the two digits and snprintf's
// terminator.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", b);
    out += digits;
  }
  return out;
}

class NodeMessageBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordingDriver::Reset();
    // Taken after Reset so TearDown can compare handle counts against the state this test started
    // from.
    live_before_ = LoopbackDriverLiveHandles();
  }
  void TearDown() override {
    // Nodes are closed before the handle count is taken, since open nodes still hold their
    // transports and memory.
    for (Ref<Node>& node : nodes_)
      node->Close();
    nodes_.clear();
    RecordingDriver::Reset();
    EXPECT_EQ(LoopbackDriverLiveHandles(), live_before_) << "driver handles leaked";
  }

  Node& Add(NodeType type) {
    nodes_.push_back(testing::MakeNode(type, nullptr));
    return *nodes_.back();
  }
  // Creates the node with the given driver table; Node::Create reports its outcome through
  // `result`, which is expected to be ok.
  Node& Add(NodeType type, const DriverTable* driver) {
    Result result;
    nodes_.push_back(Node::Create(type, driver, nullptr, &result));
    EXPECT_EQ(result, kResultOk);
    return *nodes_.back();
  }
  // Makes a connected pair of transports and starts the handshake on each end with one portal. The
  // flags on each side choose the handshake. An ASSERT failing here returns only from Join, so the
  // caller keeps running.
  static void Join(Node& a, uint32_t flags_a, Node& b, uint32_t flags_b) {
    DriverHandle ta = 0, tb = 0;
    MakeTransports(&ta, &tb);
    ASSERT_EQ(ConnectEnd(a, ta, flags_a, 1).result, kResultOk);
    ASSERT_EQ(ConnectEnd(b, tb, flags_b, 1).result, kResultOk);
  }
  // Returns the link only if the callback has already run by the time EstablishLink returns;
  // otherwise the result stays null, which callers check.
  static Ref<NodeLink> Establish(Node& from, Node& to) {
    Ref<NodeLink> result;
    from.EstablishLink(to.GetAssignedName(), [&](NodeLink* link) { result = Ref<NodeLink>(link); });
    return result;
  }
  // A route between `link` and the link back over a fresh sublink: the router at each end.
  static std::pair<Ref<Router>, Ref<Router>> Route(NodeLink& link, NodeLink& back) {
    auto a = Ref<Router>::Adopt(new Router);
    auto b = Ref<Router>::Adopt(new Router);
    // One id reserved from the link's memory and bound on both ends, so a message on that sublink
    // reaches the peer router. The empty {} binds no shared link state.
    SublinkId sublink = link.memory()->ReserveSublinkIds(1);
    a->InstallOutwardLink(
        link.BindSublink(sublink, {}, LinkType::kPeripheralOutward, link.link_side(), a));
    back.BindSublink(sublink, {}, LinkType::kPeripheralOutward, back.link_side(), b);
    return {a, b};
  }

  // Runs every exchange that builds a node message; the nodes stay open until TearDown.
  void RunAllExchanges();

  // Live loopback handles at SetUp, which TearDown must see again.
  size_t live_before_ = 0;
  std::vector<Ref<Node>> nodes_;
};

// Every node below uses the recording driver, so all their messages land in one list. Nodes draw
// their names from the shared counter, so the order of creation and of the exchanges must stay as
// written: reordering any step changes the recorded bytes of every later message.
void NodeMessageBytesTest::RunAllExchanges() {
  const DriverTable* driver = RecordingDriver::Get();
  Node& broker = Add(NodeType::kBroker, driver);
  Node& other_broker = Add(NodeType::kBroker, driver);
  Node& first = Add(NodeType::kNonBroker, driver);
  Node& second = Add(NodeType::kNonBroker, driver);
  Node& referred = Add(NodeType::kNonBroker, driver);
  Node& far = Add(NodeType::kNonBroker, driver);
  // ConnectFromBroker, ConnectToBroker; ConnectBrokers.
  Join(broker, 0, first, Node::kToBroker);
  Join(broker, 0, second, Node::kToBroker);
  // Both ends pass kToBroker, which links the two brokers to each other.
  Join(broker, Node::kToBroker, other_broker, Node::kToBroker);
  Join(other_broker, 0, far, Node::kToBroker);
  // ReferNode, ConnectAsReferredNode, WelcomeReferredNode, ReferralAccepted.
  Join(first, Node::kShareBroker, referred, Node::kInheritBroker);
  // ReferralRejected: the broker cannot allocate the new links' memory.
  {
    DriverHandle ta = 0, tb = 0;
    MakeTransports(&ta, &tb);
    // The failure is switched on only around this one ConnectEnd, so only this referral's memory
    // allocation fails and later allocations succeed.
    RecordingDriver::fail_allocate = true;
    ConnectEnd(first, ta, Node::kShareBroker, 0);
    RecordingDriver::fail_allocate = false;
    // The far end was never connected to a node, so it is closed here; otherwise TearDown would
    // find its handle still live.
    LoopbackDriver().Close(tb, 0, nullptr);
  }
  // IntroductionRequest, Introduction; IndirectIntroductionRequest; IntroductionRefused.
  Ref<NodeLink> link = Establish(first, second);
  ASSERT_TRUE(link);
  Ref<NodeLink> back = second.GetLink(first.GetAssignedName());
  ASSERT_TRUE(back);
  // `far` belongs to the other broker, which gives the indirect introduction.
  ASSERT_TRUE(Establish(first, far));
  // A name no node holds, so the introduction is refused; the callback ignores the outcome.
  first.EstablishLink(NodeName{0x0102, 0x0304}, [](NodeLink*) {});

  // ParcelTransfer carrying data and a portal; RouteClosure.
  auto [a, b] = Route(*link, *back);
  // This second route's local router is sent as the portal inside the first route's parcel.
  auto [moved_here, moved_there] = Route(*link, *back);
  // A handle is the router's APIObject pointer as an integer. AddRef gives that handle a reference
  // of its own, apart from the one moved_here holds.
  uint64_t portal = reinterpret_cast<uint64_t>(static_cast<APIObject*>(moved_here.get()));
  moved_here->AddRef();
  // Six bytes, "parcel" without its terminator, and the one portal handle.
  ASSERT_EQ(a->Put("parcel", 6, &portal, 1), kResultOk);

  // ParcelDriverObjects, RelayRequest, RelayedDelivery: objects this link cannot carry.
  RecordingDriver::relay_only = {link->transport()->driver_object().handle(),
                                 back->transport()->driver_object().handle()};
  DriverMemory memory = DriverMemory::Allocate(driver, 4096);
  // release() hands the memory's driver object over to the Box, so `memory` no longer owns it.
  auto* box = new Box(DriverObject(driver, memory.object().release()));
  uint64_t boxed = reinterpret_cast<uint64_t>(static_cast<APIObject*>(box));
  // Eight bytes: the seven letters of "relayed" plus the terminating NUL.
  ASSERT_EQ(a->Put("relayed", 8, &boxed, 1), kResultOk);
  // Cleared at once so that later parcels serialize their objects directly.
  RecordingDriver::relay_only.clear();
  a->Close();
  // RouteClosure: a central link whose state lets this side lock it for closure.
  auto closing = Ref<Router>::Adopt(new Router);
  auto closed = Ref<Router>::Adopt(new Router);
  SublinkId closure_sublink = link->memory()->ReserveSublinkIds(1);
  FragmentRef<RouterLinkState> closure_state = link->memory()->TryAllocateRouterLinkState();
  ASSERT_FALSE(closure_state.is_null());
  // A stable state is what lets this side lock the central link when closing it below.
  closure_state->status.store(RouterLinkState::kStable);
  closing->InstallOutwardLink(link->BindSublink(closure_sublink, std::move(closure_state),
                                                LinkType::kCentral, link->link_side(), closing));
  back->BindSublink(closure_sublink, {}, LinkType::kPeripheralOutward, back->link_side(), closed);
  closing->Close();

  // The route operations, on a link of their own with link state in the link memory.
  SublinkId sublink = link->memory()->ReserveSublinkIds(1);
  FragmentRef<RouterLinkState> state = link->memory()->TryAllocateRouterLinkState();
  ASSERT_FALSE(state.is_null());
  // Marks the opposite side as waiting; WakeWaitingOtherSide below is asserted to succeed and
  // relies on this bit.
  state->status.store(RouterLinkState::kStable |
                      (link->link_side() == LinkSide::kA ? RouterLinkState::kSideBWaiting
                                                         : RouterLinkState::kSideAWaiting));
  Ref<RemoteRouterLink> route = RemoteRouterLink::Create(link, sublink, std::move(state),
                                                         LinkType::kCentral, link->link_side());
  // Each call sends one message type. The small distinct arguments make each parameter
  // distinguishable in the recorded bytes.
  route->TransmitRouteDisconnected();
  route->RequestPeerBypass(far.GetAssignedName(), 0x77);
  route->EndProxying(3, 4);
  route->AnnounceProxyStop(5);
  route->BypassPeerWithNewLink(0x99, link->memory()->TryAllocateRouterLinkState(), 6);
  route->EndProxyingToLocalPeer(8);
  ASSERT_TRUE(route->WakeWaitingOtherSide());
  link->SendBypassLinkOffer(far.GetAssignedName(), 0x55, 9, 0x66,
                            link->memory()->TryAllocateRouterLinkState());
  // Ends this route link before the memory exchanges below.
  route->Deactivate();

  // MemoryRequest, MemoryGrant; ShareBlockBuffer.
  Ref<NodeLink> to_broker = first.GetBrokerLink();
  ASSERT_TRUE(to_broker);
  // Asks the broker for 4096 bytes; the granted memory is dropped by the callback.
  to_broker->SendMemoryRequest(4096, [](DriverMemory) {});
  // Freshly allocated memory is moved into the message along with its buffer id and block size.
  to_broker->SendShareBlockBuffer(0x4242, 64, DriverMemory::Allocate(driver, 4096));

  // ParcelTransfer carrying a driver object in the message itself.
  auto [carrier, receiver] = Route(*link, *back);
  // relay_only is empty now, so this object is serialized into the parcel message itself.
  DriverMemory carried = DriverMemory::Allocate(driver, 4096);
  auto* carried_box = new Box(DriverObject(driver, carried.object().release()));
  uint64_t carried_handle = reinterpret_cast<uint64_t>(static_cast<APIObject*>(carried_box));
  ASSERT_EQ(carrier->Put("carried", 8, &carried_handle, 1), kResultOk);
  // Every router made in this run is closed so its links are released before TearDown counts
  // handles.
  carrier->Close();
  receiver->Close();
  b->Close();
  closed->Close();
  moved_there->Close();
}

// One expected message: its type id, which recorded message of that type it is, and its bytes as
// Hex prints them.
struct Golden {
  uint8_t id;
  size_t nth;  // which message of that type, counting from 0 in sending order
  const char* bytes;
};

// Each message: its 24-byte header, then its parameters and arrays, 32 bytes a line.
// clang-format off
constexpr Golden kGolden[] = {
    {kConnectFromBroker, 0,
         "180000000000000000000000000000006800000000000000"
         "40000000000000000102030405060708090a0b0c0d0e0f102122232425262728"
         "292a2b2c2d2e2f30000000000100000000000000000000005800000000000000"
         "1000000001000000000000000000000010000000010000000000000000000100"},
    {kConnectToBroker, 0,
         "180001000000000000000000000000000000000000000000"
         "1800000000000000000000000100000030000000000000001000000001000000"
         "0000000000000000"},
    {kReferNode, 0,
         "180002000000000000000000000000003000000000000000"
         "1800000000000000000000000000000001000000000000001000000001000000"
         "0000000000000100"},
    {kConnectAsReferredNode, 0,
         "180003000000000000000000000000000000000000000000"
         "1800000000000000000000000100000030000000000000001000000001000000"
         "0000000000000000"},
    {kWelcomeReferredNode, 0,
         "180004000000000000000000000000009000000000000000"
         "58000000000000005152535455565758595a5b5c5d5e5f600102030405060708"
         "090a0b0c0d0e0f102122232425262728292a2b2c2d2e2f300000000000000000"
         "0100000000000000010000000200000070000000800000001000000001000000"
         "0000000000000000100000000100000000000000000000002000000003000000"
         "000000000000010000000000010001000000000002000100"},
    {kReferralAccepted, 0,
         "180005000000000000000000000000006000000000000000"
         "3800000000000000000000000000000000000000010000005152535455565758"
         "595a5b5c5d5e5f60000000000100000050000000000000001000000001000000"
         "0000000000000000180000000200000000000000000001000000000001000100"},
    {kReferralRejected, 0,
         "180006000000000001000000000000000000000000000000"
         "10000000000000000100000000000000"},
    {kConnectBrokers, 0,
         "180007000000000000000000000000005800000000000000"
         "30000000000000000102030405060708090a0b0c0d0e0f100000000001000000"
         "0000000000000000480000000000000010000000010000000000000000000000"
         "10000000010000000000000000000100"},
    {kIntroductionRequest, 0,
         "18000a000000000002000000000000000000000000000000"
         "18000000000000003132333435363738393a3b3c3d3e3f40"},
    {kIntroduction, 0,
         "18000b000000000002000000000000005800000000000000"
         "30000000000000003132333435363738393a3b3c3d3e3f400001000000000000"
         "0000000001000000480000000000000010000000010000000000000000000000"
         "180000000200000000000000000001000000000001000100"},
    {kIntroductionRefused, 0,
         "18000c000000000002000000000000000000000000000000"
         "180000000000000002010000000000000403000000000000"},
    {kIndirectIntroductionRequest, 0,
         "18000d000000000001000000000000000000000000000000"
         "28000000000000002122232425262728292a2b2c2d2e2f304142434445464748"
         "494a4b4c4d4e4f50"},
    {kShareBlockBuffer, 0,
         "18000e000000000007000000000000003000000000000000"
         "1800000000000000424200000000000040000000000000001000000001000000"
         "0000000000000100"},
    {kParcelTransfer, 0,
         "180014000000000000000000000000000000000000000000"
         "48000000000000000c0000000000000000000000000000000000000001000000"
         "0000000000000000400400004000000000000000600000007000000000000000"
         "0000000000000000100000000100000000000000000000006800000001000000"
         "00000000000000000e00000000000000ffffffffffffffff0000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000"},
    // The relayed parcel (its driver object follows in ParcelDriverObjects), then one that
    // carries its driver object itself.
    {kParcelTransfer, 1,
         "180014000000000001000000000000000000000000000000"
         "48000000000000000c0000000000000001000000000000000000000001000000"
         "0000000000000000800400004000000000000000600000000000000000000000"
         "000000000000000010000000010000000200000000000000"},
    {kParcelTransfer, 2,
         "18001400000000000b000000000000007000000000000000"
         "4800000000000000110000000000000000000000000000000000000001000000"
         "0000000000000000800500004000000000000000600000000000000000000000"
         "0000000001000000100000000100000001000000000000001000000001000000"
         "0000000000000100"},
    {kParcelDriverObjects, 0,
         "180015000000000000000000000000000000000000000000"
         "20000000000000000c0000000000000001000000000000000000000001000000"},
    {kRouteClosure, 0,
         "180016000000000002000000000000000000000000000000"
         "18000000000000000f000000000000000000000000000000"},
    {kRouteDisconnection, 0,
         "180017000000000003000000000000000000000000000000"
         "10000000000000001000000000000000"},
    {kPeerBypassRequest, 0,
         "18001e000000000004000000000000000000000000000000"
         "3000000000000000100000000000000000000000000000004142434445464748"
         "494a4b4c4d4e4f507700000000000000"},
    {kBypassLinkOffer, 0,
         "18001f00000000000a000000000000000000000000000000"
         "40000000000000004142434445464748494a4b4c4d4e4f505500000000000000"
         "0900000000000000660000000000000000000000000000004005000040000000"},
    {kProxyingEnd, 0,
         "180020000000000005000000000000000000000000000000"
         "2000000000000000100000000000000003000000000000000400000000000000"},
    {kProxyStopNotice, 0,
         "180021000000000006000000000000000000000000000000"
         "180000000000000010000000000000000500000000000000"},
    {kPeerBypassWithLink, 0,
         "180022000000000007000000000000000000000000000000"
         "3000000000000000100000000000000099000000000000000000000000000000"
         "00050000400000000600000000000000"},
    {kLocalPeerProxyingEnd, 0,
         "180023000000000008000000000000000000000000000000"
         "180000000000000010000000000000000800000000000000"},
    {kRouterFlush, 0,
         "180024000000000009000000000000000000000000000000"
         "10000000000000001000000000000000"},
    {kMemoryRequest, 0,
         "180040000000000006000000000000000000000000000000"
         "10000000000000000010000000000000"},
    {kMemoryGrant, 0,
         "180041000000000005000000000000002800000000000000"
         "1000000000000000001000000000000010000000010000000000000000000100"},
    {kRelayRequest, 0,
         "180042000000000005000000000000008000000000000000"
         "28000000000000003132333435363738393a3b3c3d3e3f404000000000000000"
         "0000000001000000400000003800000018001500000000000000000000000000"
         "000000000000000020000000000000000c000000000000000100000000000000"
         "000000000100000010000000010000000000000000000100"},
    {kRelayedDelivery, 0,
         "180043000000000001000000000000008000000000000000"
         "28000000000000002122232425262728292a2b2c2d2e2f304000000000000000"
         "0000000001000000400000003800000018001500000000000000000000000000"
         "000000000000000020000000000000000c000000000000000100000000000000"
         "000000000100000010000000010000000000000000000100"},
};
// clang-format on

// The messages sent, by type in sending order; a relay request's inner message counts as sent
// too.
std::map<uint8_t, std::vector<std::vector<uint8_t>>> SentByType() {
  // Messages shorter than a header are skipped; the rest are keyed by the type id at byte 2 of the
  // header.
  std::map<uint8_t, std::vector<std::vector<uint8_t>>> sent;
  for (const std::vector<uint8_t>& m : RecordingDriver::sent) {
    if (m.size() < kMessageHeaderSize)
      continue;
    sent[m[2]].push_back(m);
    // The relay request's message array: its offset is at byte 48 (parameter offset 24), and
    // the message follows the array's 8-byte header.
    if (m[2] != kRelayRequest || m.size() < 52)
      continue;
    // The offset and the inner message's size are copied in the host's byte order, matching the
    // layout Transmit recorded.
    uint32_t array = 0, size = 0;
    std::memcpy(&array, &m[48], 4);
    // A zero offset means the array is absent. An offset whose 8-byte array header would run past
    // the end is also skipped.
    if (array == 0 || array + 8 > m.size())
      continue;
    std::memcpy(&size, &m[array + 4], 4);
    // The inner message must fit after the array header and be at least a header long. With an
    // offset of 64 and a size of 56, it spans bytes 72 to 127, so the message needs 128 bytes.
    if (size <= m.size() - array - 8 && size >= kMessageHeaderSize)
      sent[m[array + 8 + 2]].emplace_back(m.begin() + array + 8, m.begin() + array + 8 + size);
  }
  return sent;
}

// Fails for any known type that was never sent and for any recorded message whose bytes differ
// from its entry. For a type's first message with no entry, the failure prints a ready-made entry
// line. Later messages without an entry go unchecked.
TEST_F(NodeMessageBytesTest, EveryMessageTypeKeepsItsWireBytes) {
  RunAllExchanges();
  std::map<uint8_t, std::vector<std::vector<uint8_t>>> sent = SentByType();
  size_t count = 0;
  const MessageTypeInfo* types = AllMessageTypes(&count);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(types[i].name);
    // operator[] makes an empty list for a type never sent, which the next check reports.
    const std::vector<std::vector<uint8_t>>& of_type = sent[types[i].id];
    EXPECT_FALSE(of_type.empty()) << "no message of this type was sent";
    for (size_t n = 0; n < of_type.size(); ++n) {
      const Golden* golden = nullptr;
      // If two entries share a type and index, the later one in the table is used.
      for (const Golden& g : kGolden) {
        if (g.id == types[i].id && g.nth == n)
          golden = &g;
      }
      if (golden != nullptr)
        EXPECT_EQ(Hex(of_type[n]), golden->bytes) << "message " << n;
      else if (n == 0)
        ADD_FAILURE() << "{" << int{types[i].id} << ", " << n << ", \"" << Hex(of_type[n])
                      << "\"},";
    }
  }
  // Catches entries whose message was sent fewer times than their index needs.
  for (const Golden& g : kGolden)
    EXPECT_LT(g.nth, sent[g.id].size()) << int{g.id} << " was sent fewer times";
}

}  // namespace
}  // namespace pexa
