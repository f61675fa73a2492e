// Traps on real portals through the PexaAPI table: portal pairs of one node and a pair across
// two nodes joined by the loopback driver.
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

#include "ipc/node/api.h"
#include "ipc/node/loopback_driver.h"
#include "ipc/node/testing/loopback_nodes.h"

namespace pexa {
namespace {

// One event as a handler saw it.
struct SeenTrapEvent {
  uint64_t event_size;
  uint32_t flags;
  PortalStatus status;
};

// The context of a trap: what its handler saw, and what it does on each event.
struct TrapWatch {
  std::vector<SeenTrapEvent> seen;
  std::function<void(const TrapEvent&)> on_event;
};

// The one handler that every test trap installs. The context is the TrapWatch address made by
// ContextOf. The status is copied by value, so later assertions do not read through the event's
// pointer. on_event then lets a test act from inside the handler, nested in whatever call raised
// the event.
void RecordTrapEvent(const TrapEvent* event) {
  auto* watch = reinterpret_cast<TrapWatch*>(event->context);
  watch->seen.push_back({event->size, event->flags, *event->status});
  if (watch->on_event)
    watch->on_event(*event);
}

uintptr_t ContextOf(TrapWatch& watch) {
  return reinterpret_cast<uintptr_t>(&watch);
}

// Fills size with sizeof(TrapConditions) and zeroes the padding field; the minimums default to
// zero, so a count condition fires on the first parcel.
TrapConditions Conditions(uint32_t flags, uint64_t min_parcels = 0, uint64_t min_bytes = 0) {
  return TrapConditions{sizeof(TrapConditions), flags, 0, min_parcels, min_bytes};
}

class PortalTrapTest : public ::testing::Test {
 protected:
  // The driver's live-handle count is taken first, so TearDown can compare against it. All other
  // setup goes through the PexaAPI table: one node, then one connected pair of portals a_ and b_
  // on it.
  void SetUp() override {
    live_before_ = LoopbackDriverLiveHandles();
    api_.size = sizeof(api_);
    ASSERT_EQ(PexaGetAPI(&api_), kResultOk);
    ASSERT_EQ(api_.CreateNode(&LoopbackDriver(), 0, nullptr, &node_), kResultOk);
    ASSERT_EQ(api_.OpenPortals(node_, 0, nullptr, &a_, &b_), kResultOk);
  }
  // Watches are disarmed first because closing the portals raises removal events for traps still
  // installed, and those must not reach lambdas that captured the test body's locals. A handle
  // that a test already closed is zero and is skipped.
  void TearDown() override {
    DisarmWatches();
    if (a_) {
      EXPECT_EQ(api_.Close(a_, 0, nullptr), kResultOk);
    }
    if (b_) {
      EXPECT_EQ(api_.Close(b_, 0, nullptr), kResultOk);
    }
    EXPECT_EQ(api_.Close(node_, 0, nullptr), kResultOk);
    EXPECT_EQ(LoopbackDriverLiveHandles(), live_before_) << "driver handles leaked";
  }

  // A watch that lives as long as the test, so traps still installed at the end (removed
  // when the portals close) have somewhere to report.
  TrapWatch& NewWatch() { return watches_.emplace_back(); }
  // Handlers of the test body must not run once its locals are gone.
  void DisarmWatches() {
    // The seen records stay, so assertions made after teardown starts still hold.
    for (TrapWatch& watch : watches_)
      watch.on_event = nullptr;
  }

  // Passes flags 0 and no options. satisfied and status are only written back when the trap is
  // refused, as the refusal tests check.
  Result Trap(uint64_t portal, const TrapConditions& conditions, TrapWatch& watch,
              uint32_t* satisfied = nullptr, PortalStatus* status = nullptr) {
    return api_.Trap(portal, &conditions, RecordTrapEvent, ContextOf(watch), 0, nullptr, satisfied,
                     status);
  }
  // Four bytes per parcel, so byte counts are four times parcel counts.
  void PutParcel(uint64_t portal) {
    // The four bytes include the string's terminating zero, so each parcel adds four to the byte
    // count.
    ASSERT_EQ(api_.Put(portal, "abc", 4, nullptr, 0, 0, nullptr), kResultOk);
  }
  void GetParcel(uint64_t portal) {
    char data[4];
    size_t size = sizeof(data);
    // The buffer holds exactly one test parcel, and no parcel handle is asked for.
    ASSERT_EQ(api_.Get(portal, 0, nullptr, data, &size, nullptr, nullptr, nullptr), kResultOk);
  }
  void ClosePortal(uint64_t& portal) {
    ASSERT_EQ(api_.Close(portal, 0, nullptr), kResultOk);
    // Zeroing the handle keeps TearDown and the tests' own `if (a_)` checks from closing it twice.
    portal = 0;
  }

