/*
 * Tests SimpleWatcher against a loopback node with two portals, taking posted notifications one at
 * a time from a test task runner so the number of callback runs can be checked. A recorder
 * callback logs each result and signal state. A second fixture swaps the ArmTrap entry point for
 * one that returns a chosen answer, to reach arm failures a real portal does not easily give. One
 * test checks that a nested run loop re-arms the watchers of active dispatch trackers.
 */
#include "ipc/pipes/simple_watcher.h"

#include <cstring>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/message_loop/run_loop.h"
#include "base/message_loop/thread.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/test/test_single_thread_task_runner.h"
#include "ipc/node/api.h"
#include "ipc/node/loopback_driver.h"
#include "ipc/pipes/test/entry_points_override.h"

namespace dovi {
namespace {

struct ReadyRecord {
  std::vector<uint32_t> results;
  std::vector<DoviSignalsState> states;
};

// Records into *record, which must outlive every run of the callback. Copies of the callback share
// the same record.
SimpleWatcher::ReadyCallback Recorder(ReadyRecord* record) {
  return base::BindRepeating(
      [](ReadyRecord* r, uint32_t result, const DoviSignalsState& state) {
        r->results.push_back(result);
        r->states.push_back(state);
      },
      record);
}

// A watcher on the test's thread watching one portal of a loopback pair.
class SimpleWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = {sizeof(pexa::PexaAPI)};
    ASSERT_EQ(pexa::kResultOk, pexa::PexaGetAPI(&api_));
    // One node on the loopback driver. sender_ and watched_ are the two ends of the portal pair,
    // and the tests make watched_ readable by putting on sender_.
    ASSERT_EQ(pexa::kResultOk, api_.CreateNode(&pexa::LoopbackDriver(), 1, nullptr, &node_));
    ASSERT_EQ(pexa::kResultOk, api_.OpenPortals(node_, 0, nullptr, &sender_, &watched_));
  }
  void TearDown() override {
    runner_->RunUntilIdle();
    for (uint64_t handle : {sender_, watched_, node_}) {
      // A handle a test has set to 0, as the closed watched portal is, is skipped.
      if (handle)
        api_.Close(handle, 0, nullptr);
    }
  }

  void Put(const char* text) {
    ASSERT_EQ(pexa::kResultOk, api_.Put(sender_, text, strlen(text), nullptr, 0, 0, nullptr));
  }
  // Runs the next posted task; false when there is none.
  bool RunOne() {
    base::TestSingleThreadTaskRunner::Posted next;
    if (!runner_->TakeNext(&next))
      return false;
    std::move(next.task).Run();
    return true;
  }
  bool GetOne() {
    char buffer[64];
    size_t num_bytes = sizeof(buffer), num_handles = 0;
    // True only when a parcel of at most 64 bytes and no handles was read from watched_.
    return api_.Get(watched_, 0, nullptr, buffer, &num_bytes, nullptr, &num_handles, nullptr) ==
           pexa::kResultOk;
  }

  // Declared first, so the layer's entry points are installed before any other member is built and
  // removed after all of them are destroyed.
  test::ScopedEntryPoints entry_points_;
  base::ScopedRefPtr<base::TestSingleThreadTaskRunner> runner_ =
      base::MakeRefCounted<base::TestSingleThreadTaskRunner>();
  // Makes runner_ the thread's default, which every watcher built without a runner posts to.
  base::SingleThreadTaskRunner::CurrentDefaultHandle runner_handle_{runner_};
  pexa::PexaAPI api_;
  uint64_t node_ = 0, sender_ = 0, watched_ = 0;
  ReadyRecord record_;
};

TEST_F(SimpleWatcherTest, AutomaticWatcherReportsAgainWhileTheConditionHolds) {
  SimpleWatcher watcher("SimpleWatcherTest", SimpleWatcher::ArmingPolicy::kAutomatic);
  ASSERT_EQ(pexa::kResultOk, watcher.Watch(watched_, kDoviSignalReadable, Recorder(&record_)));
  // The trap was armed on an unreadable portal, so nothing is posted until the put.
  EXPECT_FALSE(RunOne());  // Armed: nothing to report yet.
  Put("a");
  ASSERT_TRUE(RunOne());
  ASSERT_EQ(1u, record_.results.size());
  EXPECT_EQ(kDoviResultOk, record_.results[0]);
  EXPECT_TRUE(record_.states[0].satisfied_signals & kDoviSignalReadable);
  // Unread, the parcel is reported again after each re-arm.
  ASSERT_TRUE(RunOne());
  ASSERT_TRUE(RunOne());
  // Each run is one report followed by a re-arm. The still-readable portal makes that re-arm fail
  // and post the next report, giving three reports so far.
  EXPECT_EQ(3u, record_.results.size());
  ASSERT_TRUE(GetOne());
  ASSERT_TRUE(RunOne());   // The report posted before the read...
  EXPECT_FALSE(RunOne());  // ...re-armed the trap, which now waits.
  EXPECT_EQ(4u, record_.results.size());
  Put("b");
  ASSERT_TRUE(RunOne());
  EXPECT_EQ(5u, record_.results.size());
}

