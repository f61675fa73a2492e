#include "ipc/node/router.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"

#include "ipc/node/local_router_link.h"
#include "ipc/node/message.h"
#include "ipc/node/node.h"
#include "ipc/node/router_link.h"
#include "ipc/node/testing/loopback_nodes.h"

namespace pexa {
namespace {

uint64_t RouterHandle(Router& router) {
  return reinterpret_cast<uint64_t>(static_cast<APIObject*>(&router));
}

Result PutRouterText(Router& to, const std::string& text) {
  return to.Put(text.data(), text.size(), nullptr, 0);
}

// The next parcel's text, or "<none>" with the result kept in `result`.
std::string GetRouterText(Router& from, Result* result = nullptr) {
  char text[64];
  size_t size = sizeof(text);
  Result r = from.Get(0, text, &size, nullptr, nullptr, nullptr);
  if (result)
    *result = r;
  return r == kResultOk ? std::string(text, size) : "<none>";
}

// `prefix` followed by the decimal `i`.
std::string RouterLabel(const char* prefix, int i) {
  std::string text(prefix);
  text += std::to_string(i);
  return text;
}

uint32_t RouterStatusFlags(Router& router) {
  PortalStatus status{sizeof(status)};
  router.QueryStatus(&status);
  return status.flags;
}

TEST(RouterTest, PeerIsSeenClosedOnlyAfterEveryParcelWasRead) {
  auto [a, b] = Router::MakePair();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(PutRouterText(*a, RouterLabel("p", i)), kResultOk);
  a->Close();
  EXPECT_TRUE(b->IsPeerClosed());
  EXPECT_EQ(RouterStatusFlags(*b), kPortalStatusPeerClosed) << "not dead while parcels wait";
  EXPECT_EQ(PutRouterText(*b, "late"), kResultNotFound);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(b->IsRouteDead());
    EXPECT_EQ(GetRouterText(*b), RouterLabel("p", i));
  }
  Result result;
  EXPECT_EQ(GetRouterText(*b, &result), "<none>");
  EXPECT_EQ(result, kResultNotFound);
  EXPECT_EQ(RouterStatusFlags(*b), kPortalStatusPeerClosed | kPortalStatusDead);
  b->Close();
}

TEST(RouterTest, PortalCannotTravelThroughItselfOrItsLocalPeer) {
  auto [a, b] = Router::MakePair();
  uint64_t handles[] = {RouterHandle(*a), RouterHandle(*b)};
  EXPECT_EQ(a->Put("x", 1, &handles[0], 1), kResultInvalidArgument);
  EXPECT_EQ(a->Put("x", 1, &handles[1], 1), kResultInvalidArgument);
  auto [c, d] = Router::MakePair();
  uint64_t other = RouterHandle(*c);
  c->AddRef();  // the reference the handle gives away
  ASSERT_EQ(a->Put("x", 1, &other, 1), kResultOk);
  uint64_t received = 0;
  size_t num_handles = 1;
  char byte;
  size_t size = 1;
  ASSERT_EQ(b->Get(0, &byte, &size, &received, &num_handles, nullptr), kResultOk);
  ASSERT_EQ(received, other) << "within one node the router itself travels";
  Ref<Router> moved = testing::AdoptPortal(received);
  ASSERT_EQ(PutRouterText(*moved, "via moved"), kResultOk);
  EXPECT_EQ(GetRouterText(*d), "via moved");
  for (Router* r : {a.get(), b.get(), c.get(), d.get()})
    r->Close();
}

TEST(RouterTest, TheSameHandleTwiceInOneParcelIsRefused) {
  auto [a, b] = Router::MakePair();
  auto [c, d] = Router::MakePair();
  uint64_t twice[] = {RouterHandle(*c), RouterHandle(*c)};
  EXPECT_EQ(a->Put("x", 1, twice, 2), kResultInvalidArgument);
  for (Router* r : {a.get(), b.get(), c.get(), d.get()})
    r->Close();
}

TEST(RouterTest, PortalWithAnOpenTwoPhaseGetCannotTravel) {
  auto [a, b] = Router::MakePair();
  auto [c, d] = Router::MakePair();
  ASSERT_EQ(PutRouterText(*c, "exposed"), kResultOk);
  const void* data = nullptr;
  size_t size = 0;
  uintptr_t ticket = 0;
  ASSERT_EQ(d->BeginGet(0, &data, &size, nullptr, nullptr, &ticket), kResultOk);
  uint64_t handle = RouterHandle(*d);
  EXPECT_EQ(a->Put("x", 1, &handle, 1), kResultInvalidArgument);
  ASSERT_EQ(d->EndGet(ticket, 0, nullptr), kResultOk);
  d->AddRef();  // the reference the handle gives away
  EXPECT_EQ(a->Put("x", 1, &handle, 1), kResultOk) << "allowed once the get is over";
  for (Router* r : {a.get(), b.get(), c.get(), d.get()})
    r->Close();
}

TEST(RouterTest, DisconnectionKeepsWhatArrivedBeforeTheGap) {
  auto router = Ref<Router>::Adopt(new Router);
  for (SequenceNumber n : {0, 1, 3}) {
    auto parcel = std::make_unique<Parcel>(n);
    parcel->AllocateData(1, false, nullptr);
    parcel->data()[0] = static_cast<uint8_t>('0' + n);
    parcel->CommitData(1);
    EXPECT_TRUE(router->ReceiveInboundParcel(std::move(parcel)));
  }
  auto duplicate = std::make_unique<Parcel>(1);
  EXPECT_TRUE(router->ReceiveInboundParcel(std::move(duplicate))) << "dropped, still accepted";
  EXPECT_TRUE(router->OnRouteDisconnection(LinkType::kCentral));
  EXPECT_TRUE(router->IsPeerClosed());
  EXPECT_EQ(GetRouterText(*router), "0");
  EXPECT_EQ(GetRouterText(*router), "1");
  Result result;
  GetRouterText(*router, &result);
  EXPECT_EQ(result, kResultNotFound) << "parcel 3 lay after the gap";
  EXPECT_EQ(RouterStatusFlags(*router), 0x3u);
}

TEST(RouterTest, ClosureThatContradictsTheQueueIsRefused) {
  auto router = Ref<Router>::Adopt(new Router);
  for (SequenceNumber n : {0, 1, 2})
    ASSERT_TRUE(router->ReceiveInboundParcel(std::make_unique<Parcel>(n)));
  EXPECT_FALSE(router->OnRouteClosure(LinkType::kCentral, 2)) << "below parcels queued";
  EXPECT_FALSE(router->IsPeerClosed());
  EXPECT_FALSE(router->OnRouteClosure(LinkType::kCentral, 3 + ParcelQueue::kMaxDistance));
  EXPECT_TRUE(router->OnRouteClosure(LinkType::kCentral, 4));
  EXPECT_TRUE(router->OnRouteClosure(LinkType::kCentral, 4)) << "a repeat changes nothing";
  EXPECT_FALSE(router->OnRouteClosure(LinkType::kCentral, 3)) << "smaller than the known end";
  EXPECT_TRUE(router->IsPeerClosed());
  router->Close();
  EXPECT_FALSE(router->OnRouteClosure(LinkType::kBridge, 0)) << "outbound already final";
}

TEST(RouterTest, RouteMessagesThatDoNotFitTheRouterAreRefused) {
  auto [a, b] = Router::MakePair();
  EXPECT_FALSE(a->OnProxyingEnd(1, 1)) << "no decay";
  EXPECT_FALSE(a->OnProxyStopNotice(1)) << "no decay, not disconnected";
  EXPECT_FALSE(a->OnLocalPeerProxyingEnd(1));
  Ref<RouterLink> other_link = b->GetOutwardLink();
  EXPECT_FALSE(a->BypassPeer(*other_link, NodeName{1, 2}, 3)) << "not a's outward link";
  a->Close();
  b->Close();
}

TEST(RouterTest, DisconnectedRouterRefusesANewOutwardLink) {
  auto lone = Ref<Router>::Adopt(new Router);
  auto other = Ref<Router>::Adopt(new Router);
  ASSERT_TRUE(lone->OnRouteDisconnection(LinkType::kCentral));
  auto links = LocalRouterLink::CreatePair(LinkType::kCentral, lone, other,
                                           LocalRouterLink::InitialState::kUnstable);
  Ref<RouterLink> to_lone = links.second;
  other->InstallOutwardLink(std::move(links.second));
  lone->InstallOutwardLink(std::move(links.first));
  EXPECT_FALSE(lone->GetOutwardLink()) << "the edge stays empty";
  EXPECT_TRUE(other->IsPeerClosed()) << "disconnection went over the refused link";
  EXPECT_FALSE(to_lone->GetLocalPeerRouter()) << "the refused link was deactivated";
  other->Close();
}

TEST(RouterTest, InstalledLinksMarkStabilityOnlyWhenCentralAndNotDecaying) {
  struct Case {
    LinkType type;
    bool stable;
  } cases[] = {{LinkType::kCentral, true}, {LinkType::kPeripheralOutward, false}};
  for (const Case& c : cases) {
    auto x = Ref<Router>::Adopt(new Router);
    auto y = Ref<Router>::Adopt(new Router);
    auto links =
        LocalRouterLink::CreatePair(c.type, x, y, LocalRouterLink::InitialState::kUnstable);
    RouterLinkState* state = links.first->GetRouterLinkState();
    x->InstallOutwardLink(std::move(links.first));
    EXPECT_EQ((state->status.load() & RouterLinkState::kSideAStable) != 0, c.stable);
    x->OnRouteDisconnection(LinkType::kCentral);
    links.second->Deactivate();
  }
}

// Two pairs (a, b) and (c, d) merged at b and c: a and d talk directly once the bridge drops.
TEST(RouterTest, MergedRoutesJoinTheirFarEndsAndTheBridgeDropsOut) {
  const size_t before = Router::live_count_for_testing();
  {
    auto [a, b] = Router::MakePair();
    auto [c, d] = Router::MakePair();
    ASSERT_EQ(b->MergeWith(*c), kResultOk);
    b.reset();
    c.reset();
    EXPECT_EQ(Router::live_count_for_testing(), before + 2) << "both bridge routers are gone";
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(PutRouterText(*a, RouterLabel("a", i)), kResultOk);
      ASSERT_EQ(PutRouterText(*d, RouterLabel("d", i)), kResultOk);
    }
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(GetRouterText(*d), RouterLabel("a", i));
      EXPECT_EQ(GetRouterText(*a), RouterLabel("d", i));
    }
    EXPECT_FALSE(a->is_proxy_for_testing());
    a->Close();
    EXPECT_EQ(RouterStatusFlags(*d), 0x3u);
    d->Close();
  }
  EXPECT_EQ(Router::live_count_for_testing(), before);
}

