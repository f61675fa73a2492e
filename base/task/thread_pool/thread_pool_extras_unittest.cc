// The pool's secondary machinery with real workers under Wine: the periodic adjustment for
// may-block scopes, re-prioritising a queued sequence, shared single-thread workers, WinRT
// MTA workers, tracked references, the worker loop's unnecessary wake-ups and hang-watch
// registration, the job priority boost and the tracker's best-effort post log.

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/feature_list.h"
#include "base/profiler/thread_group_profiler.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/hang_watch.h"
#include "base/task/test/default_cached_root.h"
#include "base/task/test/manual_tick_clock.h"
#include "base/task/test/test_single_thread_task_runner.h"
#include "base/task/thread_pool/job_task_source.h"
#include "base/task/thread_pool/pooled_task_runners.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/thread_pool_core.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/task/thread_pool/worker_thread.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "testing/base_trace_recorder.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/scoped_log_capture.h"
#include "tracing/client/trace_site_fields.h"

namespace base {
namespace internal {
namespace {

// Polls the condition up to 500 times, 10 ms apart (about 5 s), then checks once more; it returns
// false only if the condition never held.
template <typename F>
bool EventuallyTrue(F condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition())
      return true;
    PlatformThread::Sleep(TimeDelta::FromMilliseconds(10));
  }
  return condition();
}

// The closure holds only the raw pointer, so the event must outlive the task's run.
OnceClosure SignalClosure(WaitableEvent* event) {
  return BindOnce([](WaitableEvent* e) { e->Signal(); }, event);
}

TEST(ThreadPoolAdjustmentTest, MayBlockScopeLendsItsSlotOnlyOnceOlderThanTheThreshold) {
  // The group measures the age of a scope on this clock, which moves only through Advance; the
  // real-time poll period below only drives how often the adjustment runs.
  test::ManualTickClock clock;
  ThreadPoolCore pool("Adjust");
  ThreadPoolCore::InitParams params;
  params.max_foreground_tasks = 1;
  params.clock = &clock;
  params.blocked_workers_poll_period = TimeDelta::FromMilliseconds(20);
  // A may-block scope lends its slot only once it is 10 ms old on the manual clock.
  params.may_block_threshold = TimeDelta::FromMilliseconds(10);
  pool.Start(params);
  ThreadGroup* group = pool.foreground_group();

  // The blocked task spins: waiting on an event would open a will-block scope of its own.
  WaitableEvent blocked, other_ran;
  std::atomic<bool> release{false};
  // A zero delay posts for immediate running.
  ASSERT_TRUE(pool.PostDelayedTask(FROM_HERE, TaskTraits(),
                                   BindOnce(
                                       [](WaitableEvent* blocked, std::atomic<bool>* release) {
                                         ScopedBlockingCall scope(FROM_HERE,
                                                                  BlockingType::kMayBlock);
                                         blocked->Signal();
                                         while (!release->load())
                                           PlatformThread::YieldCurrentThread();
                                       },
                                       &blocked, &release),
                                   TimeDelta()));
  // Waiting for the scope to open ensures the next post finds the single slot taken.
  blocked.Wait();
  ASSERT_TRUE(
      pool.PostDelayedTask(FROM_HERE, TaskTraits(), SignalClosure(&other_ran), TimeDelta()));
  // Several adjustments run, but on the group's clock the scope is younger than 10 ms.
  PlatformThread::Sleep(TimeDelta::FromMilliseconds(120));
  EXPECT_FALSE(other_ran.IsSignaled());
  EXPECT_EQ(group->GetMaxTasksForTesting(), 1u);

  // This brings the scope's age to exactly the 10 ms threshold.
  clock.Advance(TimeDelta::FromMilliseconds(10));
  other_ran.Wait();  // The next adjustment lent the blocked task's slot.
  // The lent slot shows as a limit raised from 1 to 2.
  EXPECT_EQ(group->GetMaxTasksForTesting(), 2u);
  release.store(true);
  // The limit goes back to 1 only after the scope ends, which happens on the worker, so the test
  // polls for it.
  ASSERT_TRUE(EventuallyTrue([&] { return group->GetMaxTasksForTesting() == 1; }));
  pool.FlushForTesting();
}

TEST(ThreadPoolAdjustmentTest, BestEffortMayBlockTaskAlsoRaisesTheBestEffortLimit) {
  test::ManualTickClock clock;
  ThreadPoolCore pool("AdjustBestEffort");
  ThreadPoolCore::InitParams params;
  params.max_foreground_tasks = 2;
  // One foreground and one best-effort task at a time would keep the second best-effort task
  // queued until a slot is lent.
  params.max_best_effort_tasks = 1;
  params.clock = &clock;
  params.blocked_workers_poll_period = TimeDelta::FromMilliseconds(20);
  pool.Start(params);
  ThreadGroup* group = pool.foreground_group();
  TaskTraits best_effort;
  best_effort.priority = TaskPriority::kBestEffort;

  WaitableEvent blocked, other_ran;
  std::atomic<bool> release{false};
  ASSERT_TRUE(pool.PostDelayedTask(FROM_HERE, best_effort,
                                   BindOnce(
                                       [](WaitableEvent* blocked, std::atomic<bool>* release) {
                                         ScopedBlockingCall scope(FROM_HERE,
                                                                  BlockingType::kMayBlock);
                                         blocked->Signal();
                                         while (!release->load())
                                           PlatformThread::YieldCurrentThread();
                                       },
                                       &blocked, &release),
                                   TimeDelta()));
  blocked.Wait();
  ASSERT_TRUE(pool.PostDelayedTask(FROM_HERE, best_effort, SignalClosure(&other_ran), TimeDelta()));
  // About five polls pass in this sleep while the scope has aged 0 ms on the manual clock.
  PlatformThread::Sleep(TimeDelta::FromMilliseconds(100));
  EXPECT_FALSE(other_ran.IsSignaled());  // The best-effort limit holds it back.
  clock.Advance(TimeDelta::FromMilliseconds(10));
  other_ran.Wait();
  // The blocked best-effort task raised the best-effort limit from 1 to 2.
  EXPECT_EQ(group->GetMaxBestEffortTasksForTesting(), 2u);
  release.store(true);
  ASSERT_TRUE(EventuallyTrue([&] { return group->GetMaxBestEffortTasksForTesting() == 1; }));
  // After the release, the foreground limit reads its configured 2.
  EXPECT_EQ(group->GetMaxTasksForTesting(), 2u);
  pool.FlushForTesting();
}

TEST(ThreadPoolUpdatePriorityTest, RaisingAQueuedSequenceMovesItToTheForegroundGroup) {
  ThreadPoolCore pool("Priority");
  ThreadPoolCore::InitParams params;
  params.max_foreground_tasks = 2;
  // A single background slot, which the spinning best-effort task below fills.
  params.background_tasks = 1;
  pool.Start(params);
  TaskTraits best_effort;
  best_effort.priority = TaskPriority::kBestEffort;

  // Occupy the background group's only slot.
  std::atomic<bool> open{false};
  WaitableEvent busy;
  ASSERT_TRUE(pool.PostDelayedTask(FROM_HERE, best_effort,
                                   BindOnce(
                                       [](std::atomic<bool>* open, WaitableEvent* busy) {
                                         busy->Signal();
                                         while (!open->load())
                                           PlatformThread::YieldCurrentThread();
                                       },
                                       &open, &busy),
                                   TimeDelta()));
  busy.Wait();
  // Its sequence queues behind the busy task in the background group.
  auto runner = pool.CreateTaskRunner(best_effort);
  WaitableEvent ran;
  ASSERT_TRUE(runner->PostTask(FROM_HERE, SignalClosure(&ran)));
  // 50 ms without a run shows that the sequence is held back.
  PlatformThread::Sleep(TimeDelta::FromMilliseconds(50));
  EXPECT_FALSE(ran.IsSignaled());

  // The cast assumes that CreateTaskRunner returns a PooledSequencedTaskRunner.
  static_cast<PooledSequencedTaskRunner*>(runner.get())
      ->UpdatePriority(TaskPriority::kUserBlocking);
  ran.Wait();  // Ran in the foreground group while the background slot is still taken.
  // Releasing the spinning task before the flush lets the flush return.
  open.store(true);
  pool.FlushForTesting();
}

TEST(ThreadPoolUpdatePriorityTest, NewPriorityKeysTheSourceAndItsEffectivePriority) {
  TaskTraits traits;
  traits.priority = TaskPriority::kBestEffort;
  // The posting priority passed at construction is 2.
  auto sequence = MakeRefCounted<Sequence>(traits, nullptr, TaskSourceExecutionMode::kSequenced,
                                           /*posting_priority=*/2);
  // A best-effort sequence starts at effective priority 0.
  EXPECT_EQ(sequence->GetEffectivePriority(), 0);
  {
    // UpdatePriority works under a transaction on the source; the scope closes before the reads
    // below.
    TaskSource::Transaction transaction(sequence.get());
    sequence->UpdatePriority(transaction, TaskPriority::kUserBlocking);
  }
  // After the raise, the effective priority and the sort key both equal the posting priority, 2,
  // while the traits carry kUserBlocking.
  EXPECT_EQ(sequence->GetEffectivePriority(), 2);
  EXPECT_EQ(sequence->GetSortKey().priority, 2);
  EXPECT_EQ(sequence->traits().priority, TaskPriority::kUserBlocking);
}

// Runs one task on the runner, blocks until it ran, and returns the Windows id of the thread it
// ran on.
DWORD RunAndGetThreadId(SingleThreadTaskRunner* runner) {
  std::atomic<DWORD> id{0};
  WaitableEvent done;
  EXPECT_TRUE(runner->PostTask(FROM_HERE, BindOnce(
                                              [](std::atomic<DWORD>* id, WaitableEvent* done) {
                                                *id = ::GetCurrentThreadId();
                                                done->Signal();
                                              },
                                              &id, &done)));
  done.Wait();
  return id.load();
}

TEST(SharedSingleThreadRunnerTest, SharedRunnersOfOneKindShareAThreadAndOutliveEachOther) {
  ThreadPoolCore pool("Shared");
  pool.Start(ThreadPoolCore::InitParams());
  PooledSingleThreadTaskRunnerManager* manager = pool.single_thread_manager();
  const auto kShared = SingleThreadTaskRunnerThreadMode::kShared;
  // a and b share their traits and the shared mode.
  auto a = manager->CreateSingleThreadTaskRunner(TaskTraits(), kShared);
  auto b = manager->CreateSingleThreadTaskRunner(TaskTraits(), kShared);
  TaskTraits continue_on_shutdown;
  continue_on_shutdown.shutdown_behavior = TaskShutdownBehavior::kContinueOnShutdown;
  // Only the shutdown behavior differs from a and b.
  auto c = manager->CreateSingleThreadTaskRunner(continue_on_shutdown, kShared);
  auto com = manager->CreateCOMSTATaskRunner(TaskTraits(), kShared);
  auto dedicated = manager->CreateSingleThreadTaskRunner(TaskTraits());

  const DWORD thread_a = RunAndGetThreadId(a.get());
  EXPECT_EQ(RunAndGetThreadId(b.get()), thread_a);
  // A different shutdown behavior, the COM STA kind, and a dedicated runner each get a thread
  // other than a's.
  EXPECT_NE(RunAndGetThreadId(c.get()), thread_a);
  EXPECT_NE(RunAndGetThreadId(com.get()), thread_a);
  EXPECT_NE(RunAndGetThreadId(dedicated.get()), thread_a);

  // Only the runner's own sequence runs there: the other shared runner is not current.
  std::atomic<int> answers{0};
  WaitableEvent done;
  ASSERT_TRUE(a->PostTask(FROM_HERE, BindOnce(
                                         [](SingleThreadTaskRunner* a, SingleThreadTaskRunner* b,
                                            std::atomic<int>* answers, WaitableEvent* done) {
                                           *answers = (a->RunsTasksInCurrentSequence() ? 1 : 0) +
                                                      (b->BelongsToCurrentThread() ? 2 : 0);
                                           done->Signal();
                                         },
                                         a.get(), b.get(), &answers, &done)));
  done.Wait();
  // 1 for a's own sequence plus 2 for b's thread sharing it gives 3.
  EXPECT_EQ(answers.load(), 3);  // Same thread: both answer true for the thread.

  // Releasing one shared runner leaves the worker to the other.
  a = nullptr;
  EXPECT_EQ(RunAndGetThreadId(b.get()), thread_a);
  pool.FlushForTesting();
}

TEST(WinrtWorkerTest, WorkersOfAComMtaPoolRunInTheMultithreadedApartment) {
  ThreadPoolCore pool("Mta");
  ThreadPoolCore::InitParams params;
  params.max_foreground_tasks = 2;
  // Workers of this pool enter the multithreaded COM apartment.
  params.worker_environment = WorkerEnvironment::kComMta;
  pool.Start(params);
  // -1 stays in place if CoGetApartmentType fails, which fails the comparison below.
  std::atomic<int> apartment{-1};
  WaitableEvent done;
  ASSERT_TRUE(pool.PostDelayedTask(FROM_HERE, TaskTraits(),
                                   BindOnce(
                                       [](std::atomic<int>* apartment, WaitableEvent* done) {
                                         APTTYPE type;
                                         APTTYPEQUALIFIER qualifier;
                                         if (SUCCEEDED(::CoGetApartmentType(&type, &qualifier)))
                                           *apartment = type;
                                         done->Signal();
                                       },
                                       &apartment, &done),
                                   TimeDelta()));
  done.Wait();
  EXPECT_EQ(apartment.load(), APTTYPE_MTA);
}

TEST(TrackedReferenceTest, OwnerWaitsUntilTheLastReferenceIsDroppedElsewhere) {
  int object = 0;
  TrackedReferenceFactory<int> factory(&object);
  std::atomic<bool> dropped{false};
  auto reference = std::make_unique<TrackedReference<int>>(factory.Get());
  TrackedReference<int> copy = *reference;
  // Three live references: the factory's own, reference, and copy.
  EXPECT_EQ(factory.live_for_testing(), 3);
  // Assigning an empty reference releases one, leaving 2.
  copy = TrackedReference<int>();
  EXPECT_EQ(factory.live_for_testing(), 2);
  std::thread holder([&] {
    PlatformThread::Sleep(TimeDelta::FromMilliseconds(100));
    dropped = true;
    reference.reset();
  });
  // This drops the factory's own reference, then blocks until the holder thread resets the last
  // one about 100 ms later.
  factory.DropOwnReferenceAndWait();
  // dropped is set before the reset, so reading true shows the wait did not return early.
  EXPECT_TRUE(dropped.load());
  EXPECT_EQ(factory.live_for_testing(), 0);
  holder.join();
}

TEST(TrackedReferenceTest, EveryWorkerHoldsTheTrackerUntilItIsDestroyed) {
  auto pool = std::make_unique<ThreadPoolCore>("Tracked");
  ThreadPoolCore::InitParams params;
  params.max_foreground_tasks = 3;
  pool->Start(params);
  // The baseline is taken after Start, so it already includes whatever the started pool holds.
  const int32_t idle_live = pool->task_tracker()->live_tracked_refs_for_testing();
  auto runner = pool->single_thread_manager()->CreateSingleThreadTaskRunner(TaskTraits());
  // Running one task ensures the dedicated worker has started.
  RunAndGetThreadId(runner.get());
  // The dedicated worker and its delegate each hold one.
  EXPECT_EQ(pool->task_tracker()->live_tracked_refs_for_testing(), idle_live + 2);
  // Workers are joined before the pool is destroyed.
  pool->JoinForTesting();
  pool.reset();  // Returns only once every worker let go of the tracker.
}

// A delegate whose GetWork finds nothing; counts the unnecessary wake-ups.
class CountingDelegate : public WorkerThread::Delegate {
 public:
  // Stores the counter that each unnecessary wake-up increments; the caller keeps it alive.
  explicit CountingDelegate(std::atomic<int>* wakeups) : wakeups_(wakeups) {}
  void OnMainEntry(WorkerThread*) override {}
  // Every call finds no work, so each wake-up ends idle.
  AdmittedTaskSource GetWork(WorkerThread*) override {
    got_work_calls.fetch_add(1);
    return AdmittedTaskSource();
  }
  AdmittedTaskSource SwapProcessedTask(AdmittedTaskSource, WorkerThread*) override {
    return AdmittedTaskSource();
  }
  // An unbounded timeout keeps the worker asleep until WakeUp or Cleanup.
  TimeDelta GetSleepTimeout() override { return TimeDelta::Max(); }
  void RecordUnnecessaryWakeup() override { wakeups_->fetch_add(1); }
  // The count is static because the worker owns the delegate; the test resets it before each use.
  static inline std::atomic<int> got_work_calls{0};

