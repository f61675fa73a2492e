/*
 * Tests a ThreadPoolCore's foreground group through the pool's public posting calls: the task cap,
 * the best-effort cap, will-block slot lending, reclaim of excess workers driven by an injected
 * clock, and a job's concurrency cap. A last test checks a worker delegate's purge-delay
 * arithmetic. Tasks block by spinning on a Gate and report into a Concurrency counter. The
 * fixture's TearDown opens the shared gate before destroying the pool, so no task is left spinning
 * while the pool joins its workers. Eventually gives every asynchronous condition a bounded wait.
 */
#include "base/task/thread_pool/thread_group.h"

#include <atomic>
#include <memory>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/test/manual_tick_clock.h"
#include "base/task/thread_pool/thread_pool_core.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {
namespace internal {
namespace {

// Polls `condition` for up to five seconds.
template <typename F>
bool Eventually(F condition) {
  // 500 rounds of 10 ms give the five-second bound.
  for (int i = 0; i < 500; ++i) {
    if (condition())
      return true;
    PlatformThread::Sleep(TimeDelta::FromMilliseconds(10));
  }
  // One more check after the last sleep, so a condition that turns true right at the deadline
  // still passes.
  return condition();
}

// A gate tasks spin on. Spinning, unlike an event wait, opens no blocking scope, which would
// lend the task's slot and let more tasks run.
struct Gate {
  std::atomic<bool> open{false};
  void Open() { open.store(true); }
  // Spins with yields until Open is called from another thread; the default (sequentially
  // consistent) atomics make the store visible to every spinning task.
  void Pass() const {
    while (!open.load())
      PlatformThread::YieldCurrentThread();
  }
};

// Tracks how many tasks run at once.
struct Concurrency {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  // Raises `peak` to the new running count. compare_exchange_weak reloads `seen` when it fails, so
  // the loop ends once peak is at least `now`. Example: running goes from 3 to 4 while peak is 3,
  // so the exchange stores 4; if another task already stored 5, the loop exits with peak left at
  // 5.
  void Enter() {
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  void Leave() {
    // `running` drops before `done` rises, so once a test sees done == N, those N tasks no longer
    // count as running.
    --running;
    ++done;
  }
};

class ThreadGroupTest : public testing::Test {
 protected:
  void StartPool(size_t max_tasks, size_t max_best_effort = 0,
                 TimeDelta reclaim = TimeDelta::FromSeconds(30), const TickClock* clock = nullptr,
                 size_t initial_max_tasks = 0) {
    // A fresh pool for each test; with the default InitParams it installs itself as the process's
    // pool. max_best_effort 0 means the foreground limit, and a null clock means the default
    // clock.
    pool_ = std::make_unique<ThreadPoolCore>("Test");
    ThreadPoolCore::InitParams params;
    params.max_foreground_tasks = max_tasks;
    params.max_best_effort_tasks = max_best_effort;
    params.reclaim_time = reclaim;
    params.clock = clock;
    params.initial_max_tasks = initial_max_tasks;
    pool_->Start(params);
  }
  void TearDown() override {
    // Opening the gate first lets any task still spinning return; otherwise the pool's destructor,
    // which joins the workers, would never finish.
    gate_.Open();
    pool_.reset();
  }
  void PostBlocking(TaskPriority priority, Gate* release, Concurrency* c) {
    TaskTraits traits;
    traits.priority = priority;
    // Each PostDelayedTask call with a zero delay makes its own parallel sequence, so only the
    // group's limits stop these tasks from running together.
    ASSERT_TRUE(pool_->PostDelayedTask(FROM_HERE, traits,
                                       BindOnce(
                                           [](Gate* release, Concurrency* c) {
                                             c->Enter();
                                             release->Pass();
                                             c->Leave();
                                           },
                                           release, c),
                                       TimeDelta()));
  }
  // Declared before `pool_`, so it is destroyed after the pool's workers are joined.
  Gate gate_;
  test::ManualTickClock clock_;  // Outlives the pool, whose workers read it.
  std::unique_ptr<ThreadPoolCore> pool_;
};

TEST_F(ThreadGroupTest, NeverRunsMoreThanMaxTasksOrCreatesMoreWorkers) {
  // With a limit of 4 and 10 spinning tasks, exactly 4 must run. The 50 ms pause gives a fifth
  // task time to start if the cap were exceeded, and the group may hold at most 4 workers.
  StartPool(4);
  Gate& release = gate_;
  Concurrency c;
  for (int i = 0; i < 10; ++i)
    PostBlocking(TaskPriority::kUserVisible, &release, &c);
  ASSERT_TRUE(Eventually([&] { return c.running.load() == 4; }));
  PlatformThread::Sleep(TimeDelta::FromMilliseconds(50));
  EXPECT_EQ(c.running.load(), 4);
  EXPECT_LE(pool_->foreground_group()->NumberOfWorkersForTesting(), 4u);
  release.Open();
  ASSERT_TRUE(Eventually([&] { return c.done.load() == 10; }));
  EXPECT_EQ(c.peak.load(), 4);
}

TEST_F(ThreadGroupTest, BestEffortLimitHoldsWhileForegroundWorkStillRuns) {
  // With no background group, best-effort work also lands in the foreground group (see
  // ChooseThreadGroup): 3 slots in total, at most 1 for priority 0. One best-effort task runs, the
  // second waits, and a foreground task still finds a free slot.
  StartPool(3, /*max_best_effort=*/1);
  Gate& release = gate_;
  Concurrency best_effort;
  PostBlocking(TaskPriority::kBestEffort, &release, &best_effort);
  PostBlocking(TaskPriority::kBestEffort, &release, &best_effort);
  ASSERT_TRUE(Eventually([&] { return best_effort.running.load() == 1; }));
  WaitableEvent foreground_ran;
  ASSERT_TRUE(pool_->PostDelayedTask(
      FROM_HERE, TaskTraits(), BindOnce([](WaitableEvent* e) { e->Signal(); }, &foreground_ran),
      TimeDelta()));
  foreground_ran.Wait();
  EXPECT_EQ(best_effort.running.load(), 1);
  release.Open();
  ASSERT_TRUE(Eventually([&] { return best_effort.done.load() == 2; }));
  EXPECT_EQ(best_effort.peak.load(), 1);
  pool_->FlushForTesting();
}

TEST_F(ThreadGroupTest, WillBlockScopeLendsItsSlotForItsDuration) {
  // One slot: the second task can run only because the will-block scope raises max_tasks from 1 to
  // 2 for as long as it lasts.
  StartPool(1);
  WaitableEvent blocked, release, other_ran;
  ASSERT_TRUE(pool_->PostDelayedTask(FROM_HERE, TaskTraits(),
                                     BindOnce(
                                         [](WaitableEvent* blocked, WaitableEvent* release) {
                                           ScopedBlockingCall scope(FROM_HERE,
                                                                    BlockingType::kWillBlock);
                                           blocked->Signal();
                                           release->Wait();
                                         },
                                         &blocked, &release),
                                     TimeDelta()));
  blocked.Wait();
  EXPECT_EQ(pool_->foreground_group()->GetMaxTasksForTesting(), 2u);
  ASSERT_TRUE(pool_->PostDelayedTask(FROM_HERE, TaskTraits(),
                                     BindOnce([](WaitableEvent* e) { e->Signal(); }, &other_ran),
                                     TimeDelta()));
  other_ran.Wait();  // Ran although the only slot's task is still blocked.
  release.Signal();
  // Polled rather than checked at once: the limit drops back only after the first task leaves its
  // scope on its worker thread.
  ASSERT_TRUE(Eventually([&] { return pool_->foreground_group()->GetMaxTasksForTesting() == 1; }));
  pool_->FlushForTesting();
}

TEST_F(ThreadGroupTest, ExcessSpareWorkersAreReclaimedByTheInjectedClockOnly) {
  test::ManualTickClock& clock = clock_;
  // Short real sleep timeouts; reclaim is decided by the manual clock.
  StartPool(3, 0, TimeDelta::FromMilliseconds(40), &clock, /*initial_max_tasks=*/1);
  ThreadGroup* group = pool_->foreground_group();
  Gate& release = gate_;
  Concurrency c;
  for (int i = 0; i < 3; ++i)
    PostBlocking(TaskPriority::kUserVisible, &release, &c);
  ASSERT_TRUE(Eventually([&] { return c.running.load() == 3; }));
  release.Open();
  group->WaitForWorkersIdleForTesting(3);
  EXPECT_EQ(group->NumberOfWorkersForTesting(), 3u);
  // Idle workers wake every 44 ms, but no time passes on the group's clock.
  PlatformThread::Sleep(TimeDelta::FromMilliseconds(150));
  EXPECT_EQ(group->NumberOfWorkersForTesting(), 3u);
  // Only now do the spare workers reach reclaim_time on the group's clock; the standby worker is
  // kept.
  clock.Advance(TimeDelta::FromMilliseconds(40));
  ASSERT_TRUE(Eventually([&] { return group->NumberOfWorkersForTesting() == 1; }));
  // The standby worker stays, and the group still runs work.
  PlatformThread::Sleep(TimeDelta::FromMilliseconds(100));
  EXPECT_EQ(group->NumberOfWorkersForTesting(), 1u);
  WaitableEvent ran;
  ASSERT_TRUE(pool_->PostDelayedTask(
      FROM_HERE, TaskTraits(), BindOnce([](WaitableEvent* e) { e->Signal(); }, &ran), TimeDelta()));
  ran.Wait();
  pool_->FlushForTesting();
}

TEST_F(ThreadGroupTest, JobAdmitsAtMostItsMaxConcurrency) {
  StartPool(8);
  Concurrency c;
  std::atomic<int> runs{0};
  WaitableEvent finished;
  // max_concurrency asks for 3 workers until 200 runs have finished and then for none, so the
  // flush returns only after at least 200 runs. With 8 slots free the peak must be at most 3, and
  // the test expects at least 2 runs to overlap.
  auto job = pool_->PostJob(
      FROM_HERE, TaskTraits(),
      BindRepeating(
          [](std::atomic<int>* runs, size_t) -> size_t { return runs->load() < 200 ? 3 : 0; },
          &runs),
      BindRepeating(
          [](Concurrency* c, std::atomic<int>* runs) {
            c->Enter();
            PlatformThread::Sleep(TimeDelta::FromMilliseconds(1));
            ++*runs;
            c->Leave();
          },
          &c, &runs));
  ASSERT_TRUE(job);
  pool_->FlushForTesting();
  EXPECT_GE(runs.load(), 200);
  EXPECT_LE(c.peak.load(), 3);
  EXPECT_GE(c.peak.load(), 2);
}

// The expectations trace as follows. The first sleep starts at 5.3 s, and 60.7 s later is 66.0 s,
// a whole second. From 66.3 s (61 s later), a 1.7 s sleep ends at 68.0 s: 67.3 s (one second
// ahead) rounded up to a whole second.
TEST(WorkerThreadDelegateTest, PurgeDelayEndsOnWholeSecondsSixtyThenOneSecondAhead) {
  class Delegate : public WorkerThread::Delegate {
   public:
    void OnMainEntry(WorkerThread*) override {}
    AdmittedTaskSource GetWork(WorkerThread*) override { return {}; }
    AdmittedTaskSource SwapProcessedTask(AdmittedTaskSource, WorkerThread*) override { return {}; }
    TimeDelta GetSleepTimeout() override { return TimeDelta::Max(); }
  } delegate;
  const TimeTicks first = TimeTicks::FromInternalValue(5'300'000);
  delegate.set_first_sleep_override(first);
  const TimeDelta a = delegate.GetSleepDurationBeforePurge(first);
  EXPECT_EQ(a, TimeDelta::FromMicroseconds(60'000'000 + 700'000));
  const TimeTicks later = first + TimeDelta::FromSeconds(61);
  const TimeDelta b = delegate.GetSleepDurationBeforePurge(later);
  EXPECT_EQ(b, TimeDelta::FromMicroseconds(1'700'000));
  EXPECT_EQ((later + b).ToInternalValue() % 1'000'000, 0);
}

}  // namespace
}  // namespace internal
}  // namespace base
