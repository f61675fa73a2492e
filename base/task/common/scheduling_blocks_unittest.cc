// Tests of the sequence manager's concurrency building blocks: the work tracker, the
// operations controller, deferred posting, the callback flag set and the fence registry.

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/common/callback_flag_set.h"
#include "base/task/common/deferred_posting_scope.h"
#include "base/task/common/execution_fence_registry.h"
#include "base/task/common/operations_controller.h"
#include "base/task/common/work_tracker.h"
#include "base/task/test/test_single_thread_task_runner.h"
#include "testing/immediate_crash_death_test.h"

namespace base::internal {
namespace {

// Work tracker ----------------------------------------------------------------------------------

TEST(WorkTrackerTest, GrantsAPermitOnlyWhenIdleAllowedAndClear) {
  // One row per tracker state. prepare drives a fresh tracker into that state, and granted says
  // whether TryGrantSyncWork must hand out a permit.
  struct Case {
    const char* name;
    void (*prepare)(WorkTracker&);
    bool granted;
  } cases[] = {
      {"allowed and idle", [](WorkTracker& t) { t.SetSyncWorkAllowed(true); }, true},
      {"not allowed", [](WorkTracker&) {}, false},
      {"reload needed",
       [](WorkTracker& t) {
         t.SetSyncWorkAllowed(true);
         t.OnReloadRequested();
       },
       false},
      {"work running",
       [](WorkTracker& t) {
         t.SetSyncWorkAllowed(true);
         t.OnWorkStarted();
       },
       false},
      {"after a reload, before the next idle",
       [](WorkTracker& t) {
         t.SetSyncWorkAllowed(true);
         t.OnReloadRequested();
         // A started reload must still refuse permits until the tracker next goes idle.
         t.OnReloadStarting();
       },
       false},
      {"idle again",
       [](WorkTracker& t) {
         t.SetSyncWorkAllowed(true);
         t.OnWorkStarted();
         // Going idle after work makes the tracker grant a permit again.
         t.OnIdle();
       },
       true},
  };
  for (const Case& c : cases) {
    WorkTracker tracker;
    c.prepare(tracker);
    // The row's name labels any failing expectation.
    EXPECT_EQ(static_cast<bool>(tracker.TryGrantSyncWork()), c.granted) << c.name;
  }
}

TEST(WorkTrackerTest, OnlyOnePermitIsOutAtATime) {
  WorkTracker tracker;
  tracker.SetSyncWorkAllowed(true);
  {
    SyncWorkPermit first = tracker.TryGrantSyncWork();
    ASSERT_TRUE(first);
    // A second request fails while the first permit is alive; the permit going out of scope lets
    // the next request through.
    EXPECT_FALSE(tracker.TryGrantSyncWork());
  }
  EXPECT_TRUE(tracker.TryGrantSyncWork());
}

TEST(WorkTrackerTest, StartingWorkWaitsForThePermitToComeBack) {
  WorkTracker tracker;
  tracker.SetSyncWorkAllowed(true);
  WaitableEvent granted;
  WaitableEvent release;
  std::atomic<bool> returning{false};
  // The holder thread keeps the permit until release is signalled.
  std::thread holder([&] {
    SyncWorkPermit permit = tracker.TryGrantSyncWork();
    ASSERT_TRUE(permit);
    granted.Signal();
    release.Wait();
    returning = true;  // The permit goes back right after this.
  });
  granted.Wait();
  // OnWorkStarted blocks until the permit is destroyed: release it from another thread.
  std::thread releaser([&] { release.Signal(); });
  // Blocks this thread, so release must come from the separate releaser thread.
  tracker.OnWorkStarted();
  // returning is set before the permit is destroyed, so seeing it true shows OnWorkStarted
  // returned only after the permit came back.
  EXPECT_TRUE(returning);
  // The permit-out bit is clear once OnWorkStarted has returned.
  EXPECT_EQ(tracker.state_for_testing() & WorkTracker::kPermitOut, 0u);
  holder.join();
  releaser.join();
}

TEST(WorkTrackerDeathTest, WorkWhileIdleEndsTheProcess) {
  WorkTracker tracker;
  // A fresh tracker has no work, so AssertHasWork must crash.
  EXPECT_IMMEDIATE_CRASH(tracker.AssertHasWork());
}

// Operations controller -------------------------------------------------------------------------

TEST(OperationsControllerTest, RefusesUntilStartedAndAfterShutdown) {
  OperationsController controller;
  // A new controller refuses; this attempt stays in the count until opening unwinds it.
  EXPECT_FALSE(controller.TryBeginOperation());
  EXPECT_TRUE(controller.StartAcceptingOperations());  // Attempts were refused before.
  {
    auto token = controller.TryBeginOperation();
    EXPECT_TRUE(token);
  }
  // No token is alive here, so shutdown returns without waiting.
  controller.ShutdownAndWaitForZeroOperations();
  EXPECT_FALSE(controller.TryBeginOperation());
  controller.ShutdownAndWaitForZeroOperations();  // A second call does nothing.
}

TEST(OperationsControllerTest, StartWithoutRefusedAttemptsReportsNone) {
  OperationsController controller;
  // With no attempt refused before opening, the count is zero and opening reports false.
  EXPECT_FALSE(controller.StartAcceptingOperations());
  controller.ShutdownAndWaitForZeroOperations();
}

TEST(OperationsControllerTest, ShutdownWaitsForTheRunningOperation) {
  OperationsController controller;
  controller.StartAcceptingOperations();
  WaitableEvent begun;
  WaitableEvent may_end;
  bool ended = false;
  std::thread operation([&] {
    auto token = controller.TryBeginOperation();
    ASSERT_TRUE(token);
    begun.Signal();
    may_end.Wait();
    ended = true;
  });
  begun.Wait();
  // This signal may come before or after shutdown starts; either way the operation ends and drops
  // its token.
  std::thread ender([&] { may_end.Signal(); });
  // Blocks until the operation thread's token is destroyed.
  controller.ShutdownAndWaitForZeroOperations();
  operation.join();
  EXPECT_TRUE(ended);
  ender.join();
}

TEST(OperationsControllerTest, ShutdownFromRefusingDoesNotWait) {
  OperationsController controller;
  EXPECT_FALSE(controller.TryBeginOperation());
  // Shutting down while refusing unwinds the refused attempt itself instead of waiting, so this
  // returns at once.
  controller.ShutdownAndWaitForZeroOperations();
  // After shutdown, attempts stay refused for good.
  EXPECT_FALSE(controller.TryBeginOperation());
}

// Deferred posting --------------------------------------------------------------------------------

TEST(DeferredPostingScopeTest, OnlyTheOutermostScopePostsWhenItCloses) {
  auto runner = MakeRefCounted<TestSingleThreadTaskRunner>();
  std::vector<int> order;
  auto record = [&](int i) {
    return BindOnce([](std::vector<int>* o, int i) { o->push_back(i); }, &order, i);
  };
  {
    DeferredPostingScope outer;
    // With the outer scope open, the posting is held and PostOrDefer reports true.
    EXPECT_TRUE(DeferredPostingScope::PostOrDefer(runner, FROM_HERE, record(1), TimeDelta()));
    {
      // An inner scope is not the thread's scope, so the next posting also lands in the outer one.
      DeferredPostingScope inner;
      EXPECT_TRUE(DeferredPostingScope::PostOrDefer(runner, FROM_HERE, record(2),
                                                    TimeDelta::FromSeconds(2)));
    }
    EXPECT_EQ(runner->pending(), 0u);  // The inner scope posted nothing.
  }
  // Both went out when the outer scope closed, in the order deferred, each with its own delay.
  EXPECT_EQ(runner->delays(), (std::vector<TimeDelta>{TimeDelta(), TimeDelta::FromSeconds(2)}));
  runner->RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Without a scope a posting goes out at once.
  EXPECT_TRUE(DeferredPostingScope::PostOrDefer(runner, FROM_HERE, record(3), TimeDelta()));
  EXPECT_EQ(runner->pending(), 1u);
}

// Callback flag set -----------------------------------------------------------------------------

TEST(CallbackFlagSetTest, RaisedFlagsRunOncePerSweep) {
  CallbackFlagSet set;
  int a_runs = 0;
  int b_runs = 0;
  CallbackFlag a = set.AddFlag(BindRepeating([](int* r) { ++*r; }, &a_runs));
  CallbackFlag b = set.AddFlag(BindRepeating([](int* r) { ++*r; }, &b_runs));
  a.SetActive(true);
  // Raising twice before a sweep still gives one run: the bit is simply set.
  a.SetActive(true);
  // Raised from another thread and joined, so the bit is set before the sweep.
  std::thread([&] { b.SetActive(true); }).join();
  set.RunActiveCallbacks();
  EXPECT_EQ(a_runs, 1);
  EXPECT_EQ(b_runs, 1);
  set.RunActiveCallbacks();  // Lowered by the sweep.
  EXPECT_EQ(a_runs, 1);
  b.SetActive(true);
  // Lowering before the sweep cancels the raise.
  b.SetActive(false);
  set.RunActiveCallbacks();
  EXPECT_EQ(b_runs, 1);
}

TEST(CallbackFlagSetTest, SixtyFifthFlagOpensASecondGroupThatGoesWithIt) {
  CallbackFlagSet set;
  std::vector<CallbackFlag> flags;
  std::vector<int> runs(65, 0);
  // 64 flags fill the first group exactly.
  for (int i = 0; i < 64; ++i)
    flags.push_back(set.AddFlag(BindRepeating([](int* r) { ++*r; }, &runs[i])));
  EXPECT_EQ(set.group_count_for_testing(), 1u);
  // The 65th flag finds no partly free group, so a second group is made at the front.
  CallbackFlag extra = set.AddFlag(BindRepeating([](int* r) { ++*r; }, &runs[64]));
  EXPECT_EQ(set.group_count_for_testing(), 2u);
  extra.SetActive(true);
  flags[63].SetActive(true);
  set.RunActiveCallbacks();
  EXPECT_EQ(runs[64], 1);
  EXPECT_EQ(runs[63], 1);
  // The new group's only flag goes, so that group is deleted.
  extra.Release();
  EXPECT_EQ(set.group_count_for_testing(), 1u);
  // A freed slot of a full group is reused before a new group is made.
  flags[5].Release();
  CallbackFlag reused = set.AddFlag(BindRepeating([] {}));
  // The released slot put the full group back on the partly free list, so no new group is made.
  EXPECT_EQ(set.group_count_for_testing(), 1u);
  // Destroying the handles releases the other 63 flags, and releasing the last flag deletes the
  // group.
  flags.clear();
  reused.Release();
  EXPECT_EQ(set.group_count_for_testing(), 0u);
}

TEST(CallbackFlagSetTest, ReleasedFlagNoLongerRuns) {
  CallbackFlagSet set;
  int runs = 0;
  CallbackFlag flag = set.AddFlag(BindRepeating([](int* r) { ++*r; }, &runs));
  flag.SetActive(true);
  // Release lowers the raised flag, so the sweep runs nothing.
  flag.Release();
  flag.SetActive(true);  // A released handle does nothing.
  set.RunActiveCallbacks();
  EXPECT_EQ(runs, 0);
}

// Execution-fence registry ------------------------------------------------------------------

TEST(ExecutionFenceRegistryTest, ManagersJoinAndLeaveOnce) {
  // A made-up address works because the registry only stores and compares pointers.
  auto* manager = reinterpret_cast<ExecutionFenceRegistry::Manager*>(uintptr_t{0x1000});
  // Checked against the starting size rather than zero, so other registrations in the process do
  // not affect the result.
  const size_t before = ExecutionFenceRegistry::SizeForTesting();
  ExecutionFenceRegistry::Add(manager);
  EXPECT_TRUE(ExecutionFenceRegistry::ContainsForTesting(manager));
  ExecutionFenceRegistry::Remove(manager);
  EXPECT_FALSE(ExecutionFenceRegistry::ContainsForTesting(manager));
  EXPECT_EQ(ExecutionFenceRegistry::SizeForTesting(), before);
}

TEST(ExecutionFenceRegistryDeathTest, DoubleAddOrStrayRemoveEndsTheProcess) {
  auto* manager = reinterpret_cast<ExecutionFenceRegistry::Manager*>(uintptr_t{0x2000});
  // The second Add of the same pointer must crash.
  EXPECT_IMMEDIATE_CRASH({
    ExecutionFenceRegistry::Add(manager);
    ExecutionFenceRegistry::Add(manager);
  });
  // A Remove with no matching Add must crash.
  EXPECT_IMMEDIATE_CRASH(ExecutionFenceRegistry::Remove(manager));
}

}  // namespace
}  // namespace base::internal