// The largest parcel one ParcelTransfer carries: the message less its header, its parameter
// block and the data array's own header.
constexpr size_t kLargestParcel =
    kMaxMessageSize - kMessageHeaderSize - sizeof(ParcelTransferParams) - 8;

// A boxed value that serializes to `kSize` bytes of zeros.
template <size_t kSize>
Result SerializeAs(uint64_t, uint32_t, const void*, void* data, size_t* num_bytes, DriverHandle*,
                   size_t* num_handles) {
  const bool room = data != nullptr && *num_bytes >= kSize;
  *num_bytes = kSize;
  *num_handles = 0;
  if (!room)
    return kResultResourceExhausted;
  std::memset(data, 0, kSize);
  return kResultOk;
}

// A parcel that no node message could carry is refused when it is put (ResourceExhausted),
// on a route between nodes and on one inside a node alike (either end may move to another
// node while it waits); nothing is queued, the caller keeps its handles and the route stays
// up. The largest parcel that fits is carried whole.
TEST(RouterTest, APutThatNoMessageCouldCarryIsRefusedBeforeItIsQueued) {
  std::vector<uint8_t> data(kMaxMessageSize + 8);
  for (size_t i = 0; i < data.size(); i += 4096)
    data[i] = static_cast<uint8_t>(i >> 12);
  enum Attach { kNothing, kPortal, kLargeValue, kSmallValue };
  struct Case {
    const char* what;
    size_t size;
    Attach attach;
    Result expected;
  } cases[] = {
      {"one byte more than fits", kLargestParcel + 1, kNothing, kResultResourceExhausted},
      {"128 MiB less the message header", kMaxMessageSize - 96, kNothing, kResultResourceExhausted},
      {"128 MiB", kMaxMessageSize, kNothing, kResultResourceExhausted},
      {"the largest that fits, with a portal beside it", kLargestParcel, kPortal,
       kResultResourceExhausted},
      {"a boxed value too large for its own message", 1, kLargeValue, kResultResourceExhausted},
      {"a boxed value that fits", 1, kSmallValue, kResultOk},
      {"the largest that fits", kLargestParcel, kNothing, kResultOk},
  };
  Ref<Node> broker = testing::MakeNode(NodeType::kBroker);
  Ref<Node> client = testing::MakeNode(NodeType::kNonBroker);
  auto [at_broker, at_client] = testing::Connect(*broker, 0, 1, *client, Node::kToBroker, 1);
  ASSERT_EQ(at_client.result, kResultOk);
  auto [local_a, local_b] = Router::MakePair();
  struct Route {
    const char* what;
    Router* sender;
    Router* reader;
  } routes[] = {{"between nodes", at_client.portals[0].get(), at_broker.portals[0].get()},
                {"inside a node", local_a.get(), local_b.get()}};
  for (const Route& route : routes) {
    for (const Case& c : cases) {
      // One parcel at the limit is memory enough for a test: inside a node only refusals.
      if (c.size == kLargestParcel && c.expected == kResultOk && route.sender == local_a.get())
        continue;
      SCOPED_TRACE(std::string(route.what) + ": " + c.what);
      auto [p, q] = Router::MakePair();
      uint64_t handle = 0;
      if (c.attach == kPortal) {
        handle = RouterHandle(*p);
      } else if (c.attach == kLargeValue || c.attach == kSmallValue) {
        ApplicationObject value;
        value.serializer =
            c.attach == kLargeValue ? SerializeAs<kLargestParcel + 1> : SerializeAs<16>;
        handle = reinterpret_cast<uint64_t>(static_cast<APIObject*>(new Box(value)));
      }
      Result r = route.sender->Put(data.data(), c.size, handle ? &handle : nullptr, handle ? 1 : 0);
      ASSERT_EQ(r, c.expected);
      PortalStatus status{sizeof(status)};
      route.reader->QueryStatus(&status);
      if (r != kResultOk) {
        EXPECT_EQ(status.num_local_parcels, 0u) << "a refused parcel was queued";
        if (c.attach == kLargeValue) {
          // Still the caller's to close.
          auto* box = reinterpret_cast<APIObject*>(handle);
          EXPECT_EQ(box->Close(), kResultOk);
          box->Release();
        }
      } else {
        ASSERT_EQ(status.num_local_parcels, 1u);
        ASSERT_EQ(status.num_local_bytes, c.size);
        std::vector<uint8_t> out(c.size);
        size_t size = out.size();
        uint64_t received = 0;
        size_t num_received = 1;
        ASSERT_EQ(route.reader->Get(0, out.data(), &size, &received, &num_received, nullptr),
                  kResultOk);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << "carried whole";
        EXPECT_EQ(num_received, handle ? 1u : 0u);
        if (num_received)
          Ref<APIObject>::Adopt(reinterpret_cast<APIObject*>(received))->Close();
      }
      // The route is still up.
      ASSERT_EQ(PutRouterText(*route.sender, "after"), kResultOk);
      EXPECT_EQ(GetRouterText(*route.reader), "after");
      p->Close();
      q->Close();
    }
  }
  local_a->Close();
  local_b->Close();
  client->Close();
  broker->Close();
}