  PexaAPI api_{};
  uint64_t node_ = 0, a_ = 0, b_ = 0;
  size_t live_before_ = 0;
  // A deque, so references returned by NewWatch stay valid as more watches are added.
  std::deque<TrapWatch> watches_;
};

// State changes a test applies to the watched portal `b_` (peer `a_`).
enum class PortalChange { kPeerPuts, kGet, kPeerCloses };

// One scenario for a trap on b_: what is queued before installation, what changes after it, and
// the single event expected.
struct TrapFiringCase {
  const char* name;
  TrapConditions conditions;
  int parcels_before;                 // put by the peer before the trap is installed
  std::vector<PortalChange> changes;  // applied after installation, in order
  uint32_t expected_flags;            // of the one event after the last change; 0: no event
  // Compared only in its flags, parcel count and byte count; the size is always expected to be 32.
  PortalStatus expected_status;       // the event's snapshot
};

class PortalTrapFiringTest : public PortalTrapTest,
                             public ::testing::WithParamInterface<TrapFiringCase> {};

// The trap is installed after the pre-puts. Before each change the test checks that nothing has
// fired yet, so the event can only come from the last change.
TEST_P(PortalTrapFiringTest, FiresOnceWhenItsConditionsAreMet) {
  const TrapFiringCase& c = GetParam();
  for (int i = 0; i < c.parcels_before; ++i)
    PutParcel(a_);
  TrapWatch& watch = NewWatch();
  ASSERT_EQ(Trap(b_, c.conditions, watch), kResultOk);
  for (size_t i = 0; i < c.changes.size(); ++i) {
    EXPECT_TRUE(watch.seen.empty()) << "fired before change " << i;
    switch (c.changes[i]) {
      case PortalChange::kPeerPuts:
        PutParcel(a_);
        break;
      case PortalChange::kGet:
        GetParcel(b_);
        break;
      case PortalChange::kPeerCloses:
        ClosePortal(a_);
        break;
    }
  }
  if (c.expected_flags == 0) {
    // Reached only for cases that expect no event.
    EXPECT_TRUE(watch.seen.empty()) << std::hex << watch.seen[0].flags;
    return;
  }
  ASSERT_EQ(watch.seen.size(), 1u);
  const SeenTrapEvent& seen = watch.seen[0];
  // Both the event and its status snapshot report a size of 32 bytes.
  EXPECT_EQ(seen.event_size, 32u);
  EXPECT_EQ(seen.flags, c.expected_flags) << std::hex << seen.flags;
  EXPECT_EQ(seen.status.size, 32u);
  EXPECT_EQ(seen.status.flags, c.expected_status.flags);
  EXPECT_EQ(seen.status.num_local_parcels, c.expected_status.num_local_parcels);
  EXPECT_EQ(seen.status.num_local_bytes, c.expected_status.num_local_bytes);

  // A fired trap is gone: further changes raise nothing more.
  if (a_) {
    // Another parcel and the peer's closure would meet most of the cases' conditions again; the
    // count must stay at one.
    PutParcel(a_);
    ClosePortal(a_);
  }
  EXPECT_EQ(watch.seen.size(), 1u);
}

// Events raised while an API call is running on that thread carry this bit;
// EventOutsideAnApiCallLacksTheFlag shows the event without it.
constexpr uint32_t kInApi = kTrapWithinApiCall;
using enum PortalChange;

// Minimums are strict: with a minimum of 2 parcels, 2 queued plus one put makes 3, which fires,
// but 1 plus one makes 2, which does not. Bytes work the same way, 8 against 7 fires and 8 against
// 8 does not. A new-parcel trap ignores gets and the peer's closure. A closed route with one
// parcel left is dead only once that parcel is taken, and the snapshot then shows zero parcels.
// The last case expects no event from its flag set through a put, a get and the closure.
INSTANTIATE_TEST_SUITE_P(
    Conditions, PortalTrapFiringTest,
    ::testing::Values(
        TrapFiringCase{"FirstParcel",
                       Conditions(kTrapAboveMinLocalParcels, 0),
                       0,
                       {kPeerPuts},
                       kInApi | kTrapAboveMinLocalParcels,
                       {32, 0, 0, 1, 4}},
        TrapFiringCase{"ParcelsAboveMinimum",
                       Conditions(kTrapAboveMinLocalParcels, 2),
                       2,
                       {kPeerPuts},
                       kInApi | kTrapAboveMinLocalParcels,
                       {32, 0, 0, 3, 12}},
        TrapFiringCase{"ParcelsAtMinimumDoNotFire",
                       Conditions(kTrapAboveMinLocalParcels, 2),
                       1,
                       {kPeerPuts},
                       0,
                       {}},
        TrapFiringCase{"BytesAboveMinimum",
                       Conditions(kTrapAboveMinLocalBytes, 0, 7),
                       1,
                       {kPeerPuts},
                       kInApi | kTrapAboveMinLocalBytes,
                       {32, 0, 0, 2, 8}},
        TrapFiringCase{"BytesAtMinimumDoNotFire",
                       Conditions(kTrapAboveMinLocalBytes, 0, 8),
                       1,
                       {kPeerPuts},
                       0,
                       {}},
        TrapFiringCase{"NewParcelArrives",
                       Conditions(kTrapNewLocalParcel),
                       1,
                       {kPeerPuts},
                       kInApi | kTrapNewLocalParcel,
                       {32, 0, 0, 2, 8}},
        TrapFiringCase{
            "NewParcelNotMetByARetrieval", Conditions(kTrapNewLocalParcel), 2, {kGet}, 0, {}},
        TrapFiringCase{
            "NewParcelNotMetByClosure", Conditions(kTrapNewLocalParcel), 0, {kPeerCloses}, 0, {}},
        TrapFiringCase{"NewParcelWithParcelCount",
                       Conditions(kTrapNewLocalParcel | kTrapAboveMinLocalParcels, 0),
                       0,
                       {kPeerPuts},
                       kInApi | kTrapNewLocalParcel | kTrapAboveMinLocalParcels,
                       {32, 0, 0, 1, 4}},
        TrapFiringCase{"PeerCloses",
                       Conditions(kTrapPeerClosed),
                       1,
                       {kPeerCloses},
                       kInApi | kTrapPeerClosed,
                       {32, kPortalStatusPeerClosed, 0, 1, 4}},
        TrapFiringCase{"DeadOnceTheLastParcelIsTaken",
                       Conditions(kTrapDead),
                       1,
                       {kPeerCloses, kGet},
                       kInApi | kTrapDead,
                       {32, kPortalStatusPeerClosed | kPortalStatusDead, 0, 0, 0}},
        TrapFiringCase{"DeadAtClosureOfAnEmptyRoute",
                       Conditions(kTrapDead | kTrapPeerClosed),
                       0,
                       {kPeerCloses},
                       kInApi | kTrapDead | kTrapPeerClosed,
                       {32, kPortalStatusPeerClosed | kPortalStatusDead, 0, 0, 0}},
        TrapFiringCase{"UnknownBitsAreNeverMet",
                       Conditions(0x40 | 0x100 | 0x200 | 0x1),
                       0,
                       {kPeerPuts, kGet, kPeerCloses},
                       0,
                       {}}),
    [](const ::testing::TestParamInfo<TrapFiringCase>& info) { return info.param.name; });

// One installation where the conditions may already hold: the expected result, the satisfied bits
// written back and the status flags of the snapshot.
struct TrapRefusalCase {
  const char* name;
  TrapConditions conditions;
  int parcels_before;
  bool peer_closed;
  Result expected_result;
  uint32_t expected_satisfied;
  uint32_t expected_status_flags;
};

class PortalTrapRefusalTest : public PortalTrapTest,
                              public ::testing::WithParamInterface<TrapRefusalCase> {};

// satisfied starts at a sentinel. The status claims 64 bytes inside a buffer that really has that
// much room. A refusal must rewrite the size to 32 and fill the counts, while an installation must
// leave both untouched.
TEST_P(PortalTrapRefusalTest, ConditionsAlreadyMetAreReportedInsteadOfInstalled) {
  const TrapRefusalCase& c = GetParam();
  for (int i = 0; i < c.parcels_before; ++i)
    PutParcel(a_);
  if (c.peer_closed)
    ClosePortal(a_);
  TrapWatch& watch = NewWatch();
  uint32_t satisfied = 0xdead;
  struct {
    PortalStatus status;
    uint8_t extra[32];
  } big{};
  big.status.size = 64;
  ASSERT_EQ(Trap(b_, c.conditions, watch, &satisfied, &big.status), c.expected_result);
  if (c.expected_result == kResultOk) {
    EXPECT_EQ(satisfied, 0xdeadu) << "an installed trap writes nothing back";
    EXPECT_EQ(big.status.size, 64u);
  } else {
    EXPECT_EQ(satisfied, c.expected_satisfied) << std::hex << satisfied;
    EXPECT_EQ(big.status.size, 32u);
    EXPECT_EQ(big.status.flags, c.expected_status_flags);
    EXPECT_EQ(big.status.num_local_parcels, static_cast<uint64_t>(c.parcels_before));
    EXPECT_EQ(big.status.num_local_bytes, 4u * c.parcels_before);
  }
  // A refused trap is not installed: no later change reaches its handler. An installed one
  // is removed when the portal closes.
  if (a_) {
    PutParcel(a_);
    ClosePortal(a_);
  }
  ClosePortal(b_);
  if (c.expected_result == kResultOk) {
    ASSERT_FALSE(watch.seen.empty());
  } else {
    EXPECT_TRUE(watch.seen.empty());
  }
}

// NewParcelIsNeverMetAtInstallation installs despite three queued parcels, because only a later
// arrival counts. In PeerAlreadyClosed one parcel is still queued, so dead is unmet and only
// peer-closed comes back. In EveryMetBitIsReported, 2 parcels exceed 1 and 8 bytes exceed 4, and
// with the peer closed those three bits are reported. The new-parcel bit is left out.
INSTANTIATE_TEST_SUITE_P(
    Conditions, PortalTrapRefusalTest,
    ::testing::Values(
        TrapRefusalCase{"ParcelReady", Conditions(kTrapAboveMinLocalParcels, 0), 1, false,
                        kResultFailedPrecondition, kTrapAboveMinLocalParcels, 0},
        TrapRefusalCase{"NoParcelReady", Conditions(kTrapAboveMinLocalParcels, 0), 0, false,
                        kResultOk, 0, 0},
        TrapRefusalCase{"BytesReady", Conditions(kTrapAboveMinLocalBytes, 0, 7), 2, false,
                        kResultFailedPrecondition, kTrapAboveMinLocalBytes, 0},
        TrapRefusalCase{"NewParcelIsNeverMetAtInstallation", Conditions(kTrapNewLocalParcel), 3,
                        false, kResultOk, 0, 0},
        TrapRefusalCase{"PeerAlreadyClosed", Conditions(kTrapPeerClosed | kTrapDead), 1, true,
                        kResultFailedPrecondition, kTrapPeerClosed, kPortalStatusPeerClosed},
        TrapRefusalCase{"AlreadyDead", Conditions(kTrapDead), 0, true, kResultFailedPrecondition,
                        kTrapDead, kPortalStatusPeerClosed | kPortalStatusDead},
        TrapRefusalCase{"EveryMetBitIsReported",
                        Conditions(kTrapPeerClosed | kTrapAboveMinLocalParcels |
                                       kTrapAboveMinLocalBytes | kTrapNewLocalParcel,
                                   1, 4),
                        2, true, kResultFailedPrecondition,
                        kTrapPeerClosed | kTrapAboveMinLocalParcels | kTrapAboveMinLocalBytes,
                        kPortalStatusPeerClosed}),
    [](const ::testing::TestParamInfo<TrapRefusalCase>& info) { return info.param.name; });

// With null satisfied and status pointers the call still answers with the refusal rather than
// installing.
TEST_F(PortalTrapTest, RefusalWithoutOutputsStillRefuses) {
  PutParcel(a_);
  TrapWatch& watch = NewWatch();
  EXPECT_EQ(Trap(b_, Conditions(kTrapAboveMinLocalParcels), watch), kResultFailedPrecondition);
}

// Events are delivered before Put on a_ returns, so all three have run when the loop ends. The
// third handler does not re-arm, so the fourth parcel stays queued.
TEST_F(PortalTrapTest, HandlerCanCallBackIntoThePortalItWatches) {
  // Each handler takes the parcel and re-arms the trap from inside the handler: with the
  // router's lock still held either call would never return.
  TrapWatch& watch = NewWatch();
  std::vector<std::string> got;
  watch.on_event = [&](const TrapEvent&) {
    char data[8] = {};
    size_t size = sizeof(data);
    ASSERT_EQ(api_.Get(b_, 0, nullptr, data, &size, nullptr, nullptr, nullptr), kResultOk);
    got.emplace_back(data, size);
    // Stops re-arming after the third parcel.
    if (got.size() < 3) {
      ASSERT_EQ(Trap(b_, Conditions(kTrapAboveMinLocalParcels), watch), kResultOk);
    }
  };
  ASSERT_EQ(Trap(b_, Conditions(kTrapAboveMinLocalParcels), watch), kResultOk);
  for (const char* text : {"one", "two", "six", "ten"})
    ASSERT_EQ(api_.Put(a_, text, 4, nullptr, 0, 0, nullptr), kResultOk);
  ASSERT_EQ(watch.seen.size(), 3u);
  EXPECT_EQ(got, (std::vector<std::string>{{"one", 4}, {"two", 4}, {"six", 4}}));
  PortalStatus status{sizeof(PortalStatus)};
  ASSERT_EQ(api_.QueryPortalStatus(b_, 0, nullptr, &status), kResultOk);
  EXPECT_EQ(status.num_local_parcels, 1u) << "the fourth parcel found no trap";
}

// PutParcel(a_) fires b_'s trap. Its handler's put of three bytes fires a_'s new-parcel trap
// inside that nested call, and its close of b_ then fires a_'s peer-closed trap, all before the
// outer put returns.
TEST_F(PortalTrapTest, HandlerCanPutBackAndCloseThePortal) {
  // A reply from inside the handler crosses to the other portal, whose own trap fires from
  // that nested call; then the handler closes its portal.
  TrapWatch& at_b = NewWatch();
  TrapWatch& at_a = NewWatch();
  at_b.on_event = [&](const TrapEvent&) {
    ASSERT_EQ(api_.Put(b_, "re", 3, nullptr, 0, 0, nullptr), kResultOk);
    ClosePortal(b_);
  };
  ASSERT_EQ(Trap(b_, Conditions(kTrapNewLocalParcel), at_b), kResultOk);
  ASSERT_EQ(Trap(a_, Conditions(kTrapNewLocalParcel), at_a), kResultOk);
  TrapWatch& a_closed = NewWatch();
  ASSERT_EQ(Trap(a_, Conditions(kTrapPeerClosed), a_closed), kResultOk);
  PutParcel(a_);
  ASSERT_EQ(at_b.seen.size(), 1u);
  ASSERT_EQ(at_a.seen.size(), 1u);
  EXPECT_EQ(at_a.seen[0].flags, kInApi | kTrapNewLocalParcel);
  EXPECT_EQ(at_a.seen[0].status.num_local_bytes, 3u);
  ASSERT_EQ(a_closed.seen.size(), 1u);
  EXPECT_EQ(a_closed.seen[0].flags, kInApi | kTrapPeerClosed);
  EXPECT_EQ(b_, 0u);
}

// The first put fires only the new-parcel trap (1 parcel is not above 5). The second fires nothing
// (2 is not above 5). Closing b_ then removes the other two in installation order. Each removal
// event carries a zeroed status even though two parcels are queued.
TEST_F(PortalTrapTest, ClosingAPortalRemovesItsTrapsWithAnEventEach) {
  TrapWatch& first = NewWatch();
  TrapWatch& second = NewWatch();
  TrapWatch& third = NewWatch();
  ASSERT_EQ(Trap(b_, Conditions(kTrapAboveMinLocalParcels, 5), first), kResultOk);
  ASSERT_EQ(Trap(b_, Conditions(kTrapPeerClosed), second), kResultOk);
  ASSERT_EQ(Trap(b_, Conditions(kTrapNewLocalParcel), third), kResultOk);
  std::vector<TrapWatch*> order;
  for (TrapWatch* watch : {&first, &second, &third})
    watch->on_event = [&order, watch](const TrapEvent&) { order.push_back(watch); };
  PutParcel(a_);
  ASSERT_EQ(third.seen.size(), 1u) << "fired by the parcel";
  PutParcel(a_);
  ClosePortal(b_);
  EXPECT_EQ(order, (std::vector<TrapWatch*>{&third, &first, &second}));
  for (TrapWatch* watch : {&first, &second}) {
    ASSERT_EQ(watch->seen.size(), 1u);
    EXPECT_EQ(watch->seen[0].flags, kInApi | kTrapRemoved);
    EXPECT_EQ(watch->seen[0].status.size, 32u);
    EXPECT_EQ(watch->seen[0].status.flags, 0u);
    EXPECT_EQ(watch->seen[0].status.num_local_parcels, 0u);
    EXPECT_EQ(watch->seen[0].status.num_local_bytes, 0u);
  }
  // The other end's closure reaches no removed trap.
  ClosePortal(a_);
  EXPECT_EQ(first.seen.size() + second.seen.size() + third.seen.size(), 3u);
}

// Even traps have minimum 0 and fire on the first parcel. Odd ones have minimum 1 and fire when
// the second makes 2. Each handler queries the portal's status during dispatch, so it must not
// deadlock against the put that raised it.
TEST_F(PortalTrapTest, OneChangeFiresEveryMetTrapInInstallationOrder) {
  // More traps than a batch keeps inline; the unmet ones stay, in their order.
  constexpr int kTraps = 10;
  std::vector<TrapWatch*> watches;
  std::vector<int> order;
  for (int i = 0; i < kTraps; ++i)
    watches.push_back(&NewWatch());
  for (int i = 0; i < kTraps; ++i) {
    // Odd traps wait for more than one parcel.
    ASSERT_EQ(Trap(b_, Conditions(kTrapAboveMinLocalParcels, i % 2), *watches[i]), kResultOk);
    watches[i]->on_event = [&, i](const TrapEvent&) {
      order.push_back(i);
      PortalStatus status{sizeof(PortalStatus)};
      ASSERT_EQ(api_.QueryPortalStatus(b_, 0, nullptr, &status), kResultOk);
    };
  }
  PutParcel(a_);
  EXPECT_EQ(order, (std::vector<int>{0, 2, 4, 6, 8}));
  PutParcel(a_);
  EXPECT_EQ(order, (std::vector<int>{0, 2, 4, 6, 8, 1, 3, 5, 7, 9}));
  for (const TrapWatch* watch : watches) {
    ASSERT_EQ(watch->seen.size(), 1u);
    EXPECT_EQ(watch->seen[0].flags, kInApi | kTrapAboveMinLocalParcels);
  }
  EXPECT_EQ(watches[9]->seen[0].status.num_local_parcels, 2u);
}

// A handle is the address of its APIObject, so it can be cast back to the router and called
// directly, outside the API table.
TEST_F(PortalTrapTest, EventOutsideAnApiCallLacksTheFlag) {
  // The peer's put through the router itself, not through the table.
  TrapWatch& watch = NewWatch();
  ASSERT_EQ(Trap(b_, Conditions(kTrapNewLocalParcel), watch), kResultOk);
  auto* a = static_cast<Router*>(reinterpret_cast<APIObject*>(a_));
  ASSERT_EQ(a->Put("x", 1, nullptr, 0), kResultOk);
  ASSERT_EQ(watch.seen.size(), 1u);
  EXPECT_EQ(watch.seen[0].flags, kTrapNewLocalParcel);
}

// Two parcels and then closure leave b_ one get short of dead. The first begin uses flag 2 and its
// end takes one parcel. One still remains, so the route is not dead.
TEST_F(PortalTrapTest, TwoPhaseGetsUpdateTheTraps) {
  // An overlapped begin takes the parcel off the queue at once; an exclusive one on end.
  PutParcel(a_);
  PutParcel(a_);
  ClosePortal(a_);
  TrapWatch& dead = NewWatch();
  ASSERT_EQ(Trap(b_, Conditions(kTrapDead), dead), kResultOk);
  uintptr_t overlapped = 0, exclusive = 0;
  ASSERT_EQ(api_.BeginGet(b_, 2, nullptr, nullptr, nullptr, nullptr, nullptr, &overlapped),
            kResultOk);
  EXPECT_TRUE(dead.seen.empty());
  ASSERT_EQ(api_.EndGet(b_, overlapped, 0, nullptr, nullptr), kResultOk);
  ASSERT_EQ(api_.BeginGet(b_, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &exclusive),
            kResultOk);
  // The end flag of 1, which the test treats as an abort, leaves the last parcel queued.
  ASSERT_EQ(api_.EndGet(b_, exclusive, 1, nullptr, nullptr), kResultOk) << "aborted";
  EXPECT_TRUE(dead.seen.empty()) << "the parcel is back at the front";
  ASSERT_EQ(api_.BeginGet(b_, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &exclusive),
            kResultOk);
  // Only this completed exclusive get empties the closed route, and so it fires the dead trap.
  ASSERT_EQ(api_.EndGet(b_, exclusive, 0, nullptr, nullptr), kResultOk);
  ASSERT_EQ(dead.seen.size(), 1u);
  EXPECT_EQ(dead.seen[0].flags, kInApi | kTrapDead);
}

// A consumer on its own thread that waits for parcels only through traps, against a
// producer on another: every trap installed finds either a parcel already there (refused)
// or a later arrival that fires it, so no parcel is left waiting for a wakeup that never
// comes.
struct ArrivalSignal {
  // pending counts events not yet waited for, and events counts every event ever raised; both are
  // written from whatever thread delivers the event.
  absl::Mutex mutex;
  int pending ABSL_GUARDED_BY(mutex) = 0;
  int events ABSL_GUARDED_BY(mutex) = 0;
};

// Runs on the thread that raised the event, usually the producer inside its Put, and only records
// the arrival under the mutex.
void SignalArrival(const TrapEvent* event) {
  auto* signal = reinterpret_cast<ArrivalSignal*>(event->context);
  absl::MutexLock lock(&signal->mutex);
  ++signal->pending;
  ++signal->events;
}

TEST_F(PortalTrapTest, ConsumerWaitingOnTrapsMissesNoParcelFromAnotherThread) {
  constexpr int kParcels = 300;
  ArrivalSignal signal;
  int received = 0, installed = 0;
  bool lost_wakeup = false;
  std::thread consumer([&] {
    const TrapConditions any = Conditions(kTrapAboveMinLocalParcels, 0);
    // The consumer always tries a Get before waiting, because one event can stand for several
    // parcels that arrived together.
    while (received < kParcels) {
      char data[4];
      size_t size = sizeof(data);
      if (api_.Get(b_, 0, nullptr, data, &size, nullptr, nullptr, nullptr) == kResultOk) {
        ++received;
        continue;
      }
      Result result = api_.Trap(b_, &any, SignalArrival, reinterpret_cast<uintptr_t>(&signal), 0,
                                nullptr, nullptr, nullptr);
      if (result == kResultFailedPrecondition)
        continue;  // a parcel came between the get and the trap
      ASSERT_EQ(result, kResultOk);
      ++installed;
      absl::MutexLock lock(&signal.mutex);
      // Not a speed bound: only a lost wakeup leaves the consumer here this long.
      auto arrived = [&]()
                         ABSL_EXCLUSIVE_LOCKS_REQUIRED(signal.mutex) { return signal.pending > 0; };
      // The wait returns once an event is pending, whichever thread raised it.
      if (!signal.mutex.AwaitWithTimeout(absl::Condition(&arrived), absl::Seconds(30))) {
        lost_wakeup = true;
        return;
      }
      // One event was consumed; the loop goes back to Get, which drains what arrived.
      --signal.pending;
    }
  });
  std::thread producer([&] {
    for (int i = 0; i < kParcels; ++i)
      PutParcel(a_);
  });
  producer.join();
  consumer.join();
  EXPECT_FALSE(lost_wakeup);
  EXPECT_EQ(received, kParcels);
  absl::MutexLock lock(&signal.mutex);
  // Every trap that was installed was waited on, and so exactly one event should have come for
  // each.
  EXPECT_EQ(signal.events, installed) << "each installed trap fired exactly once";
}

// Arguments of the trap entry drawn at random from valid and invalid values: the entry
// answers InvalidArgument exactly when one is bad, writes nothing then, and never reads the
// options or more than 32 bytes of the conditions.
TEST_F(PortalTrapTest, TrapEntryValidatesEveryArgumentCombination) {
  // The parcel queued at b_ is what the status checks on refusal expect: 1 parcel, 4 bytes.
  PutParcel(a_);  // one parcel ready at b_: some valid conditions are met already
  PutParcel(b_);
  uint64_t parcel = 0;
  char data[4];
  size_t size = sizeof(data);
  // Taking a_'s parcel with a parcel handle yields a parcel object, a non-portal handle for the
  // trap entry to reject.
  ASSERT_EQ(api_.Get(a_, 0, nullptr, data, &size, nullptr, nullptr, &parcel), kResultOk);
  BoxContents contents{sizeof(BoxContents), 1, 7, nullptr, nullptr};
  uint64_t box = 0;
  ASSERT_EQ(api_.Box(node_, &contents, 0, nullptr, &box), kResultOk);
  // b_ appears three times so that most rounds reach the valid path; 0, the node, the parcel and
  // the box must all be refused.
  const uint64_t handles[] = {0, node_, parcel, box, b_, b_, b_};

  TrapWatch& watch = NewWatch();
  // A fixed seed makes every round reproducible from its number in the trace.
  std::mt19937 random(20261214);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  int installed = 0;
  for (int round = 0; round < 3000; ++round) {
    const uint64_t portal = handles[pick(std::size(handles))];
    const bool with_handler = pick(8) != 0;
    struct {
      TrapConditions conditions;
      uint8_t beyond[16];
    } conditions_buffer;
    // In a third of the rounds the size is any value from 0 to 63, otherwise 32 to 48. Flags and
    // padding are random, and the validity rule below ignores them, so any values must be
    // accepted.
    conditions_buffer.conditions.size = pick(3) == 0 ? pick(64) : 32 + pick(17);
    conditions_buffer.conditions.flags = static_cast<uint32_t>(random());
    conditions_buffer.conditions.padding = static_cast<uint32_t>(random());
    conditions_buffer.conditions.min_local_parcels = pick(3);
    conditions_buffer.conditions.min_local_bytes = pick(10);
    std::memset(conditions_buffer.beyond, 0xa5, sizeof(conditions_buffer.beyond));
    const bool with_conditions = pick(8) != 0;
    const bool with_status = pick(2) != 0;
    const bool with_satisfied = pick(2) != 0;
    struct {
      PortalStatus status;
      uint8_t beyond[32];
    } status_buffer{};
    // Status sizes run from 0 to 63, or 32 to 64, within a buffer that really holds 64 bytes; the
    // size is kept to check that an installation leaves it alone.
    status_buffer.status.size = pick(3) == 0 ? pick(64) : 32 + pick(33);
    const uint64_t status_size = status_buffer.status.size;
    status_buffer.status.flags = 0xeeee;
    uint32_t satisfied = 0xdead;
    const auto* options = reinterpret_cast<const void*>(uintptr_t{0x10});  // never read

    // For example, a 20-byte conditions size is invalid. So is a 16-byte status when a status
    // pointer is passed, but the same size with no status pointer is valid. The flags argument
    // drawn below plays no part.
    const bool valid = portal == b_ && with_handler && with_conditions &&
                       conditions_buffer.conditions.size >= 32 &&
                       (!with_status || status_size >= 32);
    Result result = api_.Trap(portal, with_conditions ? &conditions_buffer.conditions : nullptr,
                              with_handler ? RecordTrapEvent : nullptr, ContextOf(watch), random(),
                              options, with_satisfied ? &satisfied : nullptr,
                              with_status ? &status_buffer.status : nullptr);
    SCOPED_TRACE(::testing::Message() << "round " << round);
    if (!valid) {
      ASSERT_EQ(result, kResultInvalidArgument);
    } else {
      ASSERT_TRUE(result == kResultOk || result == kResultFailedPrecondition) << result;
    }
    // A refusal writes back a non-empty subset of the asked-for bits and the snapshot of the one
    // queued parcel.
    if (result == kResultFailedPrecondition) {
      if (with_satisfied) {
        EXPECT_NE(satisfied, 0u);
        EXPECT_EQ(satisfied & ~conditions_buffer.conditions.flags, 0u) << "only asked-for bits";
      }
      if (with_status) {
        EXPECT_EQ(status_buffer.status.size, 32u);
        EXPECT_EQ(status_buffer.status.num_local_parcels, 1u);
        EXPECT_EQ(status_buffer.status.num_local_bytes, 4u);
      }
      continue;
    }
    // An installation and an invalid call alike leave the sentinels and the caller's status size
    // untouched.
    installed += result == kResultOk;
    EXPECT_EQ(satisfied, 0xdeadu);
    EXPECT_EQ(status_buffer.status.size, status_size);
    EXPECT_EQ(status_buffer.status.flags, 0xeeeeu);
  }
  EXPECT_GT(installed, 0);
  EXPECT_TRUE(watch.seen.empty()) << "nothing changed at the portal";
  // Closing b_ removes every installed trap, each with one event.
  ClosePortal(b_);
  EXPECT_EQ(static_cast<int>(watch.seen.size()), installed) << "one removal per trap";
  EXPECT_EQ(api_.Close(parcel, 0, nullptr), kResultOk);
  EXPECT_EQ(api_.Close(box, 0, nullptr), kResultOk);
}

// Portals of two nodes joined by the loopback driver: parcels and closure arrive over the link.
class PortalTrapAcrossNodesTest : public PortalTrapTest {
 protected:
  // The base SetUp runs first. Then a broker node and a client node are joined by a pair of
  // loopback transports. Each ConnectNode returns a portal at its end, and the two portals form
  // one route across the link.
  void SetUp() override {
    PortalTrapTest::SetUp();
    ASSERT_EQ(api_.CreateNode(&LoopbackDriver(), 1, nullptr, &broker_), kResultOk);
    ASSERT_EQ(api_.CreateNode(&LoopbackDriver(), 0, nullptr, &client_), kResultOk);
    DriverHandle ta = 0, tb = 0;
    testing::MakeTransports(&ta, &tb);
    ASSERT_EQ(api_.ConnectNode(broker_, ta, 1, 0, nullptr, &at_broker_), kResultOk);
    ASSERT_EQ(api_.ConnectNode(client_, tb, 1, Node::kToBroker, nullptr, &at_client_), kResultOk);
  }
  // Portals are closed before their nodes and the client node before the broker. The base TearDown
  // then closes the first node's portals and compares the driver's live handles.
  void TearDown() override {
    DisarmWatches();
    if (at_broker_) {
      EXPECT_EQ(api_.Close(at_broker_, 0, nullptr), kResultOk);
    }
    if (at_client_) {
      EXPECT_EQ(api_.Close(at_client_, 0, nullptr), kResultOk);
    }
    if (client_) {
      EXPECT_EQ(api_.Close(client_, 0, nullptr), kResultOk);
    }
    EXPECT_EQ(api_.Close(broker_, 0, nullptr), kResultOk);
    PortalTrapTest::TearDown();
  }

