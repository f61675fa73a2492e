/*
 * Tests ObjectWatcher with real Win32 events. The tests cover single firing, refusal of a second
 * watch, stopping before and during a callback, the trace written while stopping, and delivery
 * through a sequenced task runner when one is current. Without a current runner the callback runs
 * on the pool thread, so the tests wait on events and atomics. With one,
 * ObjectWatcherOnSequenceTest runs the posted task on the test thread.
 */
#include "base/win/object_watcher.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/test/test_sequenced_task_runner.h"
#include "base/time/time.h"
#include "testing/base_trace_recorder.h"

namespace base {
namespace {

// No task runner is current here, so the callback runs on a pool thread; `ran` lets the test wait
// for it.
TEST(ObjectWatcherTest, RunsTheCallbackOnceWhenSignaled) {
  WaitableEvent object;
  WaitableEvent ran;
  std::atomic<int> runs{0};
  ObjectWatcher watcher;
  ASSERT_TRUE(watcher.StartWatchingOnce(object.handle(), BindOnce([&] {
                                          ++runs;
                                          ran.Signal();
                                        })));
  EXPECT_TRUE(watcher.IsWatching());
  EXPECT_EQ(object.handle(), watcher.GetWatchedObject());
  // A second watch while one runs is refused.
  EXPECT_FALSE(watcher.StartWatchingOnce(object.handle(), BindOnce([] {})));

  object.Signal();
  EXPECT_TRUE(ran.TimedWait(TimeDelta::FromSeconds(10)));
  ::Sleep(20);
  // The 20 ms pause would leave room for a second run to show up.
  EXPECT_EQ(1, runs.load());
  // The fired wait is still registered until it is stopped.
  EXPECT_TRUE(watcher.StopWatching());
  EXPECT_FALSE(watcher.IsWatching());
  EXPECT_EQ(nullptr, watcher.GetWatchedObject());
}

TEST(ObjectWatcherTest, StopWatchingWithoutAWatchReturnsFalse) {
  ObjectWatcher watcher;
  EXPECT_FALSE(watcher.StopWatching());
}

// Unregistering the wait is a "base" slice inside the stop's allowance, closed before the
// stop returns.
TEST(ObjectWatcherTest, StoppingIsTracedAsTheUnregisterSlice) {
  WaitableEvent object;
  ObjectWatcher watcher;
  ASSERT_TRUE(watcher.StartWatchingOnce(object.handle(), BindOnce([] {})));
  testing_support::BaseTraceRecorder recorder;
  EXPECT_TRUE(watcher.StopWatching());
  const std::vector<std::string> names = recorder.Names();
  const auto unregister = std::find(names.begin(), names.end(), "UnregisterWaitEx");
  ASSERT_NE(unregister, names.end());
  EXPECT_EQ("ScopedAllowBaseSyncPrimitivesOutsideBlockingScope", names.front());
  int open = 0;
  for (const lumetra::test::DecodedEvent& event : recorder.Events()) {
    open += event.type == lumetra::kSliceBegin ? 1 : 0;
    open -= event.type == lumetra::kSliceEnd ? 1 : 0;
    EXPECT_GE(open, 0);
  }
  EXPECT_EQ(0, open);
}

// Stopped before the signal, so the first callback never runs.
TEST(ObjectWatcherTest, AStoppedWatchNeverRuns) {
  WaitableEvent object;
  std::atomic<int> runs{0};
  {
    ObjectWatcher watcher;
    ASSERT_TRUE(watcher.StartWatchingOnce(object.handle(), BindOnce([&] { ++runs; })));
    EXPECT_TRUE(watcher.StopWatching());
    object.Signal();
    ::Sleep(50);
    // The watcher can watch again after a stop.
    object.Reset();
    // Reset first so this second watch is not satisfied by the earlier signal; the destructor then
    // stops it.
    ASSERT_TRUE(watcher.StartWatchingOnce(object.handle(), BindOnce([&] { ++runs; })));
  }  // Destroyed while watching.
  object.Signal();
  ::Sleep(50);
  EXPECT_EQ(0, runs.load());
}

// The callback sleeps 100 ms after `entered`, so StopWatching returns true only after waiting for
// it to finish.
TEST(ObjectWatcherTest, StoppingWaitsForARunningCallback) {
  WaitableEvent object;
  WaitableEvent entered;
  std::atomic<bool> finished{false};
  ObjectWatcher watcher;
  ASSERT_TRUE(watcher.StartWatchingOnce(object.handle(), BindOnce([&] {
                                          entered.Signal();
                                          ::Sleep(100);
                                          finished = true;
                                        })));
  object.Signal();
  ASSERT_TRUE(entered.TimedWait(TimeDelta::FromSeconds(10)));
  EXPECT_TRUE(watcher.StopWatching());
  EXPECT_TRUE(finished.load());
}

// On a thread with a sequenced task runner, the callback comes back to that sequence.
class ObjectWatcherOnSequenceTest : public testing::Test {
 protected:
  // Declared before current_, so the runner exists when the handle makes it the current default
  // and the watcher posts to it.
  ScopedRefPtr<TestSequencedTaskRunner> runner_{new TestSequencedTaskRunner()};
  SequencedTaskRunner::CurrentDefaultHandle current_{runner_};
};

TEST_F(ObjectWatcherOnSequenceTest, CallbackRunsOnTheWatchingSequence) {
  WaitableEvent object;
  DWORD ran_on = 0;
  ObjectWatcher watcher;
  ASSERT_TRUE(watcher.StartWatchingOnce(object.handle(),
                                        BindOnce([&] { ran_on = ::GetCurrentThreadId(); })));
  object.Signal();
  // RunUntil runs the posted Signal task on this thread, so the thread ids match.
  EXPECT_TRUE(runner_->RunUntil([&] { return ran_on != 0; }, TimeDelta::FromSeconds(10)));
  EXPECT_EQ(::GetCurrentThreadId(), ran_on);
  EXPECT_TRUE(watcher.StopWatching());
}

TEST_F(ObjectWatcherOnSequenceTest, AStopDropsASignalAlreadyPosted) {
  WaitableEvent object;
  int runs = 0;
  ObjectWatcher watcher;
  ASSERT_TRUE(watcher.StartWatchingOnce(object.handle(), BindOnce([&] { ++runs; })));
  object.Signal();
  // Polls for up to about a second until the pool thread has posted the task.
  for (int i = 0; i < 1000 && runner_->pending() == 0; ++i)
    ::Sleep(1);
  ASSERT_EQ(1u, runner_->pending());
  // The stop invalidates the weak pointer, so running the posted task does nothing.
  EXPECT_TRUE(watcher.StopWatching());
  runner_->RunUntilIdle();
  EXPECT_EQ(0, runs);
}

}  // namespace
}  // namespace base