// A two-phase put reserves only what a message could carry: a larger reservation, however
// large and whether or not a partial one is allowed, is refused (ResourceExhausted) before any
// storage is taken, on a route between nodes and inside a node alike, and nothing of it is
// written back.
TEST(RouterTest, ATwoPhasePutReservesOnlyWhatAMessageCouldCarry) {
  Ref<Node> broker = testing::MakeNode(NodeType::kBroker);
  Ref<Node> client = testing::MakeNode(NodeType::kNonBroker);
  auto [at_broker, at_client] = testing::Connect(*broker, 0, 1, *client, Node::kToBroker, 1);
  ASSERT_EQ(at_client.result, kResultOk);
  auto [local_a, local_b] = Router::MakePair();
  struct Case {
    const char* what;
    size_t size;
    uint32_t flags;
  } cases[] = {
      {"one byte more than fits", kLargestParcel + 1, 0}, {"200 MiB", size_t{200} << 20, 0},
      {"200 MiB, partial allowed", size_t{200} << 20, 1}, {"64 GiB", size_t{64} << 30, 0},
      {"the largest size there is", SIZE_MAX, 1},
  };
  Router* senders[] = {at_client.portals[0].get(), local_a.get()};
  for (Router* sender : senders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(sender == local_a.get() ? "inside a node: " : "between nodes: ") +
                   c.what);
      void* data = nullptr;
      size_t size = c.size;
      uintptr_t ticket = 0;
      ASSERT_EQ(sender->BeginPut(c.flags, &data, &size, &ticket), kResultResourceExhausted);
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(ticket, 0u);
    }
    // The route still carries a reservation that fits.
    void* data = nullptr;
    size_t size = 4;
    uintptr_t ticket = 0;
    ASSERT_EQ(sender->BeginPut(0, &data, &size, &ticket), kResultOk);
    std::memcpy(data, "fits", 4);
    ASSERT_EQ(sender->EndPut(ticket, 4, nullptr, 0, 0), kResultOk);
  }
  EXPECT_EQ(GetRouterText(*at_broker.portals[0]), "fits");
  EXPECT_EQ(GetRouterText(*local_b), "fits");
  local_a->Close();
  local_b->Close();
  client->Close();
  broker->Close();
}

