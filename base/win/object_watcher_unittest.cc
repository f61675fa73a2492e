#include "base/win/object_watcher.h"

#include <windows.h>

#include <atomic>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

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
    ASSERT_TRUE(watcher.StartWatchingOnce(object.handle(), BindOnce([&] { ++runs; })));
  }  // Destroyed while watching.
  object.Signal();
  ::Sleep(50);
  EXPECT_EQ(0, runs.load());
}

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

}  // namespace
}  // namespace base
