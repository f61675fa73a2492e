// The bound on captures that run at once: captures up to the bound never wait, one beyond it
// waits until a turn is given back, and waiting captures run in the order they asked. No test
// here sleeps for time: each waits for a state it can observe.

#include "crash/handler/capture_turns.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/synchronization/lock.h"

namespace snagwell {
namespace {

// Waits until `turns` counts `waiting` callers waiting for a turn.
void UntilWaiting(const CaptureTurns& turns, int waiting) {
  while (turns.waiting() != waiting)
    ::Sleep(1);
}

TEST(CaptureTurnsTest, AsManyCapturesAsTheBoundRunWithoutWaiting) {
  for (const int bound : {1, 4, kMaxCapturesAtOnce}) {
    CaptureTurns turns(bound);
    std::vector<CaptureTurns::Turn> held;
    for (int i = 0; i < bound; ++i)
      held.push_back(turns.Take());  // Would never return if it waited.
    EXPECT_EQ(bound, turns.running()) << bound;
    EXPECT_EQ(0, turns.waiting()) << bound;
    held.clear();
    EXPECT_EQ(0, turns.running()) << bound;
  }
}

TEST(CaptureTurnsTest, ACaptureBeyondTheBoundRunsOnlyOnceATurnIsGivenBack) {
  CaptureTurns turns(2);
  std::optional<CaptureTurns::Turn> first(turns.Take());
  const CaptureTurns::Turn second = turns.Take();
  std::atomic<bool> ran{false};
  std::thread third([&] {
    const CaptureTurns::Turn turn = turns.Take();
    ran = true;
  });
  UntilWaiting(turns, 1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(2, turns.running());
  first.reset();
  third.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(1, turns.running());
  EXPECT_EQ(0, turns.waiting());
}

TEST(CaptureTurnsTest, WaitingCapturesRunInTheOrderTheyAsked) {
  constexpr int kWaiting = 8;
  CaptureTurns turns(1);
  std::optional<CaptureTurns::Turn> held(turns.Take());
  base::Lock lock;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiting; ++i) {
    threads.emplace_back([&, i] {
      const CaptureTurns::Turn turn = turns.Take();
      base::AutoLock hold(lock);
      order.push_back(i);
    });
    UntilWaiting(turns, i + 1);  // Its ticket is taken before the next thread starts.
  }
  held.reset();
  for (std::thread& thread : threads)
    thread.join();
  std::vector<int> expected;
  for (int i = 0; i < kWaiting; ++i)
    expected.push_back(i);
  EXPECT_EQ(expected, order);
}

TEST(CaptureTurnsTest, AMovedTurnIsGivenBackOnce) {
  CaptureTurns turns(1);
  {
    CaptureTurns::Turn taken = turns.Take();
    const CaptureTurns::Turn moved(std::move(taken));
    EXPECT_EQ(1, turns.running());
  }
  EXPECT_EQ(0, turns.running());
  const CaptureTurns::Turn again = turns.Take();
  EXPECT_EQ(1, turns.running());
}

}  // namespace
}  // namespace snagwell
