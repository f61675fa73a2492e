// Portals moving between nodes of one process (loopback driver) while parcels flow: order and
// completeness of the parcels, closure after the moves, and that the proxies left behind
// drop out once route reduction has run.
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/node/loopback_driver.h"
#include "ipc/node/node.h"
#include "ipc/node/node_link.h"
#include "ipc/node/remote_router_link.h"
#include "ipc/node/router.h"
#include "ipc/node/schedule_probe.h"
#include "ipc/node/testing/loopback_nodes.h"

namespace pexa {
namespace {

using testing::Connect;
using testing::MakeNode;
using testing::SendPortal;

// One end of the route under test: where it lives and what it has sent and read.
struct MovingRouteEnd {
  Ref<Router> portal;
  size_t node = 0;
  uint32_t sent = 0;
  uint32_t received = 0;
};

// A broker and `n` non-brokers, each joined to the broker by one carrier route: carrier i has
// one end on the broker and one on non-broker i. Portals are moved by sending them as
// attachments over carriers.
class MovingPortalsTest : public ::testing::Test {
 protected:
  static constexpr size_t kBroker = 0;

  void SetUp() override {
    live_handles_before_ = LoopbackDriverLiveHandles();
    routers_before_ = Router::live_count_for_testing();
  }
  void TearDown() override {
    for (auto& carrier : carriers_) {
      carrier.on_broker->Close();
      carrier.on_client->Close();
    }
    carriers_.clear();
    for (Ref<Node>& node : nodes_)
      node->Close();
    nodes_.clear();
    EXPECT_EQ(Router::live_count_for_testing(), routers_before_) << "routers leaked";
    EXPECT_EQ(LoopbackDriverLiveHandles(), live_handles_before_) << "driver handles leaked";
  }

  // Node 0 is the broker, nodes 1..n non-brokers.
  // With `lanes` carriers per client: lane k of client i is carriers_[k * num_clients + i - 1],
  // so threads moving portals on different lanes never read each other's parcels.
  void MakeNodes(size_t num_clients, size_t lanes = 1) {
    num_clients_ = num_clients;
    nodes_.push_back(MakeNode(NodeType::kBroker));
    std::vector<std::vector<Carrier>> by_client(lanes);
    for (size_t i = 1; i <= num_clients; ++i) {
      nodes_.push_back(MakeNode(NodeType::kNonBroker));
      auto [b, c] = Connect(*nodes_[0], 0, lanes, *nodes_[i], Node::kToBroker, lanes);
      ASSERT_EQ(c.result, kResultOk);
      for (size_t k = 0; k < lanes; ++k)
        by_client[k].push_back({b.portals[k], c.portals[k]});
    }
    for (size_t k = 0; k < lanes; ++k)
      carriers_.insert(carriers_.end(), by_client[k].begin(), by_client[k].end());
  }

  // Whether `a`'s outward link leads straight to `b`: a local link to it, or a remote link
  // to b's node.
  bool LinkedDirectly(Router& a, size_t a_node, Router& b, size_t b_node) {
    Ref<RouterLink> link = a.GetOutwardLink();
    if (!link)
      return false;
    if (a_node == b_node)
      return link->GetLocalPeerRouter().get() == &b;
    RemoteRouterLink* remote = link->AsRemoteLink();
    return remote && remote->node_link()->remote_node_name() == NameOf(b_node);
  }
  NodeName NameOf(size_t node) { return nodes_[node]->GetAssignedName(); }

  // Routers in this process besides the carriers'.
  size_t RoutersBesidesCarriers() const {
    return Router::live_count_for_testing() - routers_before_ - 2 * carriers_.size();
  }

  // Sends `portal` over one carrier to the other end's node; the moved portal.
  Ref<Router> Hop(Ref<Router> portal, size_t from, size_t to, size_t lane = 0) {
    Carrier& c = carriers_[lane * num_clients_ + (from == kBroker ? to : from) - 1];
    Router& in = from == kBroker ? *c.on_broker : *c.on_client;
    Router& out = from == kBroker ? *c.on_client : *c.on_broker;
    return SendPortal(std::move(portal), in, out);
  }

