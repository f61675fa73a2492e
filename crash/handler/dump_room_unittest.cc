// The room crash dumps hold: a reserve for the crashes still to come from the start, a share
// for each queued crash and each capture's claim, each share the largest dump measured so far
// (at least the floor) plus a commit's room, grown as soon as a larger dump is measured; dumps
// without a crash only beyond all of it; and everything given back in the end.

#include "crash/handler/dump_room.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "crash/client/crash_report_database.h"

namespace snagwell {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr int kReserve = 8;

// A room that counts what is held and grants nothing.
class HoldingRoom : public WriteRoom {
 public:
  uint64_t Claim(uint64_t) override { return 0; }
  void Hold(uint64_t bytes) override { held_ += bytes; }
  void Release(uint64_t bytes) override {
    EXPECT_GE(held_.load(), bytes);
    held_ -= bytes;
  }
  uint64_t held() const { return held_; }

 private:
  std::atomic<uint64_t> held_{0};
};

// The reserve is held from the start; each queued crash holds one share more, and a capture's
// claim takes a queued crash's share over (or holds a new one when none is queued).
TEST(DumpRoomTest, EveryCrashTheHandlerKnowsOfAndTheReserveHoldAShare) {
  struct Case {
    const char* what;
    std::vector<uint64_t> measured;
    uint64_t share;
  } cases[] = {
      {"no dump measured yet", {}, kDumpRoomFloorBytes + kCommitRoomBytes},
      {"smaller dumps measured", {kMiB, 2 * kMiB}, kDumpRoomFloorBytes + kCommitRoomBytes},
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
      DumpRoom dumps(&room, kReserve);
      for (uint64_t bytes : c.measured)
        dumps.Measured(bytes);
      EXPECT_EQ(c.share, dumps.Share());
      EXPECT_EQ(kReserve * c.share, room.held()) << "the reserve";
      dumps.CrashQueued();
      dumps.CrashQueued();
      EXPECT_EQ((kReserve + 2) * c.share, room.held()) << "two queued";
      {
        const DumpRoom::Claim first = dumps.ClaimForCrash();
        EXPECT_EQ(c.share, first.held());
        EXPECT_EQ((kReserve + 2) * c.share, room.held()) << "a queued share taken over";
        const DumpRoom::Claim second = dumps.ClaimForCrash();
        const DumpRoom::Claim third = dumps.ClaimForCrash();
        EXPECT_EQ(c.share, third.held());
        EXPECT_EQ((kReserve + 3) * c.share, room.held())
            << "a capture that was not queued holds its own";
      }
      EXPECT_EQ(kReserve * c.share, room.held()) << "the reserve stays";
    }
    EXPECT_EQ(0u, room.held());
  }
}

// A dump measured larger than any before grows every share held before Measured returns: the
// reserve's, the queued crashes' and the claims that are still shares; a claim that holds its
// own measure stays as it is, and a smaller measure changes nothing.
TEST(DumpRoomTest, ALargerMeasureGrowsEveryShareHeldAtOnce) {
  HoldingRoom room;
  {
    DumpRoom dumps(&room, kReserve);
    dumps.CrashQueued();
    dumps.CrashQueued();
    DumpRoom::Claim measured = dumps.ClaimForCrash();  // Takes a queued share over.
    measured.Resize(3 * kMiB);
    const DumpRoom::Claim waiting = dumps.ClaimForCrash();  // Takes the other.
    const DumpRoom::Claim unqueued = dumps.ClaimForCrash();
    dumps.Measured(9 * kMiB);
    const uint64_t share = 9 * kMiB + kCommitRoomBytes;
    EXPECT_EQ(share, dumps.Share());
    EXPECT_EQ(share, waiting.held());
    EXPECT_EQ(share, unqueued.held());
    EXPECT_EQ(3 * kMiB, measured.held());
    EXPECT_EQ(3 * kMiB + (kReserve + 2) * share, room.held());
    dumps.Measured(8 * kMiB);
    EXPECT_EQ(3 * kMiB + (kReserve + 2) * share, room.held()) << "not the largest";
    dumps.CrashQueued();
    EXPECT_EQ(3 * kMiB + (kReserve + 3) * share, room.held()) << "a share of the new size";
  }
  EXPECT_EQ(0u, room.held()) << "queued shares no capture took are given back too";
}