  uint64_t broker_ = 0, client_ = 0, at_broker_ = 0, at_client_ = 0;
};

// Delivery over the loopback link completes within the put, so events are visible as soon as it
// returns. The second four-byte parcel makes 8 bytes, above the minimum of 4. The handler takes
// one parcel and sends a three-byte reply back to the client. The closure event still shows the
// one parcel left at the broker.
TEST_F(PortalTrapAcrossNodesTest, ParcelsAndClosureFromTheOtherNodeFireTraps) {
  TrapWatch& parcels = NewWatch();
  TrapWatch& closed = NewWatch();
  ASSERT_EQ(Trap(at_broker_, Conditions(kTrapAboveMinLocalBytes, 0, 4), parcels), kResultOk);
  ASSERT_EQ(Trap(at_broker_, Conditions(kTrapPeerClosed), closed), kResultOk);
  // The handler reads through the portal and answers over the link.
  std::vector<std::string> replies;
  parcels.on_event = [&](const TrapEvent&) {
    GetParcel(at_broker_);
    ASSERT_EQ(api_.Put(at_broker_, "ok", 3, nullptr, 0, 0, nullptr), kResultOk);
  };
  PutParcel(at_client_);
  EXPECT_TRUE(parcels.seen.empty()) << "four bytes are not above four";
  PutParcel(at_client_);
  ASSERT_EQ(parcels.seen.size(), 1u);
  EXPECT_EQ(parcels.seen[0].flags, kInApi | kTrapAboveMinLocalBytes);
  EXPECT_EQ(parcels.seen[0].status.num_local_parcels, 2u);
  EXPECT_EQ(parcels.seen[0].status.num_local_bytes, 8u);
  PortalStatus status{sizeof(PortalStatus)};
  ASSERT_EQ(api_.QueryPortalStatus(at_client_, 0, nullptr, &status), kResultOk);
  EXPECT_EQ(status.num_local_parcels, 1u) << "the reply crossed back";

  EXPECT_TRUE(closed.seen.empty());
  ClosePortal(at_client_);
  ASSERT_EQ(closed.seen.size(), 1u);
  EXPECT_EQ(closed.seen[0].flags, kInApi | kTrapPeerClosed);
  EXPECT_EQ(closed.seen[0].status.flags, kPortalStatusPeerClosed);
  EXPECT_EQ(closed.seen[0].status.num_local_parcels, 1u);
}

TEST_F(PortalTrapAcrossNodesTest, LosingTheOtherNodeKillsTheRoute) {
  TrapWatch& dead = NewWatch();
  ASSERT_EQ(Trap(at_broker_, Conditions(kTrapDead), dead), kResultOk);
  ClosePortal(at_client_);
  // No parcel was queued, so closing the peer alone makes the broker's portal dead.
  ASSERT_EQ(dead.seen.size(), 1u) << "closure of an empty route";
  EXPECT_EQ(dead.seen[0].status.flags, kPortalStatusPeerClosed | kPortalStatusDead);

  // A second route whose far node goes away without closing its portal.
  ASSERT_EQ(api_.Close(at_broker_, 0, nullptr), kResultOk);
  at_broker_ = 0;
  uint64_t other_client = 0, at_other = 0, at_broker2 = 0;
  ASSERT_EQ(api_.CreateNode(&LoopbackDriver(), 0, nullptr, &other_client), kResultOk);
  DriverHandle ta = 0, tb = 0;
  testing::MakeTransports(&ta, &tb);
  ASSERT_EQ(api_.ConnectNode(broker_, ta, 1, 0, nullptr, &at_broker2), kResultOk);
  ASSERT_EQ(api_.ConnectNode(other_client, tb, 1, Node::kToBroker, nullptr, &at_other), kResultOk);
  TrapWatch& gone = NewWatch();
  ASSERT_EQ(Trap(at_broker2, Conditions(kTrapPeerClosed | kTrapDead), gone), kResultOk);
  // Closing the node while its portal is still open ends the route, as the broker's portal sees
  // it. The check masks out kInApi, so it passes whether or not the event carries that bit.
  ASSERT_EQ(api_.Close(other_client, 0, nullptr), kResultOk);
  ASSERT_EQ(gone.seen.size(), 1u);
  EXPECT_EQ(gone.seen[0].flags & ~kInApi, kTrapPeerClosed | kTrapDead);
  // The client's portal still closes successfully after its node is gone.
  EXPECT_EQ(api_.Close(at_other, 0, nullptr), kResultOk);
  EXPECT_EQ(api_.Close(at_broker2, 0, nullptr), kResultOk);
}

}  // namespace
}  // namespace pexa