  // Moves `portal` from node `from` to node `to`, through the broker when both are clients.
  Ref<Router> Move(Ref<Router> portal, size_t from, size_t to, size_t lane = 0) {
    if (from != kBroker && to != kBroker)
      return Hop(Hop(std::move(portal), from, kBroker, lane), kBroker, to, lane);
    return Hop(std::move(portal), from, to, lane);
  }

  // Moves `end` to a node other than its own, drawn from `random`, over carrier lane `lane`.
  void MoveToRandomNode(MovingRouteEnd& end, std::mt19937& random, size_t lane = 0) {
    size_t to = random() % nodes_.size();
    if (to == end.node)
      to = (to + 1) % nodes_.size();
    end.portal = Move(std::move(end.portal), end.node, to, lane);
    end.node = to;
  }

  // The scenarios that move portals on several threads at once, each drawn from `seed`; each
  // checks that every parcel arrived once and in order, that closure came after them, and
  // that no proxy is left.
  // One end puts 400 parcels on a thread of its own, then closes, while the other wanders
  // and reads (nodes: MakeNodes(3)).
  void PutFromAnotherThreadWhileMoving(uint32_t seed);
  // Both ends of a new route wander on two threads, each over its own carrier lane, putting
  // and reading; then the route is direct (MakeNodes(3, 2)).
  void MoveBothEndsAtOnce(uint32_t seed);
  // Two routes, each end on a thread and lane of its own, with puts, reads, moves and one
  // closing end per route (MakeNodes(3, 4)).
  void MoveTwoRoutesOnFourThreads(uint32_t seed);

  // Runs `scenario` once per seed in [1, num_seeds] under a schedule perturbation drawn from
  // the same seed, up to the first seed that fails.
  template <typename Scenario>
  void RunUnderPerturbedSchedules(uint32_t num_seeds, Scenario scenario) {
    for (uint32_t seed = 1; seed <= num_seeds; ++seed) {
      SCOPED_TRACE(::testing::Message() << "perturbation seed " << seed);
      ScopedSchedulePerturbation perturb(seed);
      scenario(seed);
      if (HasFailure())
        return;
    }
  }

