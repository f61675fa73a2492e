/*
 * Tests the trap event batch and list through a handler that records each event it receives into a
 * log the fixture installs.
 */
#include "ipc/node/trap_set.h"

#include <vector>

#include "gtest/gtest.h"

#include "ipc/node/api_call.h"

namespace pexa {
namespace {

// Events as handlers received them, in order.
struct TrapCallLog {
  std::vector<uint64_t> contexts;
  std::vector<uint32_t> flags;
  std::vector<PortalStatus> statuses;
};
// Handlers are plain function pointers, so the log is reached through this global, set only
// between SetUp and TearDown.
TrapCallLog* g_trap_call_log = nullptr;

void LogTrapCall(const TrapEvent* event) {
  // A failing assertion here only leaves the handler, recording nothing, so the later count checks
  // catch it too.
  ASSERT_EQ(event->size, 32u);
  g_trap_call_log->contexts.push_back(event->context);
  g_trap_call_log->flags.push_back(event->flags);
  g_trap_call_log->statuses.push_back(*event->status);
}

class TrapSetTest : public ::testing::Test {
 protected:
  void SetUp() override { g_trap_call_log = &log_; }
  void TearDown() override { g_trap_call_log = nullptr; }
  TrapCallLog log_;
};

TEST_F(TrapSetTest, BatchDispatchesEveryEventOnceInOrderAlsoFromItsDestructor) {
  // Past the inline room and past the first heap capacity.
  {
    TrapEventBatch batch;
    for (uint64_t i = 0; i < 11; ++i)
      batch.Add(LogTrapCall, i, kTrapPeerClosed, PortalStatus{64, 1, 0, i, 2 * i});
    EXPECT_TRUE(log_.contexts.empty()) << "nothing runs before dispatch";
  }
  ASSERT_EQ(log_.contexts.size(), 11u);
  for (uint64_t i = 0; i < 11; ++i) {
    EXPECT_EQ(log_.contexts[i], i);
    EXPECT_EQ(log_.statuses[i].size, 32u);
    EXPECT_EQ(log_.statuses[i].num_local_parcels, i);
    EXPECT_EQ(log_.statuses[i].num_local_bytes, 2 * i);
  }

  TrapEventBatch batch;
  batch.Add(LogTrapCall, 7, kTrapDead, PortalStatus{});
  batch.Dispatch();
  EXPECT_TRUE(batch.empty());
  batch.Dispatch();
  EXPECT_EQ(log_.contexts.size(), 12u) << "a dispatched event never runs again";
}

TEST_F(TrapSetTest, RemovalEventsCarryTheApiCallFlagOfTheirThread) {
  // Waits for peer closed against a status without that flag, so every Add here installs.
  TrapConditions never{32, kTrapPeerClosed, 0, 0, 0};
  PortalStatus open{32, 0, 0, 0, 0};
  // The batch outlives the list, so events from RemoveAll still run after the list is gone.
  TrapEventBatch batch;
  {
    TrapList traps;
    ASSERT_EQ(traps.Add(never, LogTrapCall, 1, open, nullptr, nullptr), kResultOk);
    traps.RemoveAll(batch);
    EXPECT_TRUE(traps.empty());
    ASSERT_EQ(traps.Add(never, LogTrapCall, 2, open, nullptr, nullptr), kResultOk);
    // EnterApiCall returns the earlier state, which LeaveApiCall restores.
    bool previous = EnterApiCall();
    traps.RemoveAll(batch);
    LeaveApiCall(previous);
  }
  batch.Dispatch();
  EXPECT_EQ(log_.flags, (std::vector<uint32_t>{kTrapRemoved, kTrapRemoved | kTrapWithinApiCall}));
}

TEST_F(TrapSetTest, DestroyingTheListDropsItsTrapsWithoutEvents) {
  {
    TrapList traps;
    TrapConditions never{32, kTrapDead, 0, 0, 0};
    // Status flags are zero, so kTrapDead is not met and the trap is installed.
    ASSERT_EQ(traps.Add(never, LogTrapCall, 1, PortalStatus{32}, nullptr, nullptr), kResultOk);
  }
  EXPECT_TRUE(log_.contexts.empty());
}

TEST_F(TrapSetTest, NestedApiCallsRestoreTheFlag) {
  EXPECT_FALSE(IsInsideApiCall());
  bool outer = EnterApiCall();
  bool inner = EnterApiCall();
  EXPECT_TRUE(IsInsideApiCall());
  LeaveApiCall(inner);
  EXPECT_TRUE(IsInsideApiCall()) << "still inside the outer call";
  LeaveApiCall(outer);
  EXPECT_FALSE(IsInsideApiCall());
}

}  // namespace
}  // namespace pexa