 private:
  std::atomic<int>* const wakeups_;
};

TEST(WorkerThreadLoopTest, WakeUpWithoutWorkIsUnnecessaryButOneToExitIsNot) {
  TaskTracker tracker;
  std::atomic<int> wakeups{0};
  // Resets the shared static count from any earlier run.
  CountingDelegate::got_work_calls = 0;
  auto worker = MakeRefCounted<WorkerThread>(ThreadType::kDefault,
                                             std::make_unique<CountingDelegate>(&wakeups),
                                             tracker.GetTrackedRef(), 0);
  ASSERT_TRUE(worker->Start());
  // Each WakeUp makes one GetWork call that finds nothing and is counted as unnecessary.
  worker->WakeUp();
  ASSERT_TRUE(EventuallyTrue([&] { return wakeups.load() == 1; }));
  worker->WakeUp();
  ASSERT_TRUE(EventuallyTrue([&] { return wakeups.load() == 2; }));
  // Two GetWork calls in all, one per wake-up.
  EXPECT_EQ(CountingDelegate::got_work_calls.load(), 2);
  // Cleanup wakes the worker to exit; the counts checked after the join stay at 2, so that wake-up
  // neither calls GetWork nor counts as unnecessary.
  worker->Cleanup();
  worker->JoinForTesting();
  EXPECT_EQ(wakeups.load(), 2);
  EXPECT_EQ(CountingDelegate::got_work_calls.load(), 2);
}

// A delegate that finds no work and signals `second_wait` when the worker starts its second
// wait.
class WaitSignalingDelegate : public WorkerThread::Delegate {
 public:
  explicit WaitSignalingDelegate(WaitableEvent* second_wait) : second_wait_(second_wait) {}
  void OnMainEntry(WorkerThread*) override {}
  AdmittedTaskSource GetWork(WorkerThread*) override { return AdmittedTaskSource(); }
  AdmittedTaskSource SwapProcessedTask(AdmittedTaskSource, WorkerThread*) override {
    return AdmittedTaskSource();
  }
  TimeDelta GetSleepTimeout() override { return TimeDelta::Max(); }
  // Only the worker thread calls this, so the plain counter needs no lock; the first wait comes
  // before any wake-up, and the second follows the wake-up that found nothing.
  void WaitForWork() override {
    if (++waits_ == 2)
      second_wait_->Signal();
    WorkerThread::Delegate::WaitForWork();
  }