  struct Carrier {
    Ref<Router> on_broker, on_client;
  };
  std::vector<Ref<Node>> nodes_;
  std::vector<Carrier> carriers_;
  size_t num_clients_ = 0;
  size_t live_handles_before_ = 0;
  size_t routers_before_ = 0;
};

void SendNumberedParcels(MovingRouteEnd& end, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> data(16 + (end.sent % 7) * 300);
    std::memcpy(data.data(), &end.sent, 4);
    ASSERT_EQ(end.portal->Put(data.data(), data.size(), nullptr, 0), kResultOk);
    ++end.sent;
  }
}

// Reads whatever `end` has ready and checks it continues the sequence without gaps.
void ReadNumberedParcels(MovingRouteEnd& end) {
  for (;;) {
    std::vector<uint8_t> data(4096);
    size_t size = data.size();
    Result r = end.portal->Get(0, data.data(), &size, nullptr, nullptr, nullptr);
    if (r == kResultUnavailable || r == kResultNotFound)
      return;
    ASSERT_EQ(r, kResultOk);
    uint32_t number;
    std::memcpy(&number, data.data(), 4);
    ASSERT_EQ(number, end.received) << "out of order, lost or duplicated";
    ASSERT_EQ(size, 16 + (number % 7) * 300u);
    ++end.received;
  }
}

void MovingPortalsTest::PutFromAnotherThreadWhileMoving(uint32_t seed) {
  std::mt19937 random(seed);
  MovingRouteEnd sender, receiver;
  {
    auto [a, b] = Router::MakePair();
    sender.portal = std::move(a);
    receiver.portal = std::move(b);
  }
  constexpr uint32_t kParcels = 400;
  std::thread putter([&sender] {
    SendNumberedParcels(sender, kParcels);
    sender.portal->Close();  // closure races with the moves too
  });
  for (int step = 0; step < 12; ++step) {
    MoveToRandomNode(receiver, random);
    if (!receiver.portal)
      break;
    ReadNumberedParcels(receiver);
  }
  putter.join();
  ASSERT_TRUE(receiver.portal);
  ReadNumberedParcels(receiver);
  EXPECT_EQ(receiver.received, kParcels);
  EXPECT_TRUE(receiver.portal->IsRouteDead()) << "closure lost";
  sender.portal.reset();
  EXPECT_EQ(RoutersBesidesCarriers(), 1u) << "a proxy remains";
  receiver.portal->Close();
}

void MovingPortalsTest::MoveBothEndsAtOnce(uint32_t seed) {
  MovingRouteEnd ends[2];
  {
    auto [a, b] = Router::MakePair();
    ends[0].portal = std::move(a);
    ends[1].portal = std::move(b);
  }
  auto wander = [this, seed](MovingRouteEnd& end, size_t lane) {
    std::mt19937 random(seed * 2 + lane);
    for (int step = 0; step < 15; ++step) {
      SendNumberedParcels(end, 1 + random() % 5);
      MoveToRandomNode(end, random, lane);
      if (!end.portal)
        return;
      ReadNumberedParcels(end);
    }
  };
  std::thread other([&] { wander(ends[1], 1); });
  wander(ends[0], 0);
  other.join();
  ASSERT_TRUE(ends[0].portal && ends[1].portal);
  ReadNumberedParcels(ends[0]);
  ReadNumberedParcels(ends[1]);
  EXPECT_EQ(ends[0].received, ends[1].sent);
  EXPECT_EQ(ends[1].received, ends[0].sent);
  EXPECT_EQ(RoutersBesidesCarriers(), 2u) << "a proxy remains";
  EXPECT_TRUE(LinkedDirectly(*ends[0].portal, ends[0].node, *ends[1].portal, ends[1].node));
  ends[0].portal->Close();
  ends[1].portal->Close();
}

void MovingPortalsTest::MoveTwoRoutesOnFourThreads(uint32_t seed) {
  constexpr size_t kEnds = 4;  // ends 2k and 2k + 1 form route k
  constexpr int kSteps = 24;
  MovingRouteEnd ends[kEnds];
  for (size_t k = 0; k < kEnds; k += 2) {
    auto [a, b] = Router::MakePair();
    ends[k].portal = std::move(a);
    ends[k + 1].portal = std::move(b);
  }
  std::mt19937 plan(seed);
  // The closing end of each route and the step at which it closes.
  size_t closer[kEnds / 2];
  int close_step[kEnds / 2];
  for (size_t k = 0; k < kEnds / 2; ++k) {
    closer[k] = 2 * k + plan() % 2;
    close_step[k] = static_cast<int>(plan() % kSteps);
  }
  auto wander = [&](size_t index) {
    MovingRouteEnd& end = ends[index];
    const size_t route = index / 2;
    std::mt19937 random(seed * 16 + static_cast<uint32_t>(index));
    for (int step = 0; step < kSteps; ++step) {
      if (closer[route] == index && step == close_step[route]) {
        end.portal->Close();
        return;
      }
      switch (random() % 3) {
        case 0: {
          const uint32_t count = 1 + random() % 4;
          for (uint32_t i = 0; i < count; ++i) {
            std::vector<uint8_t> data(16 + (end.sent % 7) * 300);
            std::memcpy(data.data(), &end.sent, 4);
            const Result r = end.portal->Put(data.data(), data.size(), nullptr, 0);
            if (r == kResultNotFound)
              break;  // the other end has closed
            ASSERT_EQ(r, kResultOk);
            ++end.sent;
          }
          break;
        }
        case 1:
          ReadNumberedParcels(end);
          break;
        case 2:
          MoveToRandomNode(end, random, index);
          ASSERT_TRUE(end.portal);
          break;
      }
      ReadNumberedParcels(end);
    }
    if (closer[route] == index)
      end.portal->Close();
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < kEnds; ++i)
    threads.emplace_back(wander, i);
  wander(0);
  for (std::thread& t : threads)
    t.join();
  if (HasFatalFailure())
    return;
  for (size_t k = 0; k < kEnds / 2; ++k) {
    SCOPED_TRACE(k);
    MovingRouteEnd& open = ends[closer[k] ^ 1];
    ReadNumberedParcels(open);
    EXPECT_EQ(open.received, ends[closer[k]].sent);
    EXPECT_TRUE(open.portal->IsRouteDead()) << "closure lost";
    open.portal->Close();
  }
  for (MovingRouteEnd& end : ends)
    end.portal.reset();
  EXPECT_EQ(RoutersBesidesCarriers(), 0u) << "a proxy remains";
}

TEST_F(MovingPortalsTest, OneHopKeepsParcelsInOrderAndLeavesNoProxy) {
  MakeNodes(1);
  MovingRouteEnd p, q;
  auto [a, b] = Router::MakePair();
  p.portal = std::move(a);
  q.portal = std::move(b);
  SendNumberedParcels(p, 5);
  SendNumberedParcels(q, 3);
  q.portal = Move(std::move(q.portal), kBroker, 1);
  q.node = 1;
  SendNumberedParcels(p, 5);
  SendNumberedParcels(q, 5);
  ReadNumberedParcels(p);
  ReadNumberedParcels(q);
  EXPECT_EQ(q.received, 10u);
  EXPECT_EQ(p.received, 8u);
  EXPECT_EQ(RoutersBesidesCarriers(), 2u) << "the proxy on the broker is gone";
  EXPECT_FALSE(p.portal->is_proxy_for_testing());
  EXPECT_FALSE(q.portal->is_proxy_for_testing());
  p.portal->Close();
  q.portal->Close();
}

TEST_F(MovingPortalsTest, UnreadParcelsMoveWithThePortal) {
  MakeNodes(2);
  MovingRouteEnd p, q;
  auto [a, b] = Router::MakePair();
  p.portal = std::move(a);
  q.portal = std::move(b);
  SendNumberedParcels(p, 4);  // q has not read them when it leaves
  q.portal = Move(std::move(q.portal), kBroker, 1);
  SendNumberedParcels(p, 2);
  q.portal = Move(std::move(q.portal), 1, 2);
  SendNumberedParcels(p, 2);
  ReadNumberedParcels(q);
  EXPECT_EQ(q.received, 8u);
  EXPECT_EQ(RoutersBesidesCarriers(), 2u);
  p.portal->Close();
  q.portal->Close();
}

TEST_F(MovingPortalsTest, PeerClosedBeforeTheMoveIsSeenClosedAfterItsParcels) {
  MakeNodes(1);
  MovingRouteEnd p, q;
  auto [a, b] = Router::MakePair();
  p.portal = std::move(a);
  q.portal = std::move(b);
  SendNumberedParcels(p, 6);
  p.portal->Close();
  q.portal = Move(std::move(q.portal), kBroker, 1);
  EXPECT_TRUE(q.portal->IsPeerClosed());
  EXPECT_FALSE(q.portal->IsRouteDead());
  ReadNumberedParcels(q);
  EXPECT_EQ(q.received, 6u);
  EXPECT_TRUE(q.portal->IsRouteDead());
  q.portal->Close();
  p.portal.reset();
  EXPECT_EQ(RoutersBesidesCarriers(), 1u);
}

TEST_F(MovingPortalsTest, ClosureAfterBothEndsMovedArrivesAfterEveryParcel) {
  MakeNodes(3);
  MovingRouteEnd p, q;
  auto [a, b] = Router::MakePair();
  p.portal = std::move(a);
  q.portal = std::move(b);
  SendNumberedParcels(p, 3);
  p.portal = Move(std::move(p.portal), kBroker, 1);
  q.portal = Move(std::move(q.portal), kBroker, 2);
  SendNumberedParcels(p, 3);
  p.portal = Move(std::move(p.portal), 1, 3);
  SendNumberedParcels(p, 3);
  p.portal->Close();
  EXPECT_EQ(q.portal->Put("x", 1, nullptr, 0), kResultNotFound);
  for (uint32_t i = 0; i < 9; ++i) {
    EXPECT_FALSE(q.portal->IsRouteDead()) << i;
    std::vector<uint8_t> data(4096);
    size_t size = data.size();
    ASSERT_EQ(q.portal->Get(0, data.data(), &size, nullptr, nullptr, nullptr), kResultOk) << i;
    uint32_t number;
    std::memcpy(&number, data.data(), 4);
    EXPECT_EQ(number, i);
  }
  EXPECT_TRUE(q.portal->IsRouteDead());
  p.portal.reset();
  q.portal->Close();
  q.portal.reset();
  EXPECT_EQ(RoutersBesidesCarriers(), 0u);
}

// Both ends wander among four nodes in a seeded order while parcels flow both ways; reads
// happen at random times. At the end every parcel has arrived once, in order, and the route
// is direct again.
TEST_F(MovingPortalsTest, RandomMovesKeepOrderAndShrinkTheRoute) {
  MakeNodes(3);
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    MovingRouteEnd ends[2];
    auto [a, b] = Router::MakePair();
    ends[0].portal = std::move(a);
    ends[1].portal = std::move(b);
    ends[0].node = ends[1].node = kBroker;
    for (int step = 0; step < 40; ++step) {
      MovingRouteEnd& end = ends[random() % 2];
      switch (random() % 4) {
        case 0:
        case 1:
          SendNumberedParcels(end, 1 + random() % 4);
          break;
        case 2:
          ReadNumberedParcels(end);
          break;
        case 3:
          MoveToRandomNode(end, random);
          ASSERT_TRUE(end.portal);
          break;
      }
      if (HasFatalFailure())
        return;
    }
    ReadNumberedParcels(ends[0]);
    EXPECT_EQ(ends[0].received, ends[1].sent);
    EXPECT_EQ(RoutersBesidesCarriers(), 2u) << "a proxy remains";
    EXPECT_FALSE(ends[0].portal->is_proxy_for_testing());
    EXPECT_FALSE(ends[1].portal->is_proxy_for_testing());
    EXPECT_TRUE(LinkedDirectly(*ends[0].portal, ends[0].node, *ends[1].portal, ends[1].node));
    EXPECT_TRUE(LinkedDirectly(*ends[1].portal, ends[1].node, *ends[0].portal, ends[0].node));
    // Closing one end after its last put: the other sees every parcel before the end.
    ends[0].portal->Close();
    EXPECT_TRUE(ends[1].portal->IsPeerClosed());
    ReadNumberedParcels(ends[1]);
    EXPECT_EQ(ends[1].received, ends[0].sent);
    EXPECT_TRUE(ends[1].portal->IsRouteDead());
    ends[1].portal->Close();
  }
}

