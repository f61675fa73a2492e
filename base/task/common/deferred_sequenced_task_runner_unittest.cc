/*
 * Tests DeferredSequencedTaskRunner against a test single-thread runner. It covers holding tasks
 * and forwarding them in order, passing on the target's post result, and which sequence the runner
 * reports before and after start. It also checks that held tasks are dropped on destruction and
 * that a second start crashes.
 */
#include "base/task/common/deferred_sequenced_task_runner.h"

#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/task/test/test_single_thread_task_runner.h"
#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

OnceClosure Record(std::vector<int>* order, int i) {
  return BindOnce([](std::vector<int>* o, int i) { o->push_back(i); }, order, i);
}

TEST(DeferredSequencedTaskRunnerTest, HoldsTasksInOrderUntilStarted) {
  auto runner = MakeRefCounted<DeferredSequencedTaskRunner>();
  auto target = MakeRefCounted<TestSingleThreadTaskRunner>();
  std::vector<int> order;
  EXPECT_TRUE(runner->PostTask(FROM_HERE, Record(&order, 1)));
  EXPECT_TRUE(
      runner->PostNonNestableDelayedTask(FROM_HERE, Record(&order, 2), TimeDelta::FromSeconds(3)));
  EXPECT_TRUE(runner->PostDelayedTask(FROM_HERE, Record(&order, 3), TimeDelta::FromSeconds(1)));
  EXPECT_FALSE(runner->Started());
  EXPECT_TRUE(order.empty());

  runner->StartWithTaskRunner(target);
  EXPECT_TRUE(runner->Started());
  // Delays arrive in posting order, not sorted: the 3-second non-nestable task comes before the
  // 1-second one.
  EXPECT_EQ(target->delays(), (std::vector<TimeDelta>{TimeDelta(), TimeDelta::FromSeconds(3),
                                                      TimeDelta::FromSeconds(1)}));
  TestSingleThreadTaskRunner::Posted posted;
  ASSERT_TRUE(target->TakeNext(&posted));
  EXPECT_TRUE(posted.nestable);
  // The first two tasks are taken and run by hand, leaving only task 3 for RunUntilIdle, which
  // gives the order 1, 2, 3.
  std::move(posted.task).Run();
  ASSERT_TRUE(target->TakeNext(&posted));
  EXPECT_FALSE(posted.nestable);
  std::move(posted.task).Run();
  target->RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DeferredSequencedTaskRunnerTest, StartedRunnerForwardsWithTheTargetsResult) {
  auto target = MakeRefCounted<TestSingleThreadTaskRunner>();
  auto runner = MakeRefCounted<DeferredSequencedTaskRunner>(target);
  runner->Start();
  std::vector<int> order;
  EXPECT_TRUE(runner->PostTask(FROM_HERE, Record(&order, 1)));
  target->set_refuse_posts(true);
  // Once started, the runner returns the target's result, so a refusing target makes both kinds of
  // posting fail.
  EXPECT_FALSE(runner->PostTask(FROM_HERE, Record(&order, 2)));
  EXPECT_FALSE(runner->PostNonNestableTask(FROM_HERE, Record(&order, 3)));
  target->RunUntilIdle();
  EXPECT_EQ(order, std::vector<int>{1});
}

TEST(DeferredSequencedTaskRunnerTest, SequenceIsTheCreatorsUntilStartedThenTheTargets) {
  auto runner = MakeRefCounted<DeferredSequencedTaskRunner>();
  EXPECT_TRUE(runner->RunsTasksInCurrentSequence());
  bool elsewhere = true;
  // Before start, a thread other than the creator is outside the sequence.
  std::thread([&] { elsewhere = runner->RunsTasksInCurrentSequence(); }).join();
  EXPECT_FALSE(elsewhere);

  // A target that belongs to another thread.
  ScopedRefPtr<TestSingleThreadTaskRunner> target;
  std::thread([&] { target = MakeRefCounted<TestSingleThreadTaskRunner>(); }).join();
  runner->StartWithTaskRunner(target);
  // After start the answer comes from the target, which was created on a thread that has ended, so
  // even the creator thread is outside it.
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
}

TEST(DeferredSequencedTaskRunnerTest, DestroyingAnUnstartedRunnerDropsItsTasks) {
  auto watch = std::make_shared<int>(0);
  std::weak_ptr<int> alive = watch;
  {
    auto runner = MakeRefCounted<DeferredSequencedTaskRunner>();
    runner->PostTask(FROM_HERE, BindOnce([](std::shared_ptr<int>) { FAIL(); }, std::move(watch)));
  }
  // The held task is destroyed with the runner without running (running would FAIL), so the shared
  // int is freed.
  EXPECT_TRUE(alive.expired());
}

TEST(DeferredSequencedTaskRunnerDeathTest, StartingTwiceEndsTheProcess) {
  auto runner =
      MakeRefCounted<DeferredSequencedTaskRunner>(MakeRefCounted<TestSingleThreadTaskRunner>());
  runner->Start();
  EXPECT_IMMEDIATE_CRASH(runner->Start());
}

}  // namespace
}  // namespace base