 private:
  WaitableEvent* const second_wait_;
  int waits_ = 0;
};

// The worker's thread shows one "WorkerThread active" slice up to its first wait and one per
// wake-up after it, each ending the flow that WorkerThread::WakeUp started.
TEST(WorkerThreadTraceTest, ActiveSlicesSurroundTheWaitsAndEndEachWakeUpsFlow) {
  testing_support::TrackEventRecorder recorder({"base", "wakeup.flow"});
  TaskTracker tracker;
  WaitableEvent second_wait;
  auto worker = MakeRefCounted<WorkerThread>(ThreadType::kDefault,
                                             std::make_unique<WaitSignalingDelegate>(&second_wait),
                                             tracker.GetTrackedRef(), 0);
  ASSERT_TRUE(worker->Start());
  worker->WakeUp();
  second_wait.Wait();  // Back asleep after the wake-up found no work.
  worker->Cleanup();
  worker->JoinForTesting();
  // The flow id is derived from the worker object's address.
  const uint64_t flow = lumetra::ObjectFlowId(worker.get());

  std::vector<const lumetra::test::DecodedEvent*> wake_ups;
  std::vector<const lumetra::test::DecodedEvent*> worker_events;
  // A reader's events count as the worker's when one of them is "WorkerThread born".
  for (const lumetra::test::TraceReader& reader : recorder.readers()) {
    bool is_worker = false;
    for (const lumetra::test::DecodedEvent& event : reader.events())
      is_worker |= event.name == "WorkerThread born";
    for (const lumetra::test::DecodedEvent& event : reader.events()) {
      if (event.name == "WorkerThread::WakeUp")
        wake_ups.push_back(&event);
      else if (is_worker && (event.name.empty() || event.name.starts_with("WorkerThread")))
        worker_events.push_back(&event);  // Not the test delegate's own signal.
    }
  }
  // Exactly one WakeUp event, from the test's call, and it steps the worker's flow.
  ASSERT_EQ(1u, wake_ups.size());
  EXPECT_EQ(std::vector<uint64_t>{flow}, wake_ups[0]->flow_steps);

  // Born; active until the first wait; active after the wake-up and after the wake-up to
  // exit, each ending the worker's flow; dead.
  const struct {
    int32_t type;
    const char* name;
    bool ends_flow;
  } expected[] = {
      {3, "WorkerThread born", false},
      {1, "WorkerThread active", false},
      {2, "", false},
      {1, "WorkerThread active", true},
      {2, "", false},
      {1, "WorkerThread active", true},
      {2, "", false},
      {3, "WorkerThread dead", false},
  };
  std::string names;
  for (const lumetra::test::DecodedEvent* event : worker_events)
    names += "[" + event->name + "]";
  // On a count mismatch, the bracketed names are printed to show what was recorded.
  ASSERT_EQ(std::size(expected), worker_events.size()) << names;
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].type, worker_events[i]->type);
    EXPECT_EQ(expected[i].name, worker_events[i]->name);
    EXPECT_EQ(expected[i].ends_flow ? std::vector<uint64_t>{flow} : std::vector<uint64_t>{},
              worker_events[i]->flow_ends);
    // No worker event may step the flow; only the WakeUp event does.
    EXPECT_TRUE(worker_events[i]->flow_steps.empty());
  }
}