// Two routes, each with one end on the broker, are merged there; their far ends live on the
// nodes given (the broker or a client). The far ends then talk in order, the bridge routers
// drop out, and closure crosses the splice.
TEST_F(MovingPortalsTest, MergedRoutesAcrossNodesShrinkToADirectLink) {
  MakeNodes(2);
  struct Case {
    size_t first_far_node, second_far_node;
  } cases[] = {{1, 2}, {kBroker, 2}, {1, kBroker}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first_far_node << "/" << c.second_far_node);
    MovingRouteEnd p, q;
    Ref<Router> first_near, second_near;
    {
      auto [a, b] = Router::MakePair();
      auto [d, e] = Router::MakePair();
      p.portal = std::move(a);
      first_near = std::move(b);
      second_near = std::move(d);
      q.portal = std::move(e);
    }
    if (c.first_far_node != kBroker)
      p.portal = Move(std::move(p.portal), kBroker, c.first_far_node);
    if (c.second_far_node != kBroker)
      q.portal = Move(std::move(q.portal), kBroker, c.second_far_node);
    ASSERT_EQ(first_near->MergeWith(*second_near), kResultOk);
    first_near.reset();
    second_near.reset();
    SendNumberedParcels(p, 6);
    SendNumberedParcels(q, 4);
    ReadNumberedParcels(p);
    ReadNumberedParcels(q);
    EXPECT_EQ(q.received, 6u);
    EXPECT_EQ(p.received, 4u);
    EXPECT_EQ(RoutersBesidesCarriers(), 2u) << "a bridge router remains";
    p.portal->Close();
    EXPECT_TRUE(q.portal->IsRouteDead());
    q.portal->Close();
  }
}

