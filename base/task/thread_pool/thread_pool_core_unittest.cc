/*
 * Tests for the thread pool core; most of them start a pool of their own. They cover how sequenced
 * runners order tasks and keep them from overlapping, whether a parallel runner runs tasks at
 * once, delayed posts through both the static facade and a runner, and how starting and destroying
 * a pool changes the installed instance. They also cover which thread group a priority and policy
 * pair maps to, and the per-thread running-priority scopes. Pool tests end with FlushForTesting so
 * that every posted task has finished before the stack state it points to goes away.
 */
#include "base/task/thread_pool/thread_pool_core.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/running_task_priority.h"
#include "base/threading/platform_thread.h"
#include "testing/immediate_crash_death_test.h"

namespace base {
namespace internal {
namespace {

// Each test gets a started pool with four foreground slots, installed as ThreadPoolInstance
// because the default InitParams leave installing on.
class ThreadPoolCoreTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_unique<ThreadPoolCore>("Test");
    ThreadPoolCore::InitParams params;
    params.max_foreground_tasks = 4;
    pool_->Start(params);
  }
  std::unique_ptr<ThreadPoolCore> pool_;
};

// Many threads post to one sequenced runner; inside each task nothing else of the sequence
// may run, and each poster's tasks must arrive in its posting order.
TEST_F(ThreadPoolCoreTest, SequenceRunsOneTaskAtATimeInPostingOrder) {
  // 8 posters × 400 tasks each gives the 3200 runs expected at the end.
  constexpr int kPosters = 8;
  constexpr int kTasksEach = 400;
  auto runner = pool_->CreateTaskRunner(TaskTraits());
  struct State {
    std::atomic<int> in_task{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> out_of_order{0};
    std::atomic<int> not_in_sequence{0};
    // Indexed by poster: each slot holds the index of the next task expected from that poster, and
    // only tasks of the sequence touch it.
    int next_expected[kPosters] = {};
    std::atomic<int> ran{0};
  } state;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    // p is captured by value because the loop variable changes while the poster threads are still
    // running.
    posters.emplace_back([&, p] {
      for (int i = 0; i < kTasksEach; ++i) {
        runner->PostTask(FROM_HERE, BindOnce(
                                        [](State* s, SequencedTaskRunner* r, int p, int i) {
                                          // fetch_add returns the count from before this task
                                          // entered, so anything but 0 means another task of the
                                          // same sequence is running now.
                                          if (s->in_task.fetch_add(1) != 0)
                                            ++s->overlaps;
                                          if (!r->RunsTasksInCurrentSequence())
                                            ++s->not_in_sequence;
                                          // Unsynchronized on purpose: the sequence is the lock.
                                          if (s->next_expected[p] != i)
                                            ++s->out_of_order;
                                          s->next_expected[p] = i + 1;
                                          s->in_task.fetch_sub(1);
                                          ++s->ran;
                                        },
                                        &state, runner.get(), p, i));
      }
    });
  }
  // Joining first ensures all 3200 posts were made, so the flush below waits for every one of
  // them.
  for (auto& t : posters)
    t.join();
  pool_->FlushForTesting();
  EXPECT_EQ(state.ran.load(), kPosters * kTasksEach);
  EXPECT_EQ(state.overlaps.load(), 0);
  EXPECT_EQ(state.out_of_order.load(), 0);
  EXPECT_EQ(state.not_in_sequence.load(), 0);
  // Outside any task, the test thread is not in the runner's sequence.
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
}

TEST_F(ThreadPoolCoreTest, ParallelRunnerTasksMayRunAtOnce) {
  auto runner = pool_->CreateParallelTaskRunner(TaskTraits());
  // Each task announces itself and then waits for the other, so each sees the other only when
  // both run at once. The wait is bounded (30 s): a pool that ran them one after the other
  // fails here, after the deadline, instead of hanging.
  WaitableEvent a_started, b_started;
  std::atomic<bool> a_saw_b{false}, b_saw_a{false};
  auto meet = [](WaitableEvent* mine, WaitableEvent* other, std::atomic<bool>* saw) {
    mine->Signal();
    saw->store(other->TimedWait(TimeDelta::FromSeconds(30)));
  };
  ASSERT_TRUE(runner->PostTask(FROM_HERE, BindOnce(meet, &a_started, &b_started, &a_saw_b)));
  ASSERT_TRUE(runner->PostTask(FROM_HERE, BindOnce(meet, &b_started, &a_started, &b_saw_a)));
  // The flush returns only after both tasks ended, so both bools are final and the events outlive
  // the tasks that use them.
  pool_->FlushForTesting();
  EXPECT_TRUE(a_saw_b.load());
  EXPECT_TRUE(b_saw_a.load());
}

TEST_F(ThreadPoolCoreTest, DelayedTasksRunAfterTheirDelayThroughFacadeAndRunner) {
  WaitableEvent ran_facade, ran_runner;
  const TimeTicks start = TimeTicks::Now();
  // The facade posts to the installed pool_, while the runner below posts to pool_ directly; both
  // delays are 30 ms.
  ASSERT_TRUE(ThreadPool::PostDelayedTask(
      FROM_HERE, BindOnce([](WaitableEvent* e) { e->Signal(); }, &ran_facade),
      TimeDelta::FromMilliseconds(30)));
  auto runner = pool_->CreateTaskRunner(TaskTraits());
  ASSERT_TRUE(runner->PostDelayedTask(FROM_HERE,
                                      BindOnce([](WaitableEvent* e) { e->Signal(); }, &ran_runner),
                                      TimeDelta::FromMilliseconds(30)));
  ran_facade.Wait();
  ran_runner.Wait();
  pool_->FlushForTesting();
  // 29 rather than 30 ms leaves a 1 ms margin below the requested delay.
  EXPECT_GE(TimeTicks::Now() - start, TimeDelta::FromMilliseconds(29));
}

TEST_F(ThreadPoolCoreTest, FacadeReachesInstalledPoolAndRefusesOnceItIsGone) {
  EXPECT_EQ(ThreadPoolInstance::Get(), pool_.get());
  WaitableEvent ran;
  ASSERT_TRUE(
      ThreadPool::PostTask(FROM_HERE, BindOnce([](WaitableEvent* e) { e->Signal(); }, &ran)));
  ran.Wait();
  pool_->FlushForTesting();
  // This runner is created while pool_ is still the installed instance.
  auto old_runner = pool_->CreateTaskRunner(TaskTraits());
  {
    // A runner of a pool that is no longer the current one refuses.
    ThreadPoolCore next("Next");
    // Starting a second pool with default params replaces pool_ as the installed instance.
    next.Start(ThreadPoolCore::InitParams());
    EXPECT_EQ(ThreadPoolInstance::Get(), &next);
    // ADD_FAILURE marks the test failed if the refused task ever runs.
    EXPECT_FALSE(old_runner->PostTask(FROM_HERE, BindOnce([] { ADD_FAILURE(); })));
  }
  // Destroying next leaves no instance installed; pool_ is not restored, so the facade refuses
  // below.
  EXPECT_EQ(ThreadPoolInstance::Get(), nullptr);
  EXPECT_FALSE(ThreadPool::PostTask(FROM_HERE, BindOnce([] { ADD_FAILURE(); })));
}

// This runs without the fixture, so no pool is installed: only nullptr counts as current, and a
// pool that was built but never started does not.
TEST(PooledTaskRunnerDelegateTest, WithNoPoolOnlyNullIsCurrent) {
  EXPECT_TRUE(PooledTaskRunnerDelegate::IsCurrentDelegate(nullptr));
  ThreadPoolCore unstarted("X");
  EXPECT_FALSE(PooledTaskRunnerDelegate::IsCurrentDelegate(&unstarted));
}

TEST(ThreadPoolCoreChooseTest, FirstPresentGroupOfEachRow) {
  ThreadPoolCore pool("Choose");
  ThreadPoolCore::InitParams params;
  // install = false keeps this pool out of ThreadPoolInstance, so the global instance is left
  // alone.
  params.install = false;
  params.max_foreground_tasks = 1;
  pool.Start(params);
  TaskTracker* tracker = pool.task_tracker();
  auto utility = std::make_unique<ThreadGroup>("U", ThreadType::kDefault, tracker, &pool);
  auto high = std::make_unique<ThreadGroup>("H", ThreadType::kDefault, tracker, &pool);
  ThreadGroup* u = utility.get();
  ThreadGroup* h = high.get();
  ThreadGroup* fg = pool.foreground_group();
  // Two of the four group slots are left empty; the table shows that a row whose group is absent
  // falls back to the foreground group.
  pool.SetGroupsForTesting(std::move(utility), nullptr, std::move(high), nullptr);
  struct Case {
    int32_t priority;
    uint8_t policy;
    ThreadGroup* expected;
  } cases[] = {{0, 0, u}, {1, 0, u}, {0, 1, fg}, {1, 1, fg}, {2, 0, fg},
               {3, 0, h}, {3, 1, h}, {4, 0, h},  {5, 1, h}};
  for (const Case& c : cases) {
    // The trace value packs the case as priority × 10 + policy, so 31 means priority 3 with policy
    // 1.
    SCOPED_TRACE(c.priority * 10 + c.policy);
    EXPECT_EQ(pool.ChooseThreadGroup(c.priority, c.policy), c.expected);
  }
  pool.SetGroupsForTesting(nullptr, nullptr, nullptr, nullptr);
  // With every group slot cleared, even priority 3 lands in fg.
  EXPECT_EQ(pool.ChooseThreadGroup(3, 0), fg);  // Not the utility group.
}

TEST(RunningTaskPriorityTest, RunningPriorityIsCappedByTheThreadTypeAndNests) {
  // A fresh thread keeps the thread-type change away from the test's main thread.
  std::thread([] {
    PlatformThread::SetCurrentThreadType(ThreadType::kBelowNormal);
    // On a below-normal thread the posting priority is 1 even with no scope open.
    EXPECT_EQ(GetPostingPriority(), 1);
    {
      ScopedRunningTaskPriority outer(2);
      // The outer scope asks for 2 but is capped at the thread's 1.
      EXPECT_EQ(GetPostingPriority(), 1);
      {
        ScopedRunningTaskPriority inner(0);
        // A nested lower priority takes effect, and leaving it restores the capped outer value.
        EXPECT_EQ(GetPostingPriority(), 0);
      }
      EXPECT_EQ(GetPostingPriority(), 1);
    }
  }).join();
}

TEST(RunningTaskPriorityDeathTest, LeavingDroppingScopeTooOftenEndsTheProcess) {
  // Ending a dropping block that was never begun on this thread must crash at once.
  EXPECT_IMMEDIATE_CRASH(EndDroppingBlockShutdownTasksOnThread());
}

}  // namespace
}  // namespace internal
}  // namespace base
