#include "ipc/driver/peer_backlog.h"

#include <chrono>
#include <limits>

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

TEST(PeerBacklogTest, APeerThatTakesSomethingRestartsTheClock) {
  PeerBacklog backlog(kBacklogTestBytes, kBacklogTestMessages);
  backlog.Update(kBacklogTestBytes * 50, 40, At(0));
  // A slow reader: the queue never gets back under its bound, but the peer takes one message
  // every 9 s. It never stalls.
  for (int64_t t = 9000; t <= 90000; t += 9000) {
    EXPECT_FALSE(backlog.Stalled(At(t) - milliseconds(1))) << t;
    backlog.PeerTook(At(t));
    backlog.Update(kBacklogTestBytes * 50 - t / 9000, 40 - t / 9000, At(t));
    EXPECT_EQ(backlog.StallDeadline(), At(t) + kPeerStallTimeout) << t;
  }
  // Then it takes nothing: the link fails the stall time after the last take.
  EXPECT_FALSE(backlog.Stalled(At(90000) + kPeerStallTimeout - milliseconds(1)));
  EXPECT_TRUE(backlog.Stalled(At(90000) + kPeerStallTimeout));
}

TEST(PeerBacklogTest, TakingWhileUnderTheBoundStartsNoClock) {
  PeerBacklog backlog(kBacklogTestBytes, kBacklogTestMessages);
  backlog.Update(1, 1, At(0));
  backlog.PeerTook(At(5));
  EXPECT_FALSE(backlog.over_bound());
  EXPECT_EQ(backlog.StallDeadline(), BacklogTime::max());
  // Going over later starts the clock then, not at the earlier take.
  backlog.Update(kBacklogTestBytes + 1, 2, At(20000));
  EXPECT_EQ(backlog.StallDeadline(), At(20000) + kPeerStallTimeout);
  // A take reported with an earlier time moves nothing back.
  backlog.PeerTook(At(10));
  EXPECT_EQ(backlog.StallDeadline(), At(20000) + kPeerStallTimeout);
}

TEST(PeerBacklogTest, TheCapAdmitsUpToItAndAnEmptyQueueAnything) {
  constexpr uint64_t kCapBytes = 5000;
  constexpr size_t kCapMessages = 20;
  PeerBacklog backlog(kBacklogTestBytes, kBacklogTestMessages, kCapBytes, kCapMessages);
  struct Case {
    uint64_t held_bytes;
    size_t held_messages;
    uint64_t more_bytes;
    size_t more_messages;
    bool admitted;
  };
  const Case cases[] = {
      {0, 0, kCapBytes * 10, 1, true},  // the largest message goes through alone
      {0, 0, 1, kCapMessages + 5, true},
      {kCapBytes - 10, 3, 10, 1, true},   // up to the cap exactly
      {kCapBytes - 10, 3, 11, 1, false},  // one byte past it
      {10, kCapMessages - 1, 1, 1, true},
      {10, kCapMessages, 1, 1, false},  // one message past it
      {kCapBytes + 5, 1, 0, 0, false},  // already past it (one large message)
      {1, 1, std::numeric_limits<uint64_t>::max(), 1, false},  // no wrap-around
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backlog.Admits(c.held_bytes, c.held_messages, c.more_bytes, c.more_messages),
              c.admitted)
        << c.held_bytes << "+" << c.more_bytes << " bytes, " << c.held_messages << "+"
        << c.more_messages << " messages";
  }
  PeerBacklog uncapped(kBacklogTestBytes, kBacklogTestMessages);
  EXPECT_TRUE(uncapped.Admits(uint64_t{1} << 40, 1 << 20, uint64_t{1} << 40, 1));
}

}  // namespace
}  // namespace pexa