// The commit of a two-phase put is sized again with the objects that join it: the largest
// reservation with a portal attached is refused (ResourceExhausted) and leaves the ticket
// usable and the portal with the caller.
TEST(RouterTest, ATwoPhasePutCommitsOnlyWhatAMessageCouldCarry) {
  auto [a, b] = Router::MakePair();
  auto [p, q] = Router::MakePair();
  void* data = nullptr;
  size_t size = kLargestParcel;
  uintptr_t ticket = 0;
  ASSERT_EQ(a->BeginPut(0, &data, &size, &ticket), kResultOk);
  ASSERT_EQ(size, kLargestParcel);
  const uint64_t portal = RouterHandle(*p);
  EXPECT_EQ(a->EndPut(ticket, kLargestParcel, &portal, 1, 0), kResultResourceExhausted);
  EXPECT_EQ(RouterStatusFlags(*b), 0u);
  EXPECT_EQ(GetRouterText(*b), "<none>");
  std::memcpy(data, "fits", 4);
  ASSERT_EQ(a->EndPut(ticket, 4, nullptr, 0, 0), kResultOk);
  EXPECT_EQ(GetRouterText(*b), "fits");
  p->Close();
  q->Close();
  a->Close();
  b->Close();
}

// Bytes of parcel `index` of a test that queues parcels before a link is up: a pattern that
// differs at every offset, with the index at both ends.
std::vector<uint8_t> UnlinkedParcelBytes(size_t size, uint32_t index) {
  static const std::vector<uint8_t>* const pattern = [] {
    auto* bytes = new std::vector<uint8_t>(size_t{1} << 20);
    for (size_t i = 0; i < bytes->size(); ++i)
      (*bytes)[i] = static_cast<uint8_t>((i * 31) >> 2);
    return bytes;
  }();
  std::vector<uint8_t> bytes(pattern->begin(), pattern->begin() + std::min(size, pattern->size()));
  bytes.resize(size);
  if (size >= 8) {
    std::memcpy(bytes.data(), &index, 4);
    std::memcpy(bytes.data() + size - 4, &index, 4);
  }
  return bytes;
}