TEST_F(SimpleWatcherTest, ManualWatcherWaitsToBeArmed) {
  SimpleWatcher watcher("SimpleWatcherTest", SimpleWatcher::ArmingPolicy::kManual);
  ASSERT_EQ(pexa::kResultOk, watcher.Watch(watched_, kDoviSignalReadable, Recorder(&record_)));
  Put("a");
  // RunUntilIdle returns the number of tasks run, so 0 means nothing was posted.
  EXPECT_EQ(0u, runner_->RunUntilIdle());  // Never armed.
  watcher.ArmOrNotify();                   // Already met: a notification is posted.
  EXPECT_EQ(1u, runner_->RunUntilIdle());
  EXPECT_EQ(1u, record_.results.size());
  EXPECT_EQ(0u, runner_->RunUntilIdle());  // And no re-arm of its own.
}

TEST_F(SimpleWatcherTest, ClosingTheWatchedPortalEndsTheWatch) {
  SimpleWatcher watcher("SimpleWatcherTest", SimpleWatcher::ArmingPolicy::kAutomatic);
  ASSERT_EQ(pexa::kResultOk, watcher.Watch(watched_, kDoviSignalReadable, Recorder(&record_)));
  // Closing the watched portal makes the trap deliver a cancellation, which ends the watch in
  // OnHandleReady.
  api_.Close(watched_, 0, nullptr);
  // Zeroed so TearDown does not close the portal a second time.
  watched_ = 0;
  runner_->RunUntilIdle();
  ASSERT_EQ(1u, record_.results.size());
  EXPECT_EQ(kDoviResultCancelled, record_.results[0]);
  EXPECT_FALSE(watcher.IsWatching());
  watcher.ArmOrNotify();  // Not watching: nothing.
  EXPECT_EQ(0u, runner_->RunUntilIdle());
}

TEST_F(SimpleWatcherTest, NotificationsOfAnEarlierWatchAreIgnored) {
  SimpleWatcher watcher("SimpleWatcherTest", SimpleWatcher::ArmingPolicy::kManual);
  ASSERT_EQ(pexa::kResultOk, watcher.Watch(watched_, kDoviSignalReadable, Recorder(&record_)));
  Put("a");
  watcher.ArmOrNotify();  // Posted for watch 1.
  // Cancel moves the id from 1 to 2 and the new Watch moves it to 3, so the id-1 task is dropped.
  // The second watch is manual and never armed, so it stays quiet.
  watcher.Cancel();
  ReadyRecord second;
  ASSERT_EQ(pexa::kResultOk, watcher.Watch(watched_, kDoviSignalPeerClosed, Recorder(&second)));
  runner_->RunUntilIdle();
  EXPECT_TRUE(record_.results.empty());
  EXPECT_TRUE(second.results.empty());
}

TEST_F(SimpleWatcherTest, ADestroyedWatcherGetsNothing) {
  auto watcher =
      std::make_unique<SimpleWatcher>("SimpleWatcherTest", SimpleWatcher::ArmingPolicy::kManual);
  ASSERT_EQ(pexa::kResultOk, watcher->Watch(watched_, kDoviSignalReadable, Recorder(&record_)));
  Put("a");
  watcher->ArmOrNotify();
  // Destroying the watcher invalidates its weak pointers, so the posted notification does nothing.
  watcher.reset();
  runner_->RunUntilIdle();
  EXPECT_TRUE(record_.results.empty());
}

// ---------------------------------------------------------------------------------------------
// Arm results played by a table of the test's own

pexa::Result g_arm_answer = pexa::kResultOk;
// Copied into the first event slot when the played answer is failed precondition.
DoviTrapEvent g_arm_event = {};
int g_arm_count = 0;

// Counts every arm and returns g_arm_answer. For failed precondition it fills one blocking event,
// as SimpleWatcher offers room for exactly one.
pexa::Result PlayedArmTrap(uint64_t, const void*, uint32_t* count, DoviTrapEvent* events) {
  ++g_arm_count;
  if (g_arm_answer == pexa::kResultFailedPrecondition && *count >= 1) {
    events[0] = g_arm_event;
    *count = 1;
  }
  return g_arm_answer;
}

class SimpleWatcherPlayedArmTest : public SimpleWatcherTest {
 protected:
  void SetUp() override {
    SimpleWatcherTest::SetUp();
    // Copies the installed entry points and replaces only ArmTrap, so trap creation, triggers and
    // closing stay real.
    table_ = GetDoviEntryPoints();
    table_.ArmTrap = &PlayedArmTrap;
    // Installed over the fixture's entry points, and reset in TearDown before the base fixture's
    // teardown.
    played_.emplace(table_);
    g_arm_count = 0;
  }
  void TearDown() override {
    played_.reset();
    SimpleWatcherTest::TearDown();
  }

  DoviEntryPoints table_;
  std::optional<test::ScopedEntryPoints> played_;
};