// A second thread keeps putting into one end, then closes it, while the other end wanders
// among the nodes and reads: every parcel still arrives once and in order before the closure,
// and no proxy is left.
TEST_F(MovingPortalsTest, ParcelsPutFromAnotherThreadSurviveMoves) {
  MakeNodes(3);
  for (uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    PutFromAnotherThreadWhileMoving(seed);
    if (HasFailure())
      return;
  }
}

// Both ends move at the same time, each on its own thread and its own carriers, while each
// also puts and reads: nothing is lost, duplicated or reordered, and the route ends direct.
TEST_F(MovingPortalsTest, BothEndsMovingAtOnceOnTwoThreads) {
  MakeNodes(3, 2);
  for (uint32_t seed : {21u, 22u, 23u}) {
    SCOPED_TRACE(seed);
    MoveBothEndsAtOnce(seed);
    if (HasFailure())
      return;
  }
}

// Two routes, each end wandering on a thread of its own and carrier lane of its own, with
// seeded puts, reads and moves; one end of each route closes at a seeded step while the other
// keeps moving. Once the threads are done, the open end has every parcel the closed end put,
// once and in order, then the closure; and no router is left on any node.
TEST_F(MovingPortalsTest, SeededMovesPutsAndClosesOnFourThreads) {
  MakeNodes(3, 4);
  for (uint32_t seed : {31u, 32u, 33u, 34u, 35u}) {
    SCOPED_TRACE(seed);
    MoveTwoRoutesOnFourThreads(seed);
    if (HasFailure())
      return;
  }
}