// A claim resized to its own measure holds exactly that, smaller or larger than a share; a
// moved claim keeps its bytes held once.
TEST(DumpRoomTest, AClaimHoldsItsOwnMeasureOnceResized) {
  struct Case {
    const char* what;
    uint64_t measure;
  } cases[] = {{"below a share", kMiB}, {"above a share", 12 * kMiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HoldingRoom room;
    DumpRoom dumps(&room, kReserve);
    const uint64_t reserve = kReserve * dumps.Share();
    {
      DumpRoom::Claim claim = dumps.ClaimForCrash();
      DumpRoom::Claim moved(std::move(claim));
      EXPECT_EQ(0u, claim.held());  // NOLINT(bugprone-use-after-move): the point of the test.
      EXPECT_EQ(reserve + dumps.Share(), room.held());
      moved.Resize(c.measure);
      EXPECT_EQ(c.measure, moved.held());
      EXPECT_EQ(reserve + c.measure, room.held());
      moved.Resize(kCommitRoomBytes);
      EXPECT_EQ(reserve + kCommitRoomBytes, room.held());
    }
    EXPECT_EQ(reserve, room.held());
  }
}

// A volume of a test's own: `free` bytes free, the commits' reserve kept.
VolumeRoom VolumeWithFree(uint64_t free) {
  return VolumeRoom([free]() -> std::optional<uint64_t> { return free; },
                    [] { return kCommitRoomBytes; });
}

// A dump without a crash, and an attachment, get only the room beyond everything held for
// crashes: the reserve from the start, and the queued crashes. With exactly that much plus
// their size free, each is granted whole (the heaviest use at the edge); one byte less, and
// the dump is refused with nothing left claimed.
TEST(DumpRoomTest, DumpsWithoutACrashAndAttachmentsGetOnlyTheRoomBeyondTheShares) {
  constexpr uint64_t kDump = 3 * kMiB;
  constexpr uint64_t kShare = kDumpRoomFloorBytes + kCommitRoomBytes;
  struct Case {
    const char* what;
    int queued;
    uint64_t beyond;  // Free beyond the shares and the commits' reserve.
    bool granted;
  } cases[] = {
      {"exactly the dump's room beyond the reserve", 0, kDump, true},
      {"a byte short of it", 0, kDump - 1, false},
      {"beyond the reserve and two queued crashes", 2, kDump, true},
      {"a byte short beside two queued crashes", 2, kDump - 1, false},
      {"nothing beyond the shares", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VolumeRoom volume =
        VolumeWithFree(kCommitRoomBytes + (kReserve + c.queued) * kShare + c.beyond);
    DumpRoom dumps(&volume, kReserve);
    for (int i = 0; i < c.queued; ++i)
      dumps.CrashQueued();
    {
      std::optional<DumpRoom::Claim> claim = dumps.ClaimBeyond(kDump);
      EXPECT_EQ(c.granted, claim.has_value());
      if (claim) {
        EXPECT_EQ(0u, volume.Claim(1)) << "nothing is left beyond it";
      }
    }
    // As much as the dump asked is there for an attachment's copy, no more.
    const uint64_t attachment = volume.Claim(kDump);
    EXPECT_EQ(c.beyond, attachment);
    volume.Release(attachment);
  }
}

// Captures, queued crashes and measures from many threads at once: every share comes back, and
// the reserve, at the largest measure, is all that stays held.
TEST(DumpRoomTest, SharesFromManyThreadsAllComeBack) {
  HoldingRoom room;
  DumpRoom dumps(&room, kReserve);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&dumps, t] {
      for (int i = 0; i < 200; ++i) {
        dumps.CrashQueued();
        DumpRoom::Claim claim = dumps.ClaimForCrash();
        dumps.Measured(static_cast<uint64_t>(t * 200 + i) * 4096 + kMiB);
        if (i % 2)
          claim.Resize(2 * kMiB);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  const uint64_t largest = (8 * 200 - 1) * uint64_t{4096} + kMiB;
  EXPECT_EQ(std::max(largest, kDumpRoomFloorBytes) + kCommitRoomBytes, dumps.Share());
  EXPECT_EQ(kReserve * dumps.Share(), room.held());
}

}  // namespace
}  // namespace snagwell
