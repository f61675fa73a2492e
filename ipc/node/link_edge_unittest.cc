/*
 * Tests LinkEdge with real local links between two routers of one node. It covers a decay begun
 * without a link, a refused second decay, which sequence numbers use the decaying link, when a
 * decay finishes, and releasing the decaying link to end it.
 */
#include "ipc/node/link_edge.h"

#include "gtest/gtest.h"

#include "ipc/node/local_router_link.h"
#include "ipc/node/router.h"

namespace pexa {
namespace {

// Two routers of one node and a link between them, for edges to hold.
class LinkEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = Router::MakePair();
    a_ = a;
    b_ = b;
  }
  void TearDown() override {
    a_->Close();
    b_->Close();
  }
  // Only the A-side end of the pair is returned, so its local peer is b_. The B-side end is
  // dropped at once.
  Ref<RouterLink> NewLinkToB() {
    return LocalRouterLink::CreatePair(LinkType::kCentral, a_, b_,
                                       LocalRouterLink::InitialState::kUnstable)
        .first;
  }
  Ref<Router> a_, b_;
};

TEST_F(LinkEdgeTest, DecayStartedWithoutALinkTakesTheNextLinkSetAsDecaying) {
  LinkEdge edge;
  EXPECT_TRUE(edge.StartDecay());
  EXPECT_TRUE(edge.is_decaying());
  EXPECT_EQ(edge.decaying_link(), nullptr);
  Ref<RouterLink> link = NewLinkToB();
  edge.SetPrimaryLink(link);
  EXPECT_EQ(edge.decaying_link(), link.get());
  // The link went to the decay's empty slot, so both the primary link and its local peer stay
  // empty.
  EXPECT_FALSE(edge.primary_link());
  EXPECT_EQ(edge.GetDecayingLocalPeer().get(), b_.get());
  EXPECT_FALSE(edge.GetLocalPeer());
}

TEST_F(LinkEdgeTest, SecondDecayIsRefusedAndChangesNothing) {
  LinkEdge edge;
  Ref<RouterLink> first = NewLinkToB();
  edge.SetPrimaryLink(first);
  ASSERT_TRUE(edge.StartDecay());
  Ref<RouterLink> second = NewLinkToB();
  edge.SetPrimaryLink(second);
  EXPECT_FALSE(edge.StartDecay());
  EXPECT_EQ(edge.decaying_link(), first.get());
  EXPECT_EQ(edge.primary_link().get(), second.get());
}

TEST_F(LinkEdgeTest, ParcelsBelowTheLengthToUseTheDecayingLink) {
  LinkEdge edge;
  EXPECT_FALSE(edge.UseDecayingLinkFor(0)) << "no decay";
  edge.SetPrimaryLink(NewLinkToB());
  ASSERT_TRUE(edge.StartDecay());
  EXPECT_TRUE(edge.UseDecayingLinkFor(0));
  EXPECT_TRUE(edge.UseDecayingLinkFor(1000000)) << "length unknown: everything decays";
  edge.decay()->length_to = 10;
  EXPECT_TRUE(edge.UseDecayingLinkFor(9));
  EXPECT_FALSE(edge.UseDecayingLinkFor(10));
}

TEST_F(LinkEdgeTest, DecayFinishesOnlyOnceBothLengthsHavePassed) {
  // With length_to 10 and length_from 6, the decay ends only once sent reaches 10 and received
  // reaches 6. The cases 10/5 and 9/6 each fall short by one, 11/7 passes both, and a length left
  // unset blocks it whatever the counts.
  struct Case {
    bool set_to, set_from;
    SequenceNumber sent, received;
    bool done;
  } cases[] = {
      {true, true, 10, 5, false},   {true, true, 10, 6, true},    {true, true, 9, 6, false},
      {true, false, 99, 99, false}, {false, true, 99, 99, false}, {true, true, 11, 7, true},
  };
  for (const Case& c : cases) {
    LinkEdge edge;
    edge.SetPrimaryLink(NewLinkToB());
    ASSERT_TRUE(edge.StartDecay());
    if (c.set_to)
      edge.decay()->length_to = 10;
    if (c.set_from)
      edge.decay()->length_from = 6;
    EXPECT_EQ(edge.FinishDecayIfDone(c.sent, c.received), c.done) << c.sent << "/" << c.received;
    EXPECT_EQ(edge.is_decaying(), !c.done);
  }
  LinkEdge linkless;
  ASSERT_TRUE(linkless.StartDecay());
  linkless.decay()->length_to = 0;
  linkless.decay()->length_from = 0;
  EXPECT_FALSE(linkless.FinishDecayIfDone(5, 5)) << "a decay without its link cannot end";
}

TEST_F(LinkEdgeTest, ReleasingTheDecayingLinkEndsTheDecay) {
  LinkEdge edge;
  EXPECT_FALSE(edge.ReleaseDecayingLink());
  Ref<RouterLink> link = NewLinkToB();
  edge.SetPrimaryLink(link);
  ASSERT_TRUE(edge.StartDecay());
  EXPECT_EQ(edge.ReleaseDecayingLink().get(), link.get());
  EXPECT_FALSE(edge.is_decaying());
  EXPECT_TRUE(edge.StartDecay()) << "a new decay may start";
}

}  // namespace
}  // namespace pexa
