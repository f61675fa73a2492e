// The shares of the dumps' room: held for every crash the handler knows of (one not yet
// reported from the start, each queued one, each capture's claim), each the largest dump
// written so far, at least the floor, plus a commit's room, and all given back in the end.

#include "crash/handler/dump_room.h"

#include <vector>

#include "gtest/gtest.h"

#include "crash/client/crash_report_database.h"

namespace snagwell {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// A room that counts what is held.
class HoldingRoom : public WriteRoom {
 public:
  uint64_t Claim(uint64_t) override { return 0; }
  void Hold(uint64_t bytes) override { held_ += bytes; }
  void Release(uint64_t bytes) override {
    ASSERT_GE(held_, bytes);
    held_ -= bytes;
  }
  uint64_t held() const { return held_; }

 private:
  uint64_t held_ = 0;
};

// Each share is the largest dump written so far, at least the floor, plus a commit's room:
// the crash not yet reported holds one from the start, each queued crash one more, and a
// capture's claim takes a queued crash's share over (or holds a new one when none is queued).
TEST(DumpRoomTest, EveryCrashTheHandlerKnowsOfHoldsAShare) {
  struct Case {
    const char* what;
    std::vector<uint64_t> written;
    uint64_t share;
  } cases[] = {
      {"no dump written yet", {}, kDumpRoomFloorBytes + kCommitRoomBytes},
      {"smaller dumps written", {kMiB, 2 * kMiB}, kDumpRoomFloorBytes + kCommitRoomBytes},
      {"a dump of exactly the floor",
       {kDumpRoomFloorBytes},
       kDumpRoomFloorBytes + kCommitRoomBytes},
      {"larger dumps, the largest first", {7 * kMiB, 5 * kMiB}, 7 * kMiB + kCommitRoomBytes},
      {"larger dumps, the largest last", {5 * kMiB, 7 * kMiB}, 7 * kMiB + kCommitRoomBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HoldingRoom room;
    {
      DumpRoom dumps(&room);
      for (uint64_t bytes : c.written)
        dumps.DumpWritten(bytes);
      EXPECT_EQ(c.share, dumps.Share());
      EXPECT_EQ(c.share, room.held()) << "the crash not yet reported";
      dumps.CrashQueued();
      dumps.CrashQueued();
      EXPECT_EQ(3 * c.share, room.held()) << "two queued";
      {
        const DumpRoom::Claim first = dumps.ClaimForDump();
        EXPECT_EQ(c.share, first.held());
        EXPECT_EQ(3 * c.share, room.held()) << "a queued share taken over";
        const DumpRoom::Claim second = dumps.ClaimForDump();
        const DumpRoom::Claim third = dumps.ClaimForDump();
        EXPECT_EQ(c.share, third.held());
        EXPECT_EQ(4 * c.share, room.held()) << "a capture that was not queued holds its own";
      }
      EXPECT_EQ(c.share, room.held());
    }
    EXPECT_EQ(0u, room.held());
  }
}

// A dump larger than any before grows the shares still to be claimed (the queued crashes' and
// the one not yet reported), not the claims already made, which hold their own measure.
TEST(DumpRoomTest, ALargerDumpGrowsTheSharesStillToBeClaimed) {
  HoldingRoom room;
  {
    DumpRoom dumps(&room);
    dumps.CrashQueued();
    dumps.CrashQueued();
    DumpRoom::Claim claim = dumps.ClaimForDump();
    claim.Resize(3 * kMiB);
    const uint64_t before = dumps.Share();
    dumps.DumpWritten(9 * kMiB);
    EXPECT_EQ(9 * kMiB + kCommitRoomBytes, dumps.Share());
    EXPECT_EQ(3 * kMiB + 2 * (9 * kMiB + kCommitRoomBytes), room.held());
    dumps.DumpWritten(8 * kMiB);
    EXPECT_EQ(3 * kMiB + 2 * (9 * kMiB + kCommitRoomBytes), room.held()) << "not the largest";
    EXPECT_LT(before, dumps.Share());
    const DumpRoom::Claim next = dumps.ClaimForDump();
    EXPECT_EQ(9 * kMiB + kCommitRoomBytes, next.held());
  }
  EXPECT_EQ(0u, room.held()) << "queued shares no capture took are given back too";
}

// A claim moved keeps its bytes held once: the moved-from claim gives back nothing.
TEST(DumpRoomTest, AMovedClaimHoldsItsBytesOnce) {
  HoldingRoom room;
  DumpRoom dumps(&room);
  {
    DumpRoom::Claim claim = dumps.ClaimForDump();
    DumpRoom::Claim moved(std::move(claim));
    EXPECT_EQ(0u, claim.held());  // NOLINT(bugprone-use-after-move): the point of the test.
    EXPECT_EQ(2 * dumps.Share(), room.held());
    moved.Resize(kMiB);
    EXPECT_EQ(dumps.Share() + kMiB, room.held());
  }
  EXPECT_EQ(dumps.Share(), room.held());
}

}  // namespace
}  // namespace snagwell
