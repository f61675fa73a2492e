/*
 * Tests that Signal wakes a waiter, that Broadcast wakes four waiters, and that Wait reports a
 * may-block scope to the thread's blocking observer only when not declared idle.
 */
#include "base/synchronization/condition_variable.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/synchronization/lock.h"
#include "base/task/scoped_blocking_call_internal.h"

namespace base {
namespace {

TEST(ConditionVariableTest, SignalWakesAWaiterThatRetestsItsPredicate) {
  Lock lock;
  ConditionVariable condition(&lock);
  bool ready = false;
  int consumed = 0;
  std::thread consumer([&] {
    // The consumer checks ready under the lock, so the test passes whether or not it reaches Wait
    // before ready is set.
    AutoLock hold(lock);
    while (!ready)
      condition.Wait();
    ++consumed;
  });
  ::Sleep(10);
  {
    AutoLock hold(lock);
    ready = true;
  }
  condition.Signal();
  consumer.join();
  EXPECT_EQ(1, consumed);
}

TEST(ConditionVariableTest, BroadcastWakesEveryWaiter) {
  Lock lock;
  ConditionVariable condition(&lock);
  bool go = false;
  int waiting = 0;
  int finished = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      AutoLock hold(lock);
      ++waiting;
      while (!go)
        condition.Wait();
      ++finished;
    });
  }
  // Polls under the lock until all four threads have counted themselves. The AutoUnlock drops the
  // lock during the sleep so that the workers can take it, and its destructor takes the lock back
  // before AutoLock's destructor releases it.
  for (;;) {
    AutoLock hold(lock);
    if (waiting == 4)
      break;
    AutoUnlock release(lock);
    ::Sleep(1);
  }
  {
    AutoLock hold(lock);
    go = true;
  }
  condition.Broadcast();
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(4, finished);
}

TEST(ConditionVariableTest, WaitsInAMayBlockScopeUnlessIdle) {
  // Counts OnBlockingStarted calls on the waiting thread, and checks that each scope is may-block.
  struct Observer : BlockingCallObserver {
    void OnBlockingStarted(BlockingType type) override {
      ++started;
      EXPECT_EQ(BlockingType::kMayBlock, type);
    }
    void OnBlockingUpgraded() override {}
    void OnBlockingEnded() override {}
    int started = 0;
  };
  for (bool idle : {false, true}) {
    Lock lock;
    ConditionVariable condition(&lock);
    if (idle)
      condition.declare_only_used_while_idle();
    bool woken = false;
    std::atomic<bool> holding{false};
    // Written only by the waiter thread before it ends, so it can be read after join.
    int scopes = -1;
    std::thread waiter([&] {
      Observer observer;
      SetBlockingCallObserverForCurrentThread(&observer);
      {
        AutoLock hold(lock);
        holding = true;
        while (!woken)
          condition.Wait();
      }
      SetBlockingCallObserverForCurrentThread(nullptr);
      scopes = observer.started;
    });
    // The waiter holds the lock from `holding` until Wait() releases it, so once this thread
    // takes the lock below, the waiter is inside Wait().
    while (!holding)
      ::Sleep(1);
    {
      AutoLock hold(lock);
      woken = true;
    }
    condition.Signal();
    waiter.join();
    if (idle) {
      EXPECT_EQ(0, scopes);
    } else {
      // At least one, because a spurious wake-up makes the waiter call Wait again and open another
      // scope.
      EXPECT_GE(scopes, 1);
    }
  }
}

}  // namespace
}  // namespace base