// The same scenarios with the routers' schedule perturbed at their decision points (lock
// releases, link sends, handler entries), a perturbation per seed, which also draws the
// scenario's moves: orderings that a loaded machine shows once in thousands of runs come up
// within a hundred seeds or so.
TEST_F(MovingPortalsTest, BothEndsMovingAtOnceUnderPerturbedSchedules) {
  MakeNodes(3, 2);
  RunUnderPerturbedSchedules(120, [this](uint32_t seed) { MoveBothEndsAtOnce(seed); });
}

TEST_F(MovingPortalsTest, ParcelsPutFromAnotherThreadUnderPerturbedSchedules) {
  MakeNodes(3);
  RunUnderPerturbedSchedules(20, [this](uint32_t seed) { PutFromAnotherThreadWhileMoving(seed); });
}

TEST_F(MovingPortalsTest, TwoRoutesOnFourThreadsUnderPerturbedSchedules) {
  MakeNodes(3, 4);
  RunUnderPerturbedSchedules(40, [this](uint32_t seed) { MoveTwoRoutesOnFourThreads(seed); });
}

// A portal's own parcels that are still queued behind a flush when the portal moves to
// another node, handing its local peer a direct link to where it went: here the flush is the
// portal's own, running the peer's trap handler that puts and moves (on a loaded machine it is
// another thread's, which delivered a parcel to the portal). The queued parcels are promised
// to the old link to the peer (the moved portal numbers its parcels after them), so that link
// decays rather than going at once: they still arrive, in order, and no proxy is left.
TEST_F(MovingPortalsTest, ParcelsQueuedBehindAFlushWhenThePortalMovesStillArrive) {
  MakeNodes(1);
  struct Scene {
    MovingRouteEnd p, q;
    std::function<void()> put_and_move;  // runs once, from q's trap
  } scene;
  {
    auto [a, b] = Router::MakePair();
    scene.p.portal = std::move(a);
    scene.q.portal = std::move(b);
  }
  bool moved = false;
  scene.put_and_move = [&] {
    if (std::exchange(moved, true))
      return;
    SendNumberedParcels(scene.p, 3);  // queued: p's send is under way
    scene.p.portal = Move(std::move(scene.p.portal), kBroker, 1);
    scene.p.node = 1;
  };
  // Runs while p sends its first parcel to q, p's send not yet done.
  TrapHandler on_first_parcel = [](const TrapEvent* event) {
    reinterpret_cast<Scene*>(event->context)->put_and_move();
  };
  TrapConditions on_parcel{sizeof(TrapConditions), kTrapAboveMinLocalParcels, 0, 0, 0};
  ASSERT_EQ(scene.q.portal->AddTrap(on_parcel, on_first_parcel, reinterpret_cast<uint64_t>(&scene),
                                    nullptr, nullptr),
            kResultOk);
  // p's parcel 0, counted before its put, whose send runs the handler.
  std::vector<uint8_t> first(16, 0);
  scene.p.sent = 1;
  ASSERT_EQ(scene.p.portal->Put(first.data(), first.size(), nullptr, 0), kResultOk);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(scene.p.portal);
  SendNumberedParcels(scene.p, 2);
  ReadNumberedParcels(scene.q);
  EXPECT_EQ(scene.q.received, 6u) << "parcels queued at the move were lost";
  EXPECT_EQ(RoutersBesidesCarriers(), 2u) << "the router left behind remains";
  EXPECT_TRUE(LinkedDirectly(*scene.q.portal, kBroker, *scene.p.portal, 1));
  scene.p.portal->Close();
  scene.q.portal->Close();
}

