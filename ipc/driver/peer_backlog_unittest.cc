#include "ipc/driver/peer_backlog.h"

#include <chrono>

#include "gtest/gtest.h"

namespace pexa {
namespace {

using std::chrono::milliseconds;
using BacklogTime = PeerBacklog::Clock::time_point;

constexpr uint64_t kBacklogTestBytes = 1000;
constexpr size_t kBacklogTestMessages = 10;

BacklogTime At(int64_t ms) {
  return BacklogTime{} + milliseconds(ms);
}

TEST(PeerBacklogTest, AtTheBoundInBothIsNotOver) {
  PeerBacklog backlog(kBacklogTestBytes, kBacklogTestMessages);
  backlog.Update(kBacklogTestBytes, kBacklogTestMessages, At(0));
  EXPECT_FALSE(backlog.over_bound());
  EXPECT_FALSE(backlog.Stalled(At(0) + kPeerStallTimeout * 100));
  EXPECT_EQ(backlog.StallDeadline(), BacklogTime::max());
}

TEST(PeerBacklogTest, OverInBytesOrInMessagesAlone) {
  struct Case {
    uint64_t bytes;
    size_t messages;
  };
  const Case cases[] = {{kBacklogTestBytes + 1, 1}, {1, kBacklogTestMessages + 1}};
  for (const Case& c : cases) {
    PeerBacklog backlog(kBacklogTestBytes, kBacklogTestMessages);
    backlog.Update(c.bytes, c.messages, At(5));
    EXPECT_TRUE(backlog.over_bound()) << c.bytes << " bytes, " << c.messages << " messages";
    EXPECT_EQ(backlog.StallDeadline(), At(5) + kPeerStallTimeout);
  }
}

TEST(PeerBacklogTest, StallsOnlyAfterTheWholeTimeOver) {
  PeerBacklog backlog(kBacklogTestBytes, kBacklogTestMessages);
  backlog.Update(kBacklogTestBytes + 1, 1, At(100));
  // Staying over (and growing) does not restart the clock.
  backlog.Update(kBacklogTestBytes * 5, 3, At(4000));
  EXPECT_FALSE(backlog.Stalled(At(100) + kPeerStallTimeout - milliseconds(1)));
  EXPECT_TRUE(backlog.Stalled(At(100) + kPeerStallTimeout));
  EXPECT_EQ(kPeerStallTimeout, milliseconds(10000));
}

TEST(PeerBacklogTest, GoingUnderTheBoundRestartsTheClock) {
  PeerBacklog backlog(kBacklogTestBytes, kBacklogTestMessages);
  backlog.Update(kBacklogTestBytes + 1, 1, At(0));
  // The peer reads: the queue drops to the bound for a moment, then a burst takes it over
  // again.
  backlog.Update(kBacklogTestBytes, 1, At(9000));
  EXPECT_FALSE(backlog.over_bound());
  EXPECT_FALSE(backlog.Stalled(At(9000) + kPeerStallTimeout));
  backlog.Update(kBacklogTestBytes * 2, 2, At(9500));
  EXPECT_FALSE(backlog.Stalled(At(10000)));
  EXPECT_FALSE(backlog.Stalled(At(9500) + kPeerStallTimeout - milliseconds(1)));
  EXPECT_TRUE(backlog.Stalled(At(9500) + kPeerStallTimeout));
  EXPECT_EQ(backlog.StallDeadline(), At(9500) + kPeerStallTimeout);
}

TEST(PeerBacklogTest, AnEmptiedQueueIsNeverStalled) {
  PeerBacklog backlog(kBacklogTestBytes, kBacklogTestMessages);
  backlog.Update(kBacklogTestBytes + 1, kBacklogTestMessages + 1, At(0));
  backlog.Update(0, 0, At(1));
  EXPECT_FALSE(backlog.Stalled(At(1) + kPeerStallTimeout * 10));
  EXPECT_EQ(backlog.StallDeadline(), BacklogTime::max());
}

}  // namespace
}  // namespace pexa