// A broker's portals whose link to the client is not up: the client has not connected yet.
struct UnlinkedPortal {
  Ref<Node> broker = testing::MakeNode(NodeType::kBroker);
  Ref<Node> client = testing::MakeNode(NodeType::kNonBroker);
  DriverHandle client_transport = 0;
  std::vector<Ref<Router>> portals;
  Ref<Router> portal;  // The first.

  explicit UnlinkedPortal(size_t num_portals = 1) {
    DriverHandle broker_transport = 0;
    testing::MakeTransports(&broker_transport, &client_transport);
    testing::End end = testing::ConnectEnd(*broker, broker_transport, 0, num_portals);
    EXPECT_EQ(end.result, kResultOk);
    if (end.result == kResultOk) {
      portals = end.portals;
      portal = portals[0];
    }
  }
  // Connects the client with as many portals; its portals.
  std::vector<Ref<Router>> ConnectClientPortals() {
    testing::End end =
        testing::ConnectEnd(*client, client_transport, Node::kToBroker, portals.size());
    EXPECT_EQ(end.result, kResultOk);
    return end.portals;
  }
  // Connects the client; its portal.
  Ref<Router> ConnectClient() {
    std::vector<Ref<Router>> client_portals = ConnectClientPortals();
    return client_portals.empty() ? Ref<Router>() : client_portals[0];
  }
  ~UnlinkedPortal() {
    for (Ref<Router>& p : portals)
      p->Close();
    client->Close();
    broker->Close();
  }
};