TEST_F(SimpleWatcherPlayedArmTest, NotFoundPostsNothing) {
  g_arm_answer = pexa::kResultNotFound;
  SimpleWatcher watcher("SimpleWatcherTest", SimpleWatcher::ArmingPolicy::kAutomatic);
  ASSERT_EQ(pexa::kResultOk, watcher.Watch(watched_, kDoviSignalReadable, Recorder(&record_)));
  // Not found counts as a cancellation already on its way: one arm and no posted task.
  EXPECT_EQ(1, g_arm_count);
  EXPECT_EQ(0u, runner_->pending());
}

TEST_F(SimpleWatcherPlayedArmTest, FailedPreconditionRunsOnceAndNeverReArms) {
  g_arm_answer = pexa::kResultFailedPrecondition;
  // The played event's result is failed precondition, and it reports peer-closed as satisfied.
  g_arm_event = {sizeof(DoviTrapEvent), 0, 0, kDoviResultFailedPrecondition, kDoviSignalPeerClosed,
                 kDoviSignalPeerClosed, 0};
  SimpleWatcher watcher("SimpleWatcherTest", SimpleWatcher::ArmingPolicy::kAutomatic);
  ASSERT_EQ(pexa::kResultOk, watcher.Watch(watched_, kDoviSignalReadable, Recorder(&record_)));
  runner_->RunUntilIdle();
  ASSERT_EQ(1u, record_.results.size());
  EXPECT_EQ(kDoviResultFailedPrecondition, record_.results[0]);
  EXPECT_EQ(kDoviSignalPeerClosed, record_.states[0].satisfied_signals);
  // Only one arm: the failed-precondition result stops the automatic re-arm, yet the watch stays
  // open.
  EXPECT_EQ(1, g_arm_count);
  EXPECT_TRUE(watcher.IsWatching());
}

TEST_F(SimpleWatcherPlayedArmTest, OtherFailuresReportResultZeroWithNoSignals) {
  g_arm_answer = pexa::kResultInvalidArgument;
  SimpleWatcher watcher("SimpleWatcherTest", SimpleWatcher::ArmingPolicy::kManual);
  ASSERT_EQ(pexa::kResultOk, watcher.Watch(watched_, kDoviSignalReadable, Recorder(&record_)));
  watcher.ArmOrNotify();
  runner_->RunUntilIdle();
  ASSERT_EQ(1u, record_.results.size());
  // Any other arm error posts result 0 with both signal sets empty.
  EXPECT_EQ(0u, record_.results[0]);
  EXPECT_EQ(0u, record_.states[0].satisfied_signals);
  EXPECT_EQ(0u, record_.states[0].satisfiable_signals);
}

// A nested run loop re-arms the watchers of the dispatches in progress on its thread.
TEST_F(SimpleWatcherPlayedArmTest, NestedRunLoopReArmsDispatchingWatchers) {
  g_arm_answer = pexa::kResultOk;
  // A thread of its own, so the observer, the run loop and the thread-local tracker chain all
  // belong to that thread.
  base::Thread thread("WatcherNestingThread");
  ASSERT_TRUE(thread.Start());
  base::WaitableEvent done;
  int arms_in_nested_loop = -1;
  thread.GetTaskRunner()->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](uint64_t portal, int* arms, base::WaitableEvent* finished) {
            SimpleWatcher outer("Outer", SimpleWatcher::ArmingPolicy::kManual);
            SimpleWatcher inner("Inner", SimpleWatcher::ArmingPolicy::kManual);
            auto gone =
                std::make_unique<SimpleWatcher>("Gone", SimpleWatcher::ArmingPolicy::kManual);
            auto nothing = base::BindRepeating([](uint32_t, const DoviSignalsState&) {});
            outer.Watch(portal, kDoviSignalReadable, nothing);
            inner.Watch(portal, kDoviSignalPeerClosed, nothing);
            gone->Watch(portal, kDoviSignalReadable, nothing);
            WatcherNestingObserver observer;
            // The trackers chain innermost first: inner, then gone, then outer. Gone's watcher is
            // destroyed next, leaving its tracker with a dead weak pointer.
            WatcherDispatchTracker outer_dispatch(outer.AsWeakPtr());
            WatcherDispatchTracker gone_dispatch(gone->AsWeakPtr());
            WatcherDispatchTracker inner_dispatch(inner.AsWeakPtr());
            gone.reset();
            // Only arms from here on are counted, and those come from the observer alone.
            g_arm_count = 0;
            base::RunLoop nested(base::RunLoop::Type::kNestableTasksAllowed);
            base::SingleThreadTaskRunner::GetCurrentDefault()->PostTask(
                FROM_HERE, base::BindOnce([](base::RunLoop* loop) { loop->Quit(); }, &nested));
            // Starting the nested loop calls OnBeginNestedRunLoop, which arms inner and outer and
            // skips gone. The quit task posted above ends the loop.
            nested.Run();
            *arms = g_arm_count;
            finished->Signal();
          },
          watched_, &arms_in_nested_loop, &done));
  done.Wait();
  thread.Stop();
  // The outer and inner watchers, not the one that is gone.
  EXPECT_EQ(2, arms_in_nested_loop);
}

}  // namespace
}  // namespace dovi