// A delegate whose waits end at once, signaled or timed out as told, and are recorded.
class InstantWaitDelegate : public WorkerThread::Delegate {
 public:
  // timeout is what GetSleepTimeout reports, and signaled is what every wait returns.
  InstantWaitDelegate(TimeDelta timeout, bool signaled) : timeout_(timeout), signaled_(signaled) {}
  void OnMainEntry(WorkerThread*) override {}
  AdmittedTaskSource GetWork(WorkerThread*) override { return AdmittedTaskSource(); }
  AdmittedTaskSource SwapProcessedTask(AdmittedTaskSource, WorkerThread*) override {
    return AdmittedTaskSource();
  }
  TimeDelta GetSleepTimeout() override { return timeout_; }
  // Returns at once without sleeping and records the timeout it was asked for.
  bool TimedWait(TimeDelta timeout) override {
    waits.push_back(timeout);
    return signaled_;
  }
  std::vector<TimeDelta> waits;

 private:
  const TimeDelta timeout_;
  const bool signaled_;
};

// An idle worker that wakes for the purge gives its thread's allocator caches back and sleeps
// on; one woken for work, or whose own shorter sleep ended, keeps them.
TEST(WorkerThreadWaitTest, OnlyAWakeForThePurgeReturnsTheThreadCaches) {
  const struct {
    const char* name;
    TimeDelta timeout;
    bool signaled;
    bool purged;
  } cases[] = {
      {"timed out at the purge, endless sleep", TimeDelta::Max(), false, true},
      {"woken before the purge", TimeDelta::Max(), true, false},
      {"own sleep ended first", TimeDelta::FromMilliseconds(1), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstantWaitDelegate delegate(c.timeout, c.signaled);
    uint32_t cached_before = 0;
    uint32_t cached_after = 0;
    // A fresh thread: caches of its own, torn down when it ends.
    std::thread([&] {
      slabwick::SlabwickRoot* root = test::DefaultCachedRoot();
      // Allocating and freeing 64 bytes leaves something in this thread's cache.
      root->Free(root->Allocate(64));
      slabwick::ThreadCache* cache = slabwick::ThreadCache::Get(0);
      ASSERT_NE(nullptr, cache);
      cached_before = cache->cached_bytes();
      // WaitForWork is the base class's, reaching the recorded TimedWait above.
      delegate.WaitForWork();
      cached_after = cache->cached_bytes();
    }).join();
    ASSERT_GT(cached_before, 0u);
    // A purge leaves 0 cached bytes; otherwise the count is unchanged.
    EXPECT_EQ(c.purged ? 0u : cached_before, cached_after);
    // The purge wake is followed by the rest of the sleep, here without limit.
    ASSERT_EQ(c.purged ? 2u : 1u, delegate.waits.size());
    if (c.purged) {
      EXPECT_TRUE(delegate.waits[1].is_max());
    }
    // The first wait never asks for longer than the delegate's own sleep timeout.
    EXPECT_TRUE(delegate.waits[0] <= c.timeout);
  }
}

TEST(WorkerThreadLoopTest, BackgroundWorkerIsNotRegisteredForHangWatching) {
  // The third field is the pool log level, as ScopedWorkerHangWatching passes it; 1 means the
  // pool's threads are watched.
  SetHangWatchingSettings(true, {0, 0, 1, 0});
  HangWatchRegistry registry;
  HangWatchRegistry::SetInstance(&registry);
  {
    TaskTracker tracker;
    ThreadGroup group("Background", ThreadType::kBackground, &tracker, nullptr);
    ThreadGroup::Options options;
    group.Start(options);
    // The flag starts true, so reading false shows the task ran and saw no hang-watch state.
    std::atomic<bool> watched{true};
    WaitableEvent done;
    auto sequence =
        MakeRefCounted<Sequence>(TaskTraits(), nullptr, TaskSourceExecutionMode::kParallel, 2);
    Task task(FROM_HERE,
              BindOnce(
                  [](std::atomic<bool>* watched, WaitableEvent* done) {
                    *watched = ThreadHangState::Current() != nullptr;
                    done->Signal();
                  },
                  &watched, &done),
              TimeTicks::Now(), TimeDelta());
    // The tracker must admit the task before it can join the sequence.
    ASSERT_TRUE(tracker.WillPostTask(task, TaskShutdownBehavior::kSkipOnShutdown));
    TaskSource::Transaction transaction(sequence.get());
    sequence->PushImmediateTask(&transaction, std::move(task));
    // True means the sequence is ready and must be queued to a group.
    ASSERT_TRUE(sequence->OnBecomeReady());
    group.PushTaskSourceAndWakeUpWorkers(
        {tracker.RegisterTaskSource(sequence), std::move(transaction)});
    done.Wait();
    EXPECT_FALSE(watched.load());
    EXPECT_EQ(registry.registered_count(), 0u);
    tracker.FlushForTesting();
    group.JoinForTesting();
  }
  // Clears the global registry and settings so that later tests start unwatched.
  HangWatchRegistry::SetInstance(nullptr);
  SetHangWatchingSettings(false, {0, 0, 0, 0});
}

// Starts a one-worker group of `thread_type` with a hang-watch registry installed and the
// pool's threads watched, runs one block-shutdown task on it (after starting shutdown when
// asked; the task's source keeps it from completing) and returns once the task ran. No feature
// list is installed: a worker that registers for hang watching ends the process.
void RunOneTaskOnAWatchedGroup(ThreadType thread_type, bool start_shutdown_first) {
  SetHangWatchingSettings(true, {0, 0, 1, 0});
  HangWatchRegistry registry;
  HangWatchRegistry::SetInstance(&registry);
  {
    TaskTracker tracker;
    ThreadGroup group("Watched", thread_type, &tracker, nullptr);
    ThreadGroup::Options options;
    options.max_tasks = 1;
    group.Start(options);
    WaitableEvent done;
    auto sequence = MakeRefCounted<Sequence>(
        TaskTraits{TaskPriority::kUserVisible, TaskShutdownBehavior::kBlockShutdown}, nullptr,
        TaskSourceExecutionMode::kParallel, 2);
    Task task(FROM_HERE, SignalClosure(&done), TimeTicks::Now(), TimeDelta());
    CHECK(tracker.WillPostTask(task, TaskShutdownBehavior::kBlockShutdown));
    TaskSource::Transaction transaction(sequence.get());
    sequence->PushImmediateTask(&transaction, std::move(task));
    CHECK(sequence->OnBecomeReady());
    AdmittedTaskSource registered = tracker.RegisterTaskSource(sequence);
    CHECK(registered);
    // The registered block-shutdown source keeps shutdown from completing.
    if (start_shutdown_first)
      tracker.StartShutdown();
    group.PushTaskSourceAndWakeUpWorkers({std::move(registered), std::move(transaction)});
    done.Wait();
    tracker.FlushForTesting();
    group.JoinForTesting();
  }
  HangWatchRegistry::SetInstance(nullptr);
  SetHangWatchingSettings(false, {0, 0, 0, 0});
}

TEST(WorkerThreadLoopDeathTest, ARegisteringWorkerWithoutAFeatureListEndsTheProcess) {
  // Without a feature list, any worker that registers ends the process.
  ASSERT_EQ(FeatureList::GetInstance(), nullptr);
  // A registering worker reaches the registry's feature-list check before its first task.
  EXPECT_IMMEDIATE_CRASH(RunOneTaskOnAWatchedGroup(ThreadType::kDefault, false));
  // A background worker that starts after shutdown began also registers, so it crashes as well.
  EXPECT_IMMEDIATE_CRASH(RunOneTaskOnAWatchedGroup(ThreadType::kBackground, true));
}

// Hang watching as a watcher would set it up: a registry, the pool's threads watched at
// `pool_log_level`, scopes enabled, and a feature list (registering needs one).
class ScopedWorkerHangWatching {
 public:
  // The settings and the registry are in place only once feature_list_ and registry_ exist, since
  // members are built before the constructor body runs.
  explicit ScopedWorkerHangWatching(int32_t pool_log_level) {
    SetHangWatchingSettings(true, {0, 0, pool_log_level, 0});
    HangWatchRegistry::SetInstance(&registry_);
  }
  ScopedWorkerHangWatching(const ScopedWorkerHangWatching&) = delete;
  ScopedWorkerHangWatching& operator=(const ScopedWorkerHangWatching&) = delete;
  // Clears the global state before the members go, so nothing points at registry_ once it is
  // destroyed.
  ~ScopedWorkerHangWatching() {
    HangWatchRegistry::SetInstance(nullptr);
    SetHangWatchingSettings(false, {0, 0, 0, 0});
  }

  HangWatchRegistry& registry() { return registry_; }

 private:
  // Declared before registry_, so it is built first and destroyed last; its empty lists still give
  // registering the feature list it needs.
  ScopedFeatureListForTesting feature_list_{{}, {}};
  HangWatchRegistry registry_;
};

// Queues `closures` as one block-shutdown sequence (run in order, one at a time) on `group`,
// starting shutdown first when asked (the registered source keeps it from completing).
template <typename... Closures>
void PostSequenceToWatchedGroup(TaskTracker* tracker, ThreadGroup* group, bool start_shutdown_first,
                                Closures... closures) {
  auto sequence = MakeRefCounted<Sequence>(
      TaskTraits{TaskPriority::kUserVisible, TaskShutdownBehavior::kBlockShutdown}, nullptr,
      TaskSourceExecutionMode::kSequenced, 2);
  TaskSource::Transaction transaction(sequence.get());
  auto push = [&](OnceClosure closure) {
    Task task(FROM_HERE, std::move(closure), TimeTicks::Now(), TimeDelta());
    CHECK(tracker->WillPostTask(task, TaskShutdownBehavior::kBlockShutdown));
    sequence->PushImmediateTask(&transaction, std::move(task));
  };
  (push(std::move(closures)), ...);
  CHECK(sequence->OnBecomeReady());
  // A CHECK failure here stops the test at once instead of queuing a source that was not admitted.
  AdmittedTaskSource registered = tracker->RegisterTaskSource(sequence);
  CHECK(registered);
  if (start_shutdown_first)
    tracker->StartShutdown();
  group->PushTaskSourceAndWakeUpWorkers({std::move(registered), std::move(transaction)});
}

// What a task saw of its worker's hang-watch state.
struct WorkerHangView {
  bool has_state = false;
  HangThreadType type = HangThreadType::kOtherThread;
  bool own_thread_id = false;
  int32_t nesting_level = 0;
  uint64_t word = 0;
  size_t registered = 0;
};

OnceClosure RecordWorkerHangView(HangWatchRegistry* registry, WorkerHangView* view,
                                 WaitableEvent* done) {
  return BindOnce(
      [](HangWatchRegistry* registry, WorkerHangView* view, WaitableEvent* done) {
        ThreadHangState* const state = ThreadHangState::Current();
        view->has_state = state != nullptr;
        if (state) {
          view->type = state->thread_type();
          // True only if the state belongs to the thread running the task.
          view->own_thread_id = state->thread_id() == static_cast<int32_t>(::GetCurrentThreadId());
          view->nesting_level = state->nesting_level();
          // The raw deadline word: deadline bits together with flag bits.
          view->word = state->deadline().Load();
        }
        // Read from the task, so it includes this worker's own registration.
        view->registered = registry->registered_count();
        done->Signal();
      },
      registry, view, done);
}

TEST(WorkerThreadHangWatchTest, WhichWorkersRegisterBeforeTheirFirstTaskAndUnregisterOnExit) {
  struct Case {
    const char* name;
    ThreadType thread_type;
    bool start_shutdown_first;
    int32_t pool_log_level;
    bool registers;
  };
  const Case kCases[] = {
      {"foreground worker", ThreadType::kDefault, false, 1, true},
      {"background worker started after shutdown began", ThreadType::kBackground, true, 1, true},
      {"background worker", ThreadType::kBackground, false, 1, false},
      {"foreground worker, pool threads not watched", ThreadType::kDefault, false, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedWorkerHangWatching watching(c.pool_log_level);
    WorkerHangView view;
    TimeTicks before, after;
    {
      TaskTracker tracker;
      ThreadGroup group("Watched", c.thread_type, &tracker, nullptr);
      ThreadGroup::Options options;
      options.max_tasks = 1;
      WaitableEvent done;
      // Taken before posting, so the deadline can be bounded from below.
      before = TimeTicks::Now();
      // Queued before the group starts, so that its first worker begins only after shutdown
      // began where the case says so (a started group has an idle worker at once).
      PostSequenceToWatchedGroup(&tracker, &group, c.start_shutdown_first,
                                 RecordWorkerHangView(&watching.registry(), &view, &done));
      group.Start(options);
      done.Wait();
      after = TimeTicks::Now();
      tracker.FlushForTesting();
      group.JoinForTesting();
      // Every worker that exited took its registration with it.
      EXPECT_EQ(watching.registry().registered_count(), 0u);
    }
    EXPECT_EQ(view.has_state, c.registers);
    if (!c.registers) {
      EXPECT_EQ(view.registered, 0u);
      continue;
    }
    // At least 1, since this worker itself is registered.
    EXPECT_GE(view.registered, 1u);
    EXPECT_EQ(view.type, HangThreadType::kThreadPoolThread);
    EXPECT_TRUE(view.own_thread_id);
    // The task runs inside one 10 s scope, opened on this wake-up.
    EXPECT_EQ(view.nesting_level, 1);
    // The mask keeps the deadline bits and drops the flags.
    const int64_t deadline = static_cast<int64_t>(view.word & HangDeadlineWord::kDeadlineMask);
    // The deadline falls between before and after, each plus 10 s.
    EXPECT_GE(deadline, (before + TimeDelta::FromSeconds(10)).ToInternalValue());
    EXPECT_LE(deadline, (after + TimeDelta::FromSeconds(10)).ToInternalValue());
    // A fresh task runs with neither the ignore flag nor the block flag.
    EXPECT_EQ(view.word & (HangDeadlineWord::kIgnoreFlag | HangDeadlineWord::kBlockFlag), 0u);
  }
}

// A watcher captures a worker whose task overran: it holds the capture lock and sets the
// worker's block flag. The worker must not start its next task until the capture is over; the
// next task gets a fresh deadline and no longer carries the previous task's ignore request.
TEST(WorkerThreadHangWatchTest, ACapturedWorkerWaitsForTheCaptureBeforeItsNextTask) {
  ScopedWorkerHangWatching watching(1);
  TaskTracker tracker;
  ThreadGroup group("Captured", ThreadType::kDefault, &tracker, nullptr);
  ThreadGroup::Options options;
  options.max_tasks = 1;
  group.Start(options);
  // Keeps the worker, and the ThreadHangState that state points to, in place until JoinForTesting.
  group.DisallowWorkerCleanupForTesting();

  std::atomic<ThreadHangState*> hung_state{nullptr};
  std::atomic<bool> ignore_was_set{false};
  std::atomic<bool> release{false};
  std::atomic<bool> second_started{false};
  WaitableEvent second_done;
  WorkerHangView second_view;
  // The first task spins: waiting on an event would open a blocking scope of its own.
  OnceClosure hung_task = BindOnce(
      [](std::atomic<ThreadHangState*>* hung_state, std::atomic<bool>* ignore_was_set,
         std::atomic<bool>* release) {
        ThreadHangState* const state = ThreadHangState::Current();
        // The first task asks for its hang expectations to be ignored; the next line checks that
        // the flag is set on its deadline word.
        IgnoreCurrentHangExpectations();
        *ignore_was_set = state && (state->deadline().Load() & HangDeadlineWord::kIgnoreFlag);
        *hung_state = state;
        while (!release->load())
          PlatformThread::YieldCurrentThread();
      },
      &hung_state, &ignore_was_set, &release);
  OnceClosure next_task = BindOnce(
      [](std::atomic<bool>* started, OnceClosure record) {
        *started = true;
        std::move(record).Run();
      },
      &second_started, RecordWorkerHangView(&watching.registry(), &second_view, &second_done));
  PostSequenceToWatchedGroup(&tracker, &group, false, std::move(hung_task), std::move(next_task));

  // Waits until the first task has published its worker's state.
  ASSERT_TRUE(EventuallyTrue([&] { return hung_state.load() != nullptr; }));
  ThreadHangState* const state = hung_state.load();
  EXPECT_TRUE(ignore_was_set.load());
  TimeTicks capture_end;
  {
    // Holding the registry's capture lock and setting capture-in-progress acts as a watcher's
    // capture.
    AutoLock capture(watching.registry().capture_lock());
    watching.registry().set_capture_in_progress(true);
    // The block flag must stop the worker at the end of the current task's scope.
    state->deadline().SetFlags(HangDeadlineWord::kBlockFlag);
    // The first task is released while the capture still holds the lock.
    release = true;
    // The worker is now finishing its task and must stop at the end of the task's scope.
    PlatformThread::Sleep(TimeDelta::FromMilliseconds(200));
    // 200 ms later, the next task still must not have begun.
    EXPECT_FALSE(second_started.load());
    watching.registry().set_capture_in_progress(false);
    // Recorded while the lock is still held, so any deadline set after the capture is at least
    // this plus 10 s.
    capture_end = TimeTicks::Now();
  }
  second_done.Wait();
  ASSERT_TRUE(second_view.has_state);
  // The second task no longer carries the first task's ignore flag or the capture's block flag.
  EXPECT_EQ(second_view.word & (HangDeadlineWord::kIgnoreFlag | HangDeadlineWord::kBlockFlag), 0u);
  // A deadline at or after capture_end + 10 s shows it was set only after the capture ended.
  EXPECT_GE(static_cast<int64_t>(second_view.word & HangDeadlineWord::kDeadlineMask),
            (capture_end + TimeDelta::FromSeconds(10)).ToInternalValue());
  // Once idle, the worker holds no deadline until its next wake-up.
  EXPECT_TRUE(
      EventuallyTrue([&] { return state->deadline().Load() == HangDeadlineWord::kNoDeadline; }));

  tracker.FlushForTesting();
  group.JoinForTesting();
  EXPECT_EQ(watching.registry().registered_count(), 0u);
}

TEST(JobPriorityBoostTest, EachRunningWorkerKeepsABoostableScopeOnlyWhileTheBoostIsOn) {
  // Runs once with the boost off and once with it on; the global setting is restored after the
  // loop.
  for (const bool boost : {false, true}) {
    ParallelJobSource::SetPriorityBoostEnabled(boost);
    ThreadPoolCore pool("Boost");
    ThreadPoolCore::InitParams params;
    params.max_foreground_tasks = 2;
    pool.Start(params);
    std::atomic<int> runs{0};
    // 99 is a starting value that neither expected result can match.
    std::atomic<size_t> seen{99};
    ScopedRefPtr<ParallelJobSource> job;
    std::atomic<ParallelJobSource*> job_pointer{nullptr};
    job = pool.PostJob(
        FROM_HERE, TaskTraits(),
        BindRepeating([](std::atomic<int>* runs, size_t) -> size_t { return *runs < 1 ? 1 : 0; },
                      &runs),
        BindRepeating(
            [](std::atomic<int>* runs, std::atomic<size_t>* seen,
               std::atomic<ParallelJobSource*>* job) {
              // The job pointer is published only after PostJob returns, so the worker spins until
              // it appears.
              while (!job->load())
                PlatformThread::YieldCurrentThread();
              *seen = job->load()->boostable_workers_for_testing();
              ++*runs;
            },
            &runs, &seen, &job_pointer));
    ASSERT_TRUE(job);
    // Publishing the pointer lets the spinning worker go on.
    job_pointer = job.get();
    pool.FlushForTesting();
    EXPECT_EQ(seen.load(), boost ? 1u : 0u) << boost;
    // Once the run has ended, no worker keeps a boostable scope.
    EXPECT_EQ(job->boostable_workers_for_testing(), 0u);
  }
  ParallelJobSource::SetPriorityBoostEnabled(false);
}

TEST(TaskTrackerLogTest, LogsOnlyImmediateBestEffortPostsAndOnlyWhenAsked) {
  struct Case {
    bool flag;
    TaskPriority priority;
    size_t lines;
  };
  const Case kCases[] = {
      {true, TaskPriority::kBestEffort, 1},
      {true, TaskPriority::kUserVisible, 0},
      {false, TaskPriority::kBestEffort, 0},
  };
  // Only a best-effort post with logging turned on writes a line, and that line is at INFO
  // severity.
  for (const Case& c : kCases) {
    TaskTracker tracker;
    tracker.set_log_best_effort_tasks(c.flag);
    testing_support::ScopedLogCapture capture;
    // The location string gives each line a text that can be searched for.
    Task task(Location("Poster", "base/task/poster", 7), DoNothing(), TimeTicks::Now(),
              TimeDelta());
    // The post is admitted in every case; only the logging differs.
    EXPECT_TRUE(tracker.WillPostTaskNow(task, c.priority));
    // The capture takes every thread's messages: only those naming the test's post count.
    std::vector<testing_support::ScopedLogCapture::Line> lines;
    for (const auto& line : capture.captured()) {
      if (line.text.find(task.posted_from.ToString()) != std::string::npos)
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), c.lines) << c.flag << static_cast<int>(c.priority);
    if (c.lines) {
      EXPECT_EQ(lines[0].severity, LOGGING_INFO);
    }
  }
}

// The embedder side of worker profiling for the pool: 100 ms sampling, builders that only
// report completion.
class PoolProfilerBuilder : public ProfileBuilder {
 public:
  explicit PoolProfilerBuilder(OnceClosure on_done) : on_done_(std::move(on_done)) {}
  ModuleCache* GetModuleCache() override { return &module_cache_; }
  void OnSampleCompleted(std::vector<Frame>, TimeTicks) override {}
  void OnProfileCompleted(TimeDelta, TimeDelta) override {}

 private:
  ModuleCache module_cache_;
  OnceClosure on_done_;
};

class PoolProfilerClient : public ThreadGroupProfilerClient {
 public:
  // Sampling every 100 ms, as the class comment above says.
  StackSamplingProfiler::SamplingParams GetSamplingParams() override {
    return {TimeDelta(), 0, TimeDelta::FromMilliseconds(100)};
  }
  std::unique_ptr<ProfileBuilder> CreateProfileBuilder(OnceClosure on_profile_done) override {
    return std::make_unique<PoolProfilerBuilder>(std::move(on_profile_done));
  }
  StackSampler::UnwindersFactory GetUnwindersFactory(const void*, PlatformThreadId) override {
    return {};
  }
};

TEST(ThreadGroupProfilerWiringTest, AWorkerRunningATaskInAnOpenWindowIsProfiledOnItsThread) {
  PoolProfilerClient client;
  ThreadGroupProfiler::SetClient(&client);
  // The profiler's sequence runs only when the test thread calls RunUntilIdle.
  auto sequence = MakeRefCounted<TestSingleThreadTaskRunner>();
  {
    ThreadGroupProfiler profiler(sequence);
    std::vector<PlatformThreadId> profiled;
    // Profilers without a sampler: they never sample, and record the thread they were for.
    ASSERT_TRUE(profiler.OpenProfilingWindow(
        1, TimeTicks::Now() + TimeDelta::FromSeconds(600), DoNothing(),
        BindRepeating(
            [](std::vector<PlatformThreadId>* profiled, PlatformThreadId thread_id,
               const StackSamplingProfiler::SamplingParams& params, ProfileBuilder*,
               StackSampler::UnwindersFactory) {
              profiled->push_back(thread_id);
              return std::make_unique<StackSamplingProfiler>(thread_id, params, nullptr);
            },
            &profiled)));
    {
      ThreadPoolCore pool("Profiled");
      ThreadPoolCore::InitParams params;
      params.max_foreground_tasks = 1;
      // The pool's foreground workers report to this profiler.
      params.foreground_profiler = &profiler;
      pool.Start(params);
      std::atomic<PlatformThreadId> ran_on{0};
      WaitableEvent ran;
      ASSERT_TRUE(
          pool.PostDelayedTask(FROM_HERE, TaskTraits(),
                               BindOnce(
                                   [](std::atomic<PlatformThreadId>* ran_on, WaitableEvent* ran) {
                                     ran_on->store(PlatformThread::CurrentId());
                                     ran->Signal();
                                   },
                                   &ran_on, &ran),
                               TimeDelta()));
      ran.Wait();
      // The worker's start and activation reached the profiler's sequence before its task ran.
      sequence->RunUntilIdle();
      ASSERT_EQ(profiled.size(), 1u);
      // The one profiler created was for the thread the task ran on.
      EXPECT_EQ(profiled[0], ran_on.load());
      // Exiting workers wait for the sequence, which runs on this thread: release them.
      profiler.SignalShutdown();
    }
    // Drains what the exiting workers posted before the profiler is destroyed.
    sequence->RunUntilIdle();
  }
  // Clears the global client so that it does not point past the end of this test.
  ThreadGroupProfiler::SetClient(nullptr);
}

}  // namespace
}  // namespace internal
}  // namespace base