// Expects parcels `first` to `first + count - 1` of `size` bytes at `reader`, in order, whole.
// Past its link's holding bounds the reader's link pauses, and resumes on a thread of the
// driver's as they are read: a parcel may come a moment after the one before was read.
void ExpectUnlinkedParcels(Router& reader, uint32_t first, uint32_t count, size_t size) {
  std::vector<uint8_t> out(size);
  for (uint32_t i = first; i < first + count; ++i) {
    size_t got = out.size();
    Result result = kResultUnavailable;
    for (int wait = 0; wait < 30000 && result == kResultUnavailable; ++wait) {
      got = out.size();
      result = reader.Get(0, out.data(), &got, nullptr, nullptr, nullptr);
      if (result == kResultUnavailable)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(result, kResultOk) << i;
    ASSERT_EQ(got, size) << i;
    ASSERT_TRUE(out == UnlinkedParcelBytes(size, i)) << "parcel " << i << " is not whole";
  }
  size_t none = 0;
  EXPECT_EQ(reader.Get(0, nullptr, &none, nullptr, nullptr, nullptr), kResultUnavailable);
}

// Parcels put before the portal's link is up wait for it, as many as the queue's cap in parcels
// (more than the parcel queue keeps in its dense window, and than the reader's link holds before
// it pauses), and every one arrives whole and in order once the link is up. (Its cap in bytes,
// and past it, is the next test's.)
TEST(RouterTest, ParcelsPutBeforeTheLinkIsUpArriveOnceItIs) {
  constexpr size_t kSize = 16;
  UnlinkedPortal unlinked;
  ASSERT_TRUE(unlinked.portal);
  for (uint32_t i = 0; i < Router::kMaxUnlinkedParcels; ++i) {
    const std::vector<uint8_t> bytes = UnlinkedParcelBytes(kSize, i);
    ASSERT_EQ(unlinked.portal->Put(bytes.data(), bytes.size(), nullptr, 0), kResultOk) << i;
  }
  EXPECT_FALSE(unlinked.portal->IsPeerClosed());
  Ref<Router> reader = unlinked.ConnectClient();
  ASSERT_TRUE(reader);
  ExpectUnlinkedParcels(*reader, 0, Router::kMaxUnlinkedParcels, kSize);
  reader->Close();
}

// Past its cap the queue before the link refuses puts with ResourceExhausted (never a code that
// says the route is gone) and takes nothing: a put's objects stay the caller's, a two-phase put's
// ticket stays good. What it holds still goes once the link is up, and then puts go again, the
// refused two-phase put included.
TEST(RouterTest, ParcelsPutBeforeTheLinkIsUpAreRefusedPastTheCap) {
  struct Case {
    const char* what;
    size_t size;
    uint32_t fit;  // Parcels the cap takes.
    bool deliver;  // Whether the client takes them all (within its own bounds).
  } cases[] = {
      {"bytes", Router::kMaxUnlinkedBytes / 16, 16, true},
      {"parcels", 1, Router::kMaxUnlinkedParcels, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnlinkedPortal unlinked;
    ASSERT_TRUE(unlinked.portal);
    Router& portal = *unlinked.portal;
    uint32_t put = 0;
    for (; put < c.fit; ++put) {
      const std::vector<uint8_t> bytes = UnlinkedParcelBytes(c.size, put);
      ASSERT_EQ(portal.Put(bytes.data(), bytes.size(), nullptr, 0), kResultOk) << put;
    }
    std::vector<uint8_t> bytes = UnlinkedParcelBytes(c.size, put);
    EXPECT_EQ(portal.Put(bytes.data(), bytes.size(), nullptr, 0), kResultResourceExhausted);
    EXPECT_EQ(portal.Put("x", 1, nullptr, 0), kResultResourceExhausted) << "one byte more";
    // A refused put leaves its objects with the caller: the portal it would have moved works.
    auto [kept, kept_peer] = Router::MakePair();
    uint64_t handle = reinterpret_cast<uint64_t>(static_cast<APIObject*>(kept.get()));
    EXPECT_EQ(portal.Put("with a portal", 13, &handle, 1), kResultResourceExhausted);
    ASSERT_EQ(kept->Put("still mine", 10, nullptr, 0), kResultOk);
    char text[16] = {};
    size_t text_size = sizeof(text);
    ASSERT_EQ(kept_peer->Get(0, text, &text_size, nullptr, nullptr, nullptr), kResultOk);
    EXPECT_EQ(std::string(text, text_size), "still mine");
    kept->Close();
    kept_peer->Close();
    void* data = nullptr;
    size_t size = c.size;
    uintptr_t ticket = 0;
    ASSERT_EQ(portal.BeginPut(0, &data, &size, &ticket), kResultOk);
    std::memcpy(data, bytes.data(), c.size);
    EXPECT_EQ(portal.EndPut(ticket, c.size, nullptr, 0, 0), kResultResourceExhausted);
    EXPECT_FALSE(portal.IsPeerClosed());
    if (!c.deliver) {
      EXPECT_EQ(portal.EndPut(ticket, 0, nullptr, 0, 1), kResultOk) << "the ticket aborts";
      continue;
    }
    Ref<Router> reader = unlinked.ConnectClient();
    ASSERT_TRUE(reader);
    ExpectUnlinkedParcels(*reader, 0, put, c.size);
    ASSERT_EQ(portal.EndPut(ticket, c.size, nullptr, 0, 0), kResultOk) << "the ticket is good";
    ExpectUnlinkedParcels(*reader, put, 1, c.size);
    reader->Close();
  }
}

// The portals of one connection wait for the same link: what they queue before it is up is
// capped once for all of them, never once per portal. Filled in turns, they take the cap between
// them and refuse the next parcel on any of them, one emptied by nothing included; every parcel
// taken reaches its own peer portal once the link is up, and from then on puts go on each.
TEST(RouterTest, PortalsWaitingForOneLinkShareTheCap) {
  constexpr size_t kPortals = 4;
  constexpr size_t kSize = Router::kMaxUnlinkedBytes / 16;
  UnlinkedPortal unlinked(kPortals);
  ASSERT_EQ(unlinked.portals.size(), kPortals);
  // Portal 3 stays empty: an empty portal does not make room of its own.
  std::vector<uint32_t> taken(kPortals, 0);
  uint32_t index = 0;
  for (uint32_t turn = 0; turn < 16; ++turn) {
    for (size_t p = 0; p + 1 < kPortals; ++p) {
      const std::vector<uint8_t> bytes = UnlinkedParcelBytes(kSize, taken[p]);
      const Result result = unlinked.portals[p]->Put(bytes.data(), bytes.size(), nullptr, 0);
      if (index < 16) {
        ASSERT_EQ(result, kResultOk) << "portal " << p << " parcel " << taken[p];
        ++taken[p];
      } else {
        ASSERT_EQ(result, kResultResourceExhausted) << "portal " << p << " past the cap";
      }
      ++index;
    }
  }
  const std::vector<uint8_t> more = UnlinkedParcelBytes(kSize, 0);
  EXPECT_EQ(unlinked.portals[3]->Put(more.data(), more.size(), nullptr, 0),
            kResultResourceExhausted);
  EXPECT_EQ(unlinked.portals[3]->Put("x", 1, nullptr, 0), kResultResourceExhausted);

  std::vector<Ref<Router>> readers = unlinked.ConnectClientPortals();
  ASSERT_EQ(readers.size(), kPortals);
  for (size_t p = 0; p < kPortals; ++p) {
    SCOPED_TRACE(p);
    ExpectUnlinkedParcels(*readers[p], 0, taken[p], kSize);
  }
  for (size_t p = 0; p < kPortals; ++p) {
    const std::vector<uint8_t> bytes = UnlinkedParcelBytes(kSize, taken[p]);
    EXPECT_EQ(unlinked.portals[p]->Put(bytes.data(), bytes.size(), nullptr, 0), kResultOk) << p;
    ExpectUnlinkedParcels(*readers[p], taken[p], 1, kSize);
    readers[p]->Close();
  }
}

// An outward link that notes the sequence number of each parcel as it goes out, and keeps the
// first one it is given from going out until Release: a send still under way while another
// thread puts.
class HeldFirstSendLink : public RouterLink {
 public:
  // Waits until the first parcel is being held.
  void AwaitHolding() {
    absl::MutexLock lock(&mutex_);
    mutex_.Await(absl::Condition(&holding_));
  }
  void Release() {
    absl::MutexLock lock(&mutex_);
    released_ = true;
  }
  std::vector<SequenceNumber> sent() {
    absl::MutexLock lock(&mutex_);
    return sent_;
  }

  bool TransmitParcel(std::unique_ptr<Parcel> parcel) override {
    absl::MutexLock lock(&mutex_);
    if (!held_once_) {
      held_once_ = holding_ = true;
      mutex_.Await(absl::Condition(&released_));
    }
    sent_.push_back(parcel->sequence_number());
    return true;
  }
  LinkType GetLinkType() const override { return LinkType::kCentral; }
  RouterLinkState* GetRouterLinkState() const override { return nullptr; }
  void OnLinkStateReady(absl::AnyInvocable<void()> callback) override { callback(); }
  Ref<Router> GetLocalPeerRouter() override { return nullptr; }
  RemoteRouterLink* AsRemoteLink() override { return nullptr; }
  void ReserveParcelData(size_t num_bytes, bool allow_partial, Parcel& parcel) override {
    parcel.AllocateData(num_bytes, allow_partial, nullptr);
  }
  void TransmitRouteClosure(SequenceNumber) override {}
  void TransmitRouteDisconnected() override {}
  void SetSideStable() override {}
  bool TryBypassLock(const NodeName&) override { return false; }
  bool TryClosureLock() override { return false; }
  void Unlock() override {}
  bool WakeWaitingOtherSide() override { return false; }
  bool MayNodeRequestBypass(const NodeName&) override { return false; }
  void RequestPeerBypass(const NodeName&, SublinkId) override {}
  void EndProxying(SequenceNumber, SequenceNumber) override {}
  void AnnounceProxyStop(SequenceNumber) override {}
  void BypassPeerWithNewLink(SublinkId, FragmentRef<RouterLinkState>, SequenceNumber) override {}
  void EndProxyingToLocalPeer(SequenceNumber) override {}
  void Deactivate() override {}
  std::string Describe() const override { return "held first send"; }

 private:
  absl::Mutex mutex_;
  bool held_once_ ABSL_GUARDED_BY(mutex_) = false;
  bool holding_ ABSL_GUARDED_BY(mutex_) = false;
  bool released_ ABSL_GUARDED_BY(mutex_) = false;
  std::vector<SequenceNumber> sent_ ABSL_GUARDED_BY(mutex_);
};

// Puts made while another thread is still sending the portal's parcels go out behind those, in
// sequence order, whichever way that thread sends: the flush that hands the link what was put
// before it was up, or a put that goes straight to the link. A receiver holds what arrives after
// a gap until the gap is filled; were the later puts to overtake, a reader could hold its whole
// bound behind a gap that only a message still behind its paused reading fills.
TEST(RouterTest, PutsWhileAnotherThreadSendsGoOutBehindItsParcelsInOrder) {
  struct Case {
    const char* sender;
    uint32_t put_before_the_link;  // Sent by the flush of InstallOutwardLink.
    uint32_t put_by_the_sender;    // Sent by the other thread's puts, straight to the link.
    uint32_t put_meanwhile;
  } cases[] = {
      {"a flush", 3, 0, 4},
      {"a put", 0, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    auto router = Ref<Router>::Adopt(new Router);
    for (uint32_t i = 0; i < c.put_before_the_link; ++i)
      ASSERT_EQ(PutRouterText(*router, RouterLabel("before ", i)), kResultOk);
    auto link = Ref<HeldFirstSendLink>::Adopt(new HeldFirstSendLink);
    std::thread sender([&] {
      router->InstallOutwardLink(Ref<RouterLink>(link.get()));
      for (uint32_t i = 0; i < c.put_by_the_sender; ++i)
        EXPECT_EQ(PutRouterText(*router, RouterLabel("sender ", i)), kResultOk);
    });
    link->AwaitHolding();
    for (uint32_t i = 0; i < c.put_meanwhile; ++i)
      EXPECT_EQ(PutRouterText(*router, RouterLabel("meanwhile ", i)), kResultOk);
    link->Release();
    sender.join();
    const uint32_t total = c.put_before_the_link + c.put_by_the_sender + c.put_meanwhile;
    std::vector<SequenceNumber> in_order(total);
    for (uint32_t i = 0; i < total; ++i)
      in_order[i] = i;
    EXPECT_EQ(link->sent(), in_order);
    router->Close();
  }
}

TEST(RouterTest, MergeRefusesPartnersThatCannotBeSpliced) {
  auto [a, b] = Router::MakePair();
  auto [c, d] = Router::MakePair();
  EXPECT_EQ(a->MergeWith(*a), kResultInvalidArgument);
  EXPECT_EQ(a->MergeWith(*b), kResultInvalidArgument) << "its own pair peer";
  ASSERT_EQ(PutRouterText(*a, "used"), kResultOk);
  EXPECT_EQ(a->MergeWith(*c), kResultFailedPrecondition) << "a has sent";
  const void* data = nullptr;
  size_t size = 0;
  uintptr_t ticket = 0;
  ASSERT_EQ(b->BeginGet(0, &data, &size, nullptr, nullptr, &ticket), kResultOk);
  EXPECT_EQ(c->MergeWith(*b), kResultFailedPrecondition) << "b has a get open";
  ASSERT_EQ(b->EndGet(ticket, 0, nullptr), kResultOk);
  EXPECT_EQ(c->MergeWith(*b), kResultFailedPrecondition) << "b has received";
  for (Router* r : {a.get(), b.get(), c.get(), d.get()})
    r->Close();
}

}  // namespace
}  // namespace pexa
