/*
 * Tests of PeriodicTask using a runner whose posted tasks run only when the test calls RunNext,
 * and a clock the test sets in milliseconds, so each posted delay can be checked against the grid
 * of the period. Also tests the weak-pointer helpers the task relies on.
 */
#include "tracing/base/periodic_task.h"

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/base/time.h"

namespace lumetra {
namespace {

// A runner whose posted tasks the test runs by hand, with the delays recorded.
class ManualRunner : public TracingTaskRunner {
 public:
  void PostTask(std::function<void()> task) override { tasks.emplace_back(std::move(task), 0); }
  void PostDelayedTask(std::function<void()> task, uint32_t delay_ms) override {
    tasks.emplace_back(std::move(task), delay_ms);
  }
  void AddHandleWatch(void*, std::function<void()>) override {}
  void RemoveHandleWatch(void*) override {}
  bool RunsTasksOnCurrentThread() const override { return true; }

  // Runs the oldest posted task and returns the delay it was posted with.
  uint32_t RunNext() {
    auto [task, delay] = std::move(tasks.front());
    tasks.pop_front();
    task();
    return delay;
  }

  std::deque<std::pair<std::function<void()>, uint32_t>> tasks;
};

class MillisecondClock : public ClockApi {
 public:
  // At 1000000 counts per second each count is a microsecond, so the counter reads as now_ms
  // milliseconds.
  int64_t QueryPerformanceCounter() override { return now_ms * 1000; }
  int64_t QueryPerformanceFrequency() override { return 1000000; }
  std::optional<uint64_t> QueryThreadCycleTime() override { return std::nullopt; }
  uint64_t ReadTsc() override { return 0; }
  std::string LocalUtcOffsetText() override { return ""; }
  int64_t now_ms = 0;
};

class PeriodicTaskTest : public ::testing::Test {
 protected:
  MillisecondClock clock_;
  // Declared after clock_, so it is built after the clock and destroyed before it.
  ScopedClockApiForTesting scoped_clock_{&clock_};
  ManualRunner runner_;
  int runs_ = 0;

  PeriodicTaskArgs Args(uint32_t period, bool one_shot = false, bool immediately = false) {
    PeriodicTaskArgs args;
    args.period_ms = period;
    args.task = [this] { ++runs_; };
    args.one_shot = one_shot;
    args.start_first_task_immediately = immediately;
    return args;
  }
};

TEST_F(PeriodicTaskTest, NothingStartsWithoutAPeriodOrATask) {
  PeriodicTask task(&runner_);
  // Period 0 returns before anything is stored; a period with an empty task then does the same.
  task.Start(Args(0));
  PeriodicTaskArgs no_task;
  no_task.period_ms = 10;
  task.Start(std::move(no_task));
  EXPECT_FALSE(task.is_started());
  EXPECT_TRUE(runner_.tasks.empty());
}

TEST_F(PeriodicTaskTest, RunsLandOnMultiplesOfThePeriod) {
  clock_.now_ms = 12345;
  PeriodicTask task(&runner_);
  task.Start(Args(1000));
  ASSERT_EQ(1u, runner_.tasks.size());
  // 12345 ms is 345 past a multiple of 1000, so the first run waits 655.
  EXPECT_EQ(655u, runner_.tasks.front().second);
  clock_.now_ms = 13000;
  runner_.RunNext();
  EXPECT_EQ(1, runs_);
  // The successor was posted before the run, from the clock at 13000 ms.
  ASSERT_EQ(1u, runner_.tasks.size());
  EXPECT_EQ(1000u, runner_.tasks.front().second);
  // A late run falls back onto the grid.
  clock_.now_ms = 14250;
  runner_.RunNext();
  // The successor is posted at 14250, which is 250 past a multiple, so it waits 750 ms.
  EXPECT_EQ(750u, runner_.tasks.front().second);
}

TEST_F(PeriodicTaskTest, OneShotRunsOnceAfterAPeriod) {
  clock_.now_ms = 12345;
  PeriodicTask task(&runner_);
  task.Start(Args(1000, /*one_shot=*/true));
  // A one-shot waits the whole period, not just the rest of it to the next multiple.
  EXPECT_EQ(1000u, runner_.tasks.front().second);
  runner_.RunNext();
  EXPECT_EQ(1, runs_);
  // The one-shot resets itself before running, so no successor is posted and the task reads as
  // stopped.
  EXPECT_TRUE(runner_.tasks.empty());
  EXPECT_FALSE(task.is_started());
}

TEST_F(PeriodicTaskTest, RunImmediatelyAddsARunWithoutReplacingTheDelayedOne) {
  PeriodicTask task(&runner_);
  task.Start(Args(1000, /*one_shot=*/true, /*immediately=*/true));
  // The immediate run happens inside Start, and the delayed run is posted as well.
  EXPECT_EQ(1, runs_);
  ASSERT_EQ(1u, runner_.tasks.size());
  runner_.RunNext();
  EXPECT_EQ(2, runs_);
}

TEST_F(PeriodicTaskTest, ResetAndRestartDropPostedRuns) {
  PeriodicTask task(&runner_);
  task.Start(Args(100));
  task.Reset();
  // The run posted before Reset carries the old generation, so it does nothing and posts no
  // successor.
  runner_.RunNext();
  EXPECT_EQ(0, runs_);
  EXPECT_TRUE(runner_.tasks.empty());  // no successor either

  task.Start(Args(100));
  // Each Start resets first and bumps the generation, so only the second start's run is live.
  task.Start(Args(100));
  ASSERT_EQ(2u, runner_.tasks.size());
  runner_.RunNext();  // from the first start: dropped
  EXPECT_EQ(0, runs_);
  runner_.RunNext();
  EXPECT_EQ(1, runs_);
}

TEST_F(PeriodicTaskTest, RunsPostedBeforeDestructionDoNothing) {
  {
    PeriodicTask task(&runner_);
    task.Start(Args(100));
  }
  // The posted run's weak pointer reads null once the task is destroyed.
  runner_.RunNext();
  EXPECT_EQ(0, runs_);
}

TEST(WeakRunnerTest, TasksOfADestroyedRunnerDoNothing) {
  ManualRunner runner;
  int runs = 0;
  {
    WeakRunner weak(&runner);
    weak.PostTask([&runs] { ++runs; });
    weak.PostDelayedTask([&runs] { ++runs; }, 5);
    runner.RunNext();
    EXPECT_EQ(1, runs);
  }
  // The delayed task stays queued with its delay of 5 after the WeakRunner is gone, but running it
  // leaves the count unchanged.
  EXPECT_EQ(5u, runner.RunNext());
  EXPECT_EQ(1, runs);
}

TEST(WeakPtrTest, ReadsNullOnceTheObjectIsGone) {
  struct Object {
    Object() : owner(this) {}
    WeakPtrOwner<Object> owner;
  };
  WeakPtr<Object> weak;
  {
    Object object;
    // The owner is built with the object's own address and hands out pointers that read null once
    // the object is destroyed.
    weak = object.owner.GetWeakPtr();
    EXPECT_EQ(&object, weak.get());
  }
  EXPECT_EQ(nullptr, weak.get());
  EXPECT_FALSE(weak);
}

}  // namespace
}  // namespace lumetra