// A parcel put while the route was local whose application value cannot cross to the node
// the portal moved to: the route breaks visibly (the parcels before it still arrive, then the
// end) rather than stalling every later parcel without a word.
TEST_F(MovingPortalsTest, ValueThatCannotFollowTheMovedPortalBreaksTheRoute) {
  MakeNodes(1);
  MovingRouteEnd p, q;
  {
    auto [a, b] = Router::MakePair();
    p.portal = std::move(a);
    q.portal = std::move(b);
  }
  SendNumberedParcels(p, 2);
  ApplicationObject value;
  value.value = 7;  // no serializer: it can live on this node only
  uint64_t box = reinterpret_cast<uint64_t>(static_cast<APIObject*>(new Box(value)));
  ASSERT_EQ(p.portal->Put("local only", 10, &box, 1), kResultOk) << "the route is local yet";
  q.portal = Move(std::move(q.portal), kBroker, 1);
  ReadNumberedParcels(q);
  EXPECT_EQ(q.received, 2u);
  EXPECT_TRUE(q.portal->IsRouteDead());
  EXPECT_EQ(p.portal->Put("x", 1, nullptr, 0), kResultNotFound) << "p sees the break too";
  p.portal->Close();
  q.portal->Close();
}

std::vector<uint32_t>* g_moving_trap_events = nullptr;

void RecordMovingTrapEvent(const TrapEvent* event) {
  g_moving_trap_events->push_back(event->flags);
}

// A portal's traps report removal when it leaves its node; traps installed where it arrived
// fire on the parcels and the closure that reach it there.
TEST_F(MovingPortalsTest, TrapsFollowThePortalsNewHome) {
  MakeNodes(1);
  std::vector<uint32_t> events;
  g_moving_trap_events = &events;
  MovingRouteEnd p, q;
  {
    auto [a, b] = Router::MakePair();
    p.portal = std::move(a);
    q.portal = std::move(b);
  }
  TrapConditions on_parcel{sizeof(TrapConditions), kTrapAboveMinLocalParcels, 0, 0, 0};
  ASSERT_EQ(q.portal->AddTrap(on_parcel, RecordMovingTrapEvent, 0, nullptr, nullptr), kResultOk);
  q.portal = Move(std::move(q.portal), kBroker, 1);
  ASSERT_EQ(events, std::vector<uint32_t>{kTrapRemoved});

  events.clear();
  ASSERT_EQ(q.portal->AddTrap(on_parcel, RecordMovingTrapEvent, 0, nullptr, nullptr), kResultOk);
  TrapConditions on_dead{sizeof(TrapConditions), kTrapDead, 0, 0, 0};
  ASSERT_EQ(q.portal->AddTrap(on_dead, RecordMovingTrapEvent, 0, nullptr, nullptr), kResultOk);
  SendNumberedParcels(p, 1);
  ASSERT_EQ(events, std::vector<uint32_t>{kTrapAboveMinLocalParcels});
  p.portal->Close();
  EXPECT_EQ(events.size(), 1u) << "not dead while a parcel waits";
  ReadNumberedParcels(q);
  EXPECT_EQ(events, (std::vector<uint32_t>{kTrapAboveMinLocalParcels, kTrapDead}));
  q.portal->Close();
  g_moving_trap_events = nullptr;
}

}  // namespace
}  // namespace pexa
