/*
 * Drives SequenceManagerImpl through a harness that has three priorities, a manual clock and
 * helpers to run one task or run until idle. The fixture tests log integers through Record into
 * log_ and compare the final sequence, so the order in which tasks run is what they check. They
 * cover posting order across queues, priority, delayed-task ordering with the pump's leeway, the
 * starvation limit, nesting, fences, cancellation, wake-ups, unregistration, quiescence and
 * synchronous runs. Threaded tests race posts against the bound thread and against unregistration,
 * then check that every task runs or is destroyed exactly once. The remaining tests check the
 * state-dump keys and the trace events that the manager and its queues emit.
 */
#include "base/task/sequence_manager/sequence_manager_impl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/task/common/execution_fence_registry.h"
#include "base/task/sequence_manager/sequence_manager_dump.h"
#include "base/task/sequence_manager/test/sequence_manager_harness.h"
#include "base/weak_ptr.h"
#include "testing/base_trace_recorder.h"

namespace base::sequence_manager {
namespace {

using internal::TaskQueueImpl;

class SequenceManagerTest : public testing::Test {
 protected:
  // Fresh for every test, with three priorities: 0 is the highest and 2 the lowest.
  SequenceManagerHarness h_{/*priority_count=*/3};
  std::vector<int> log_;
};

TEST_F(SequenceManagerTest, ImmediateTasksOfOneQueueRunInPostingOrder) {
  TaskQueueHandle queue = h_.NewQueue();
  for (int i = 0; i < 5; ++i)
    queue->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, i));
  // RunUntilIdle returns how many tasks it ran.
  EXPECT_EQ(h_.RunUntilIdle(), 5);
  EXPECT_EQ(log_, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(SequenceManagerTest, QueuesAreInterleavedByPostingOrder) {
  TaskQueueHandle a = h_.NewQueue();
  TaskQueueHandle b = h_.NewQueue();
  a->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 1));
  // Tasks from different queues of equal priority run by their global enqueue order, not queue by
  // queue.
  b->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 2));
  a->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 3));
  b->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 4));
  h_.RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(SequenceManagerTest, HigherPriorityQueueRunsFirst) {
  TaskQueueHandle low = h_.NewQueue();
  TaskQueueHandle high = h_.NewQueue();
  TaskQueueHandle mid = h_.NewQueue();
  low->SetQueuePriority(2);
  high->SetQueuePriority(0);
  mid->SetQueuePriority(1);
  low->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 2));
  mid->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 1));
  // Task 0 is posted last but sits in the priority-0 queue, so it runs before everything else.
  // Task 12 comes after 2 because both are in the same priority-2 queue.
  high->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 0));
  low->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 12));
  h_.RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{0, 1, 2, 12}));
}

TEST_F(SequenceManagerTest, PriorityChangeMovesQueuedWork) {
  TaskQueueHandle a = h_.NewQueue();
  TaskQueueHandle b = h_.NewQueue();
  a->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 1));
  b->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 2));
  EXPECT_FALSE(h_.manager->IsIdle());  // both tasks now wait in the selector's sets
  // The task already queued moves with its queue to priority 2, so b's task runs first.
  a->SetQueuePriority(2);
  h_.RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{2, 1}));
}

TEST_F(SequenceManagerTest, DueDelayedTaskIsOrderedByTheWakeUpThatMovesIt) {
  TaskQueueHandle queue = h_.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  runner->PostDelayedTask(FROM_HERE, Record(&log_, 1), Ms(10));
  // Delay 10 plus 16 ms of leeway gives a latest time of 26 ms, and 30 is past it.
  h_.clock.Advance(Ms(30));  // due, including the pump's leeway
  // The due task is moved at the next selection with a fresh enqueue order, newer than this
  // post, so the immediate task runs first.
  runner->PostTask(FROM_HERE, Record(&log_, 2));
  h_.RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{2, 1}));
}

TEST_F(SequenceManagerTest, OldestKeyWinsAcrossImmediateAndDelayedQueues) {
  TaskQueueHandle a = h_.NewQueue();
  TaskQueueHandle b = h_.NewQueue();
  a->GetDefaultTaskRunner()->PostDelayedTask(FROM_HERE, Record(&log_, 1), Ms(5));
  // The 5 ms task is due at 21 ms at the latest, well before 50.
  h_.clock.Advance(Ms(50));
  // Posted before the selection that moves the delayed task: older than it.
  b->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 2));
  // Selecting this task also moved the due delayed task, which gave it an enqueue order older than
  // task 3 posted just below.
  ASSERT_TRUE(h_.RunOne());
  EXPECT_EQ(log_, (std::vector<int>{2}));
  b->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 3));
  h_.RunUntilIdle();
  // The delayed task was moved (and so ordered) before the second immediate post.
  EXPECT_EQ(log_, (std::vector<int>{2, 1, 3}));
}

TEST_F(SequenceManagerTest, DelayedTasksRunByLatestTimeThenPostingOrder) {
  TaskQueueHandle queue = h_.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  // Delays below 36 ms keep a Precise policy; the pump's leeway is 16 ms.
  const TimeTicks t = h_.clock.NowTicks() + Ms(20);
  runner->PostDelayedTaskAt(FROM_HERE, Record(&log_, 1), t, DelayPolicy::kFlexibleNoSooner);
  // 25 ms ahead, under the 36 ms limit, so its latest time is exactly t+5.
  runner->PostDelayedTaskAt(FROM_HERE, Record(&log_, 2), t + Ms(5), DelayPolicy::kPrecise);
  runner->PostDelayedTaskAt(FROM_HERE, Record(&log_, 3), t - Ms(15),
                            DelayPolicy::kFlexibleNoSooner);
  runner->PostDelayedTaskAt(FROM_HERE, Record(&log_, 4), t, DelayPolicy::kFlexibleNoSooner);
  // 40 ms ahead is too far for Precise: it sorts by its run time plus the leeway.
  runner->PostDelayedTaskAt(FROM_HERE, Record(&log_, 5), t + Ms(20), DelayPolicy::kPrecise);
  h_.clock.Advance(Ms(200));
  h_.RunUntilIdle();
  // Latest times: 3 at t+1, 2 at t+5 (precise), 1 and 4 at t+16 in posting order, 5 at t+36.
  EXPECT_EQ(log_, (std::vector<int>{3, 2, 1, 4, 5}));
}

TEST_F(SequenceManagerTest, TasksMovedByOneWakeUpShareOneEnqueueOrder) {
  TaskQueueHandle queue = h_.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  std::vector<uint64_t> orders;
  // Records the enqueue order each task carries when it starts.
  class OrderObserver : public TaskObserver {
   public:
    explicit OrderObserver(std::vector<uint64_t>* orders) : orders_(orders) {}
    void WillProcessTask(const PendingTask& task, bool) override {
      orders_->push_back(task.enqueue_order);
    }
    void DidProcessTask(const PendingTask&) override {}

   private:
    std::vector<uint64_t>* orders_;
  } observer(&orders);
  TaskQueueOptions options;
  options.notifies_task_observers = true;
  // notifies_task_observers is needed for AddTaskObserver on this queue to receive calls.
  TaskQueueHandle observed = h_.NewQueue(options);
  observed->AddTaskObserver(&observer);
  for (int i = 0; i < 3; ++i)
    observed->GetDefaultTaskRunner()->PostDelayedTask(FROM_HERE, Record(&log_, i), Ms(10 + i));
  // The latest due time is 12 + 16 = 28 ms, so all three tasks are moved by the first selection.
  h_.clock.Advance(Ms(100));
  h_.RunUntilIdle();
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[0], orders[1]);
  EXPECT_EQ(orders[1], orders[2]);
  EXPECT_EQ(log_, (std::vector<int>{0, 1, 2}));
  observed->RemoveTaskObserver(&observer);
}

TEST_F(SequenceManagerTest, DelayedWorkStarvesImmediateWorkAtMostThreeTimes) {
  TaskQueueHandle delayed_queue = h_.NewQueue();
  TaskQueueHandle immediate_queue = h_.NewQueue();
  for (int i = 0; i < 5; ++i)
    delayed_queue->GetDefaultTaskRunner()->PostDelayedTask(FROM_HERE, Record(&log_, 10 + i), Ms(1));
  h_.clock.Advance(Ms(50));
  // The task at 1 ms, with 16 ms of leeway, is due by 17 ms; the clock is at 50.
  ASSERT_TRUE(h_.RunOne());  // moves all five, runs the first
  for (int i = 0; i < 3; ++i)
    immediate_queue->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, i));
  h_.RunUntilIdle();
  // The moved delayed tasks are older than the immediate posts, but only three of them may
  // pass over the waiting immediate work in a row.
  EXPECT_EQ(log_, (std::vector<int>{10, 11, 12, 13, 0, 14, 1, 2}));
}

TEST_F(SequenceManagerTest, NonNestableTaskIsDeferredInNestedLoopAndRunsFirstAfterIt) {
  TaskQueueHandle queue = h_.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  runner->PostNonNestableTask(FROM_HERE, Record(&log_, 1));
  runner->PostNonNestableTask(FROM_HERE, Record(&log_, 2));
  runner->PostTask(FROM_HERE, Record(&log_, 3));
  runner->PostNonNestableTask(FROM_HERE, Record(&log_, 4));
  runner->PostTask(FROM_HERE, Record(&log_, 5));
  // Called directly, with no real nested loop, to raise the nesting depth.
  h_.manager->NestedLoopStarted();
  // Inside the nested loop only nestable tasks run; 1, 2 and 4 are deferred.
  h_.RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{3, 5}));
  runner->PostTask(FROM_HERE, Record(&log_, 6));
  h_.manager->NestedLoopEnded();
  h_.RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{3, 5, 1, 2, 4, 6}));
}

TEST_F(SequenceManagerTest, FenceNowHoldsBackOnlyLaterTasks) {
  TaskQueueHandle queue = h_.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  runner->PostTask(FROM_HERE, Record(&log_, 1));
  // kNow places the fence after task 1, so only task 2 is held.
  queue->InsertFence(FencePosition::kNow);
  runner->PostTask(FROM_HERE, Record(&log_, 2));
  EXPECT_TRUE(queue->HasActiveFence());
  h_.RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{1}));
  // The queue still holds task 2, so it reports being blocked.
  EXPECT_TRUE(queue->BlockedByFence());
  queue->RemoveFence();
  EXPECT_FALSE(queue->BlockedByFence());
  h_.RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{1, 2}));
}

TEST_F(SequenceManagerTest, FenceAtBeginningOfTimeBlocksEverything) {
  TaskQueueHandle queue = h_.NewQueue();
  TaskQueueHandle other = h_.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  runner->PostTask(FROM_HERE, Record(&log_, 1));
  runner->PostDelayedTask(FROM_HERE, Record(&log_, 2), Ms(1));
  // Covers both the immediate task and the delayed one. The other queue is unaffected.
  queue->InsertFence(FencePosition::kBeginningOfTime);
  other->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 9));
  h_.clock.Advance(Ms(100));
  h_.RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{9}));
  EXPECT_TRUE(queue->BlockedByFence());
  // Moving the fence forward frees the queued tasks.
  queue->InsertFence(FencePosition::kNow);
  h_.RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{9, 1, 2}));
}

TEST_F(SequenceManagerTest, DelayedFenceHoldsBackTasksPostedAfterItsTime) {
  // A separate harness with one priority and queue-time stamping turned on.
  SequenceManagerHarness h(/*priority_count=*/1, /*stamp_queue_time=*/true);
  TaskQueueHandle queue = h.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  const TimeTicks fence_time = h.clock.NowTicks() + Ms(10);
  queue->InsertFenceAt(fence_time);
  // The fence only becomes active once the clock reaches fence_time.
  EXPECT_FALSE(queue->HasActiveFence());
  // Posted at +0, before the fence's +10, so the fence does not hold it back.
  runner->PostTask(FROM_HERE, Record(&log_, 1));
  h.clock.Advance(Ms(20));
  EXPECT_TRUE(queue->HasActiveFence());
  runner->PostTask(FROM_HERE, Record(&log_, 2));
  runner->PostTask(FROM_HERE, Record(&log_, 3));
  h.RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{1}));
  queue->RemoveFence();
  h.RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{1, 2, 3}));
}

TEST_F(SequenceManagerTest, CancelledDelayedTaskNeverRuns) {
  TaskQueueHandle queue = h_.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  DelayedTaskHandle in_heap =
      runner->PostCancelableDelayedTask(FROM_HERE, Record(&log_, 1), Ms(10));
  runner->PostDelayedTask(FROM_HERE, Record(&log_, 3), Ms(5));
  // Same delay as in_heap but posted later; the 5 ms task 3 falls due first.
  DelayedTaskHandle moved = runner->PostCancelableDelayedTask(FROM_HERE, Record(&log_, 2), Ms(10));
  EXPECT_TRUE(in_heap.IsValid());
  in_heap.CancelTask();  // still in the heap: removed at once
  EXPECT_FALSE(in_heap.IsValid());
  // Task 3 and task 2 remain.
  EXPECT_EQ(queue->GetPendingTaskCount(), 2u);
  in_heap.CancelTask();  // a second cancel does nothing
  h_.clock.Advance(Ms(100));
  ASSERT_TRUE(h_.RunOne());  // moves 3 and 2 into the delayed work queue, runs 3
  EXPECT_EQ(log_, (std::vector<int>{3}));
  EXPECT_TRUE(moved.IsValid());
  moved.CancelTask();  // already in the work queue: only invalidated
  EXPECT_FALSE(moved.IsValid());
  // Task 2 still counts as pending; it is only invalidated, not removed.
  EXPECT_EQ(queue->GetPendingTaskCount(), 1u);
  EXPECT_EQ(h_.RunUntilIdle(), 1);  // selected, but runs as a no-op
  EXPECT_EQ(log_, (std::vector<int>{3}));
}

// Bound by weak pointer, so once Invalidate is called, tasks aimed at a Target become cancelled
// without being removed.
class Target {
 public:
  explicit Target(std::vector<int>* log) : log_(log) {}
  void Run(int id) { log_->push_back(id); }
  WeakPtr<Target> GetWeakPtr() { return factory_.GetWeakPtr(); }
  void Invalidate() { factory_.InvalidateWeakPtrs(); }

 private:
  std::vector<int>* log_;
  WeakPtrFactory<Target> factory_{this};
};

TEST_F(SequenceManagerTest, ReclaimMemoryDropsCancelledTasksAnywhereInTheHeap) {
  TaskQueueHandle queue = h_.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  Target dead(&log_);
  Target live(&log_);
  for (int i = 0; i < 6; ++i) {
    Target& target = i % 2 ? dead : live;
    // Odd indices 1, 3 and 5 go to dead; even indices 0, 2 and 4 go to live.
    runner->PostDelayedTask(FROM_HERE, BindOnce(&Target::Run, target.GetWeakPtr(), i), Ms(100 + i));
  }
  DelayedTaskHandle last = runner->PostCancelableDelayedTask(FROM_HERE, Record(&log_, 7), Ms(200));
  dead.Invalidate();
  EXPECT_EQ(queue->GetPendingTaskCount(), 7u);
  h_.manager->ReclaimMemory();
  // 7 − 3 cancelled tasks = 4.
  EXPECT_EQ(queue->GetPendingTaskCount(), 4u);
  // Heap positions were rewritten: cancelling through the handle removes exactly its task.
  last.CancelTask();
  EXPECT_EQ(queue->GetPendingTaskCount(), 3u);
  h_.clock.Advance(Ms(500));
  h_.RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{0, 2, 4}));
}

TEST_F(SequenceManagerTest, CancelledImmediateTasksAreSkippedAndRemoved) {
  TaskQueueHandle queue = h_.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  Target dead(&log_);
  runner->PostTask(FROM_HERE, BindOnce(&Target::Run, dead.GetWeakPtr(), 1));
  runner->PostTask(FROM_HERE, Record(&log_, 2));
  runner->PostTask(FROM_HERE, BindOnce(&Target::Run, dead.GetWeakPtr(), 3));
  runner->PostTask(FROM_HERE, Record(&log_, 4));
  dead.Invalidate();
  // Removes tasks 1 and 3, which were cancelled through the invalidated weak pointer.
  queue->RemoveCancelledTasks();
  EXPECT_EQ(queue->GetPendingTaskCount(), 2u);
  h_.RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{2, 4}));
}

TEST_F(SequenceManagerTest, NextWakeUpReportsImmediateDelayedOrNothing) {
  TaskQueueHandle queue = h_.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  EXPECT_FALSE(h_.NextWakeUp().has_value());
  runner->PostDelayedTaskAt(FROM_HERE, Record(&log_, 1), h_.clock.NowTicks() + Ms(40),
                            DelayPolicy::kPrecise);
  std::optional<WakeUp> next = h_.NextWakeUp();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->time, h_.clock.NowTicks() + Ms(40));
  // 40 ms is not below the 36 ms limit, so Precise becomes kFlexibleNoSooner.
  EXPECT_EQ(next->delay_policy, DelayPolicy::kFlexibleNoSooner);  // 40 ms is not precise
  EXPECT_FALSE(h_.NextWakeUp(SelectionOption::kSkipDelayed).has_value());
  h_.clock.Advance(Ms(40));
  next = h_.NextWakeUp();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->is_immediate());  // due, though not moved yet
  EXPECT_EQ(queue->GetPendingTaskCount(), 1u);
  runner->PostTask(FROM_HERE, Record(&log_, 2));
  next = h_.NextWakeUp(SelectionOption::kSkipDelayed);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->is_immediate());
}

TEST_F(SequenceManagerTest, PreciseShortDelayNeedsHighResolutionTimer) {
  TaskQueueHandle queue = h_.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  // 35 ms is below the 36 ms limit, so the task stays Precise.
  runner->PostDelayedTaskAt(FROM_HERE, Record(&log_, 1), h_.clock.NowTicks() + Ms(35),
                            DelayPolicy::kPrecise);
  EXPECT_TRUE(h_.manager->NeedsHighResolutionTimer());
  // A lower priority than the default gets no precise wake-up.
  queue->SetQueuePriority(2);
  EXPECT_FALSE(h_.manager->NeedsHighResolutionTimer());
}

TEST_F(SequenceManagerTest, NonWakingQueueRegistersNoWakeUp) {
  TaskQueueOptions options;
  options.non_waking = true;
  TaskQueueHandle queue = h_.NewQueue(options);
  queue->GetDefaultTaskRunner()->PostDelayedTask(FROM_HERE, Record(&log_, 1), Ms(10));
  // Neither the delayed wake-up query nor NextWakeUp sees the task.
  EXPECT_FALSE(h_.manager->GetNextDelayedWakeUp().has_value());
  EXPECT_FALSE(h_.NextWakeUp().has_value());
  h_.clock.Advance(Ms(100));
  h_.RunUntilIdle();  // moved when the thread runs for any reason
  EXPECT_EQ(log_, (std::vector<int>{1}));
}

TEST_F(SequenceManagerTest, UnregisteredQueueRefusesPostsAndDropsItsTasks) {
  TaskQueueHandle queue = h_.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  runner->PostTask(FROM_HERE, Record(&log_, 1));
  runner->PostDelayedTask(FROM_HERE, Record(&log_, 2), Ms(5));
  // Dropping the last handle unregisters the queue.
  queue = TaskQueueHandle();
  EXPECT_FALSE(runner->PostTask(FROM_HERE, Record(&log_, 3)));
  // A refused cancelable post gives back an invalid handle.
  EXPECT_FALSE(runner->PostCancelableDelayedTask(FROM_HERE, Record(&log_, 4), Ms(1)).IsValid());
  h_.clock.Advance(Ms(100));
  h_.RunUntilIdle();
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(h_.manager->GetPendingTaskCount(), 0u);
}

TEST_F(SequenceManagerTest, QueueUnregisteredByItsOwnTaskLivesUntilTheTaskEnds) {
  auto queue = std::make_unique<TaskQueueHandle>(h_.NewQueue());
  TaskQueueImpl* raw = queue->get();
  bool alive_in_task = false;
  (*queue)->GetDefaultTaskRunner()->PostTask(
      FROM_HERE, BindOnce(
                     [](std::unique_ptr<TaskQueueHandle>* owner, TaskQueueImpl* raw, bool* alive) {
                       // Unregisters the queue from inside its own running task.
                       owner->reset();
                       *alive = raw->IsUnregistered();
                     },
                     &queue, raw, &alive_in_task));
  EXPECT_EQ(h_.RunUntilIdle(), 1);
  EXPECT_TRUE(alive_in_task);
}

TEST_F(SequenceManagerTest, QuiescenceBitTracksMonitoredQueues) {
  TaskQueueOptions options;
  options.monitors_quiescence = true;
  TaskQueueHandle monitored = h_.NewQueue(options);
  TaskQueueHandle plain = h_.NewQueue();
  // Nothing monitored has run yet.
  EXPECT_TRUE(h_.manager->TakeQuiescenceBit());
  plain->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 1));
  h_.RunUntilIdle();
  // Only tasks on the plain queue ran.
  EXPECT_TRUE(h_.manager->TakeQuiescenceBit());
  monitored->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 2));
  h_.RunUntilIdle();
  EXPECT_FALSE(h_.manager->TakeQuiescenceBit());
  EXPECT_TRUE(h_.manager->TakeQuiescenceBit());
}

TEST_F(SequenceManagerTest, FirstPostSchedulesReloadOnceAndIdleIsReported) {
  TaskQueueHandle queue = h_.NewQueue();
  EXPECT_TRUE(h_.manager->IsIdle());
  queue->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 1));
  EXPECT_FALSE(h_.manager->IsIdle());
  h_.RunUntilIdle();
  EXPECT_TRUE(h_.manager->IsIdle());
}

TEST_F(SequenceManagerTest, RunOrPostTaskRunsSynchronouslyOnIdleManager) {
  TaskQueueHandle queue = h_.NewQueue();
  h_.manager->SetDefaultRunnerFromQueue(queue.get());
  auto runner = queue->GetDefaultTaskRunner();
  h_.manager->AllowSynchronousRuns(true);
  // Marks the thread idle, which synchronous runs need.
  h_.manager->OnThreadIdle();
  bool ran = false;
  bool in_sequence = false;
  bool has_single_thread_default = true;
  std::thread other([&] {
    EXPECT_TRUE(runner->RunOrPostTask(FROM_HERE, BindOnce([&] {
                                        ran = true;
                                        in_sequence = runner->RunsTasksInCurrentSequence();
                                        has_single_thread_default =
                                            SingleThreadTaskRunner::HasCurrentDefault();
                                      })));
  });
  other.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(in_sequence);
  // A task run inline runs in the queue's sequence but does not install a single-thread default
  // runner on the posting thread.
  EXPECT_FALSE(has_single_thread_default);
  EXPECT_EQ(h_.RunUntilIdle(), 0);

  // With work queued the task is posted instead.
  runner->PostTask(FROM_HERE, Record(&log_, 1));
  std::thread poster([&] { EXPECT_TRUE(runner->RunOrPostTask(FROM_HERE, Record(&log_, 2))); });
  poster.join();
  // With task 1 queued the manager is not idle, so task 2 is posted behind it instead of running
  // inline.
  EXPECT_TRUE(log_.empty());
  h_.RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{1, 2}));
  h_.manager->AllowSynchronousRuns(false);
}

// Eight threads post to one queue while the bound thread runs tasks: every task runs exactly
// once, and each thread's tasks run in its posting order.
TEST_F(SequenceManagerTest, CrossThreadPostingLosesAndDuplicatesNothing) {
  TaskQueueHandle queue = h_.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> delayed_runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(runner->PostTask(
            FROM_HERE,
            BindOnce([](std::vector<int>* out, int v) { out->push_back(v); }, &seen[t], i)));
        if (i % 50 == 0) {
          runner->PostDelayedTask(
              FROM_HERE, BindOnce([](std::atomic<int>* n) { ++*n; }, &delayed_runs), Ms(1));
        }
      }
    });
  }
  // Each delayed post runs twice: its carrier to this thread, then the task itself.
  const int expected = kThreads * kPerThread + 2 * kThreads * (kPerThread / 50);
  // Bounds the loop so that a lost task fails the expectations instead of hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int ran = 0;
  while (ran < expected && std::chrono::steady_clock::now() < give_up) {
    // One millisecond per round, so each delayed task falls due shortly after its carrier has run.
    h_.clock.Advance(Ms(1));
    if (h_.RunOne())
      ++ran;
    else
      std::this_thread::yield();
  }
  EXPECT_EQ(ran, expected);
  for (auto& thread : threads)
    thread.join();
  // Nothing is left once the count has been reached, so no task ran twice.
  EXPECT_EQ(h_.RunUntilIdle(), 0);
  EXPECT_EQ(delayed_runs.load(), kThreads * (kPerThread / 50));
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i)
      EXPECT_EQ(seen[t][i], i);
  }
}

// Counts its destruction, so a test can check that every posted task is destroyed exactly
// once, whether it ran or was refused.
class DestructionCounter {
 public:
  explicit DestructionCounter(std::atomic<int>* count) : count_(count) {}
  // Nulls the source, so of all the moved copies only the final one counts its destruction.
  DestructionCounter(DestructionCounter&& other) noexcept
      : count_(std::exchange(other.count_, nullptr)) {}
  DestructionCounter& operator=(DestructionCounter&&) = delete;
  ~DestructionCounter() {
    if (count_)
      count_->fetch_add(1);
  }

 private:
  std::atomic<int>* count_;
};

TEST_F(SequenceManagerTest, PostsRacingUnregistrationAreEitherQueuedOrRefused) {
  TaskQueueHandle queue = h_.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  std::atomic<int> destroyed{0};
  std::atomic<int> accepted{0};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      started.fetch_add(1);
      for (int i = 0; i < kPerThread; ++i) {
        // The counter travels inside the bound task and is destroyed when the task runs, when its
        // queue drops it, or when the post is refused.
        OnceClosure task = BindOnce([](DestructionCounter) {}, DestructionCounter(&destroyed));
        if (runner->PostTask(FROM_HERE, std::move(task)))
          accepted.fetch_add(1);
      }
    });
  }
  // Waits until every thread is posting, so the unregistration below really races with the posts.
  while (started.load() < kThreads)
    std::this_thread::yield();
  h_.RunOne();
  queue = TaskQueueHandle();  // unregisters while the threads post
  for (auto& thread : threads)
    thread.join();
  h_.RunUntilIdle();
  EXPECT_FALSE(runner->PostTask(FROM_HERE, BindOnce([] {})));
  // 8 × 300 = 2400: every task is destroyed once, whether it ran, was dropped with the queue, or
  // was refused.
  EXPECT_EQ(destroyed.load(), kThreads * kPerThread);
  // How many posts were accepted depends on timing, so only the upper bound is checked.
  EXPECT_LE(accepted.load(), kThreads * kPerThread);
}

TEST_F(SequenceManagerTest, DelayedTaskPostedFromAnotherThreadThatIsAlreadyDueRunsAtOnce) {
  TaskQueueHandle queue = h_.NewQueue();
  auto runner = queue->GetDefaultTaskRunner();
  std::thread other([&] { runner->PostDelayedTask(FROM_HERE, Record(&log_, 1), Ms(5)); });
  other.join();
  h_.clock.Advance(Ms(100));  // due before its carrier runs
  // The task is already due when its carrier runs, so it skips the delayed heap.
  ASSERT_TRUE(h_.RunOne());   // the carrier moves it straight into the delayed work queue
  EXPECT_TRUE(log_.empty());
  ASSERT_TRUE(h_.RunOne());
  EXPECT_EQ(log_, (std::vector<int>{1}));
}

// A time domain whose clock moves only when it fast-forwards to a wake-up.
class ManualTimeDomain : public TimeDomain {
 public:
  TimeTicks NowTicks() const override { return now_; }
  void AttachedToManager(internal::SequenceManagerImpl*) override { attached = true; }
  bool FastForwardToWakeUp(std::optional<WakeUp> next_wake_up, bool) override {
    if (!next_wake_up)
      return false;
    // Jumps straight to the wake-up time. Returning true tells the manager there is work to do
    // now.
    now_ = next_wake_up->time;
    return true;
  }
  const char* GetName() const override { return "ManualTimeDomain"; }
  bool attached = false;

 private:
  // Starts at 1000 ms, away from the zero of TimeTicks.
  TimeTicks now_ = TimeTicks() + Ms(1000);
};

TEST_F(SequenceManagerTest, TimeDomainDecidesWhenTheThreadIsIdle) {
  ManualTimeDomain domain;
  h_.manager->SetTimeDomain(&domain);
  EXPECT_TRUE(domain.attached);
  TaskQueueHandle queue = h_.NewQueue();
  queue->GetDefaultTaskRunner()->PostDelayedTask(FROM_HERE, Record(&log_, 1), Ms(50));
  EXPECT_FALSE(h_.NextWakeUp().has_value());  // no delayed wake-up while a domain is set
  EXPECT_TRUE(h_.manager->OnThreadIdle());    // it fast-forwarded to the task
  // Reads now from the domain, whose clock has moved to the task's time.
  CachedNow now(&domain);
  h_.manager->WorkStarted();
  auto chosen = h_.manager->SelectNextTask(now, SelectionOption::kDefault);
  ASSERT_TRUE(chosen);
  // Runs the chosen task by hand, the way a thread controller would, between SelectNextTask and
  // FinishTask.
  std::move(chosen->task->task).Run();
  h_.manager->FinishTask(now);
  EXPECT_EQ(log_, (std::vector<int>{1}));
  ValueDict state = h_.manager->DumpState(nullptr, false);
  EXPECT_EQ(*state.FindDict("time_domain")->FindString("name"), "ManualTimeDomain");
  h_.manager->ClearTimeDomain();
  EXPECT_EQ(h_.manager->GetClock(), &h_.clock);
}

TEST_F(SequenceManagerTest, StateDumpHasTheDocumentedKeys) {
  TaskQueueHandle queue = h_.NewQueue();
  queue->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 1));
  queue->GetDefaultTaskRunner()->PostDelayedTask(FROM_HERE, Record(&log_, 2), Ms(5));
  const std::string json = h_.manager->DumpPendingTasksJson();
  ASSERT_FALSE(json.empty());
  JsonReadResult parsed = ReadJsonValue(json, kJsonParseRfc);
  ASSERT_TRUE(parsed.has_value() && parsed.value().is_dict());
  const ValueDict& dict = parsed.value().GetDict();
  std::vector<std::string> keys;
  for (const auto [key, value] : dict)
    keys.push_back(std::string(key));
  // The expected keys are listed alphabetically.
  EXPECT_EQ(keys, (std::vector<std::string>{"active_queues", "non_waking_wake_up_queue",
                                            "queues_to_delete", "selector", "time_domain",
                                            "wake_up_queue"}));
  // Empty while no time domain is set.
  EXPECT_TRUE(dict.FindDict("time_domain")->empty());
  EXPECT_EQ(dict.FindDict("selector")->FindInt("immediate_starvation_count"), 0);
  const ValueDict* wake_up = dict.FindDict("wake_up_queue");
  EXPECT_EQ(*wake_up->FindString("name"), "DefaultWakeUpQueue");
  EXPECT_EQ(wake_up->FindInt("registered_delay_count"), 1);
  EXPECT_TRUE(wake_up->FindDouble("next_delay_ms").has_value());
  const ValueDict* non_waking = dict.FindDict("non_waking_wake_up_queue");
  EXPECT_EQ(*non_waking->FindString("name"), "NonWakingWakeUpQueue");
  // No next_delay_ms when the queue holds no wake-up.
  EXPECT_FALSE(non_waking->Find("next_delay_ms"));
  const ValueList* active = dict.FindList("active_queues");
  ASSERT_EQ(active->size(), 1u);
  const ValueDict& q = (*active)[0].GetDict();
  EXPECT_EQ(q.FindInt("any_thread_.immediate_incoming_queuesize"), 1);
  EXPECT_EQ(q.FindInt("delayed_incoming_queue_size"), 1);
  EXPECT_TRUE(q.FindList("immediate_incoming_queue"));  // forced verbose
  // No fence was inserted, so the key is absent.
  EXPECT_FALSE(q.Find("current_fence"));

  ValueDict with_selection = h_.manager->DumpState(queue->immediate_work_queue(), false);
  // Only present when a selected work queue is passed to DumpState.
  EXPECT_EQ(*with_selection.FindString("work_queue_name"), "immediate");
  EXPECT_EQ(*with_selection.FindString("selected_queue"), "UNKNOWN_TQ");
}

TEST_F(SequenceManagerTest, SelectionSnapshotIsTracedWhenTheDebugCategoryIsOn) {
  TaskQueueHandle queue = h_.NewQueue();
  queue->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 1));
  std::string snapshot;
  {
    testing_support::TrackEventRecorder recorder({"disabled-by-default-sequence_manager.debug"});
    ASSERT_TRUE(h_.RunOne());
    // Takes the snapshot annotation of the first snapshot event and stops.
    for (const lumetra::test::DecodedEvent& event : recorder.Events()) {
      if (event.name != "SequenceManager:select_task_snapshot")
        continue;
      if (const lumetra::test::DecodedAnnotation* arg = event.Annotation("snapshot"))
        snapshot = arg->string_value;
      break;
    }
  }
  JsonReadResult parsed = ReadJsonValue(snapshot, kJsonParseRfc);
  ASSERT_TRUE(parsed.has_value() && parsed.value().is_dict()) << snapshot;
  const ValueDict& dict = parsed.value().GetDict();
  EXPECT_EQ(*dict.FindString("selected_queue"), "UNKNOWN_TQ");
  EXPECT_EQ(*dict.FindString("work_queue_name"), "immediate");
  // Not verbose: no task lists.
  EXPECT_FALSE((*dict.FindList("active_queues"))[0].GetDict().Find("immediate_work_queue"));
}

TEST_F(SequenceManagerTest, SelectionSnapshotContinuesTheManagersFlow) {
  TaskQueueHandle queue = h_.NewQueue();
  queue->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 1));
  testing_support::TrackEventRecorder recorder({"disabled-by-default-sequence_manager.debug"});
  ASSERT_TRUE(h_.RunOne());
  const auto& events = recorder.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("SequenceManager:select_task_snapshot", events[0].name);
  EXPECT_EQ(std::vector<uint64_t>{lumetra::SequenceManagerFlowId(h_.manager.get())},
            events[0].flow_steps);
  ASSERT_EQ(1u, events[0].annotations.size());
  EXPECT_EQ("snapshot", events[0].annotations[0].name);
}

// The queue reports its pending tasks as a legacy counter named after the queue.
TEST_F(SequenceManagerTest, PostsOnTheBoundThreadUpdateTheQueuesTaskCounter) {
  TaskQueueHandle queue = h_.NewQueue();
  testing_support::TrackEventRecorder recorder({"disabled-by-default-sequence_manager"});
  queue->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 1));
  queue->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 2));
  // A post from another thread does not report.
  std::thread([&] { queue->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 3)); }).join();
  std::vector<int64_t> values;
  for (const lumetra::test::DecodedEvent& event : recorder.Events()) {
    if (event.name != queue->GetName())
      continue;
    EXPECT_EQ(lumetra::kTypeUnspecified, event.type);
    // Legacy phase "C" (field 6, sub-field 2).
    EXPECT_EQ(uint64_t{'C'}, lumetra::test::IntOf(lumetra::test::BytesOf(event.event_bytes, 6), 2));
    ASSERT_EQ(1u, event.annotations.size());
    EXPECT_EQ("value", event.annotations[0].name);
    values.push_back(event.annotations[0].int_value);
  }
  // One counter event per bound-thread post, each carrying the queue's new pending count.
  EXPECT_EQ((std::vector<int64_t>{1, 2}), values);
}

// The notifications around a task are slices, each inside the manager's enclosing slice; the
// timing steps appear only when the queue wants task timing.
TEST_F(SequenceManagerTest, ObserverNotificationStepsAreSlicesOfTheirOwn) {
  TaskQueueOptions options;
  options.notifies_task_observers = true;
  TaskQueueHandle queue = h_.NewQueue(options);
  queue->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 1));
  std::vector<std::string> steps;
  // Tracks slice depth. The Notify slices open the nesting, and every SequenceManager.* step must
  // lie inside one of them, at depth two or more; begins and ends must balance.
  auto read_steps = [&steps](testing_support::TrackEventRecorder& recorder) {
    steps.clear();
    int depth = 0;
    bool inside = false;
    for (const lumetra::test::DecodedEvent& event : recorder.Events()) {
      if (event.type == lumetra::kSliceEnd) {
        --depth;
        continue;
      }
      if (event.type != lumetra::kSliceBegin)
        continue;
      ++depth;
      if (event.name.rfind("SequenceManagerImpl::Notify", 0) == 0) {
        inside = true;
        steps.push_back(event.name);
      } else if (event.name.rfind("SequenceManager.", 0) == 0) {
        EXPECT_TRUE(inside && depth >= 2) << event.name;
        steps.push_back(event.name);
      }
    }
    EXPECT_EQ(0, depth);
  };
  {
    testing_support::TrackEventRecorder recorder({"disabled-by-default-sequence_manager"});
    ASSERT_TRUE(h_.RunOne());
    read_steps(recorder);
  }
  EXPECT_EQ((std::vector<std::string>{
                "SequenceManagerImpl::NotifyWillProcessTaskObservers",
                "SequenceManager.WillProcessTaskObservers",
                "SequenceManager.QueueNotifyWillProcessTask",
                "SequenceManagerImpl::NotifyDidProcessTaskObservers",
                "SequenceManager.QueueOnTaskCompleted",
                "SequenceManager.DidProcessTaskObservers",
                "SequenceManager.QueueNotifyDidProcessTask",
            }),
            steps);

  // Installing a start handler is what makes the queue record task timing, which adds the
  // QueueOnTaskStarted step.
  queue->SetOnTaskStartedHandler(BindRepeating([](const PendingTask&, const TaskRunTiming&) {}));
  queue->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log_, 2));
  {
    testing_support::TrackEventRecorder recorder({"disabled-by-default-sequence_manager"});
    ASSERT_TRUE(h_.RunOne());
    read_steps(recorder);
  }
  EXPECT_NE(std::find(steps.begin(), steps.end(), "SequenceManager.QueueOnTaskStarted"),
            steps.end());
}

TEST_F(SequenceManagerTest, UnregisteringAQueueIsASliceNamingTheQueue) {
  TaskQueueHandle queue = h_.NewQueue();
  testing_support::TrackEventRecorder recorder({"sequence_manager"});
  queue = TaskQueueHandle();
  const auto& events = recorder.Events();
  ASSERT_FALSE(events.empty());
  // The unregistration slice is the first event and names the queue.
  EXPECT_EQ("SequenceManagerImpl::UnregisterTaskQueue", events[0].name);
  const lumetra::test::DecodedAnnotation* name = events[0].Annotation("queue_name");
  ASSERT_NE(nullptr, name);
  EXPECT_EQ("UNKNOWN_TQ", name->string_value);
  EXPECT_EQ(lumetra::kSliceEnd, events.back().type);
}

TEST(TaskPostedToDisabledQueueTraceTest, CarriesTheTimeSinceDisabledTheHashAndThePostingSite) {
  PendingTask task(Location("Poster::Post", "../../base/task/poster.cc", 42), DoNothing());
  task.ipc_hash = 0xBEEF;
  const struct {
    TimeDelta since_disabled;
    uint64_t ms;
  } cases[] = {
      {TimeDelta::FromMicroseconds(1999), 1},
      {TimeDelta(), 0},
      {TimeDelta::Max(), uint64_t{std::numeric_limits<int64_t>::max()}},
  };
  {
    // With only "log" enabled, nothing is traced, so no writer is created.
    testing_support::TrackEventRecorder off({"log"});
    internal::TraceTaskPostedToDisabledQueue(task, TimeDelta());
    EXPECT_EQ(0, off.muxer().log(0).writers_created);
  }
  testing_support::TrackEventRecorder recorder({"disabled-by-default-lifecycles"});
  for (const auto& c : cases)
    internal::TraceTaskPostedToDisabledQueue(task, c.since_disabled);
  const auto& events = recorder.Events();
  ASSERT_EQ(std::size(cases), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ("task_posted_to_disabled_queue", events[i].name);
    EXPECT_EQ(lumetra::kInstant, events[i].type);
    EXPECT_TRUE(events[i].annotations.empty());
    const std::string post = lumetra::test::BytesOf(events[i].event_bytes, 1005);
    EXPECT_EQ(cases[i].ms, lumetra::test::IntOf(post, 2)) << i;
    EXPECT_EQ(0xBEEFu, lumetra::test::IntOf(post, 3));
    const lumetra::test::DecodedLocation location =
        recorder.readers().front().Location(lumetra::test::IntOf(post, 4));
    // The leading "../../" of the source path is stripped.
    EXPECT_EQ("base/task/poster.cc", location.file_name);
    EXPECT_EQ("Poster::Post", location.function_name);
    EXPECT_EQ(42, location.line);
  }
}

TEST(SnapshotTraceValueTest, EmptyValueWritesEmptyObject) {
  std::string text;
  internal::SnapshotTraceValue().AppendAsTraceFormat(&text);
  EXPECT_EQ(text, "{}");
}

TEST_F(SequenceManagerTest, QueueDumpOfUnregisteredQueueHasTwoKeys) {
  TaskQueueHandle queue = h_.NewQueue();
  TaskQueueImpl* raw = queue.get();
  bool checked = false;
  queue->GetDefaultTaskRunner()->PostTask(
      FROM_HERE, BindOnce(
                     [](TaskQueueHandle* handle, TaskQueueImpl* raw, bool* checked) {
                       *handle = TaskQueueHandle();
                       // An unregistered queue dumps only two keys, one of which is
                       // "unregistered".
                       ValueDict dump = raw->AsValue(TimeTicks(), true);
                       EXPECT_EQ(dump.size(), 2u);
                       EXPECT_EQ(dump.FindBool("unregistered"), true);
                       *checked = true;
                     },
                     &queue, raw, &checked));
  h_.RunUntilIdle();
  EXPECT_TRUE(checked);
}

TEST(SequenceManagerRegistryTest, ManagersJoinTheExecutionFenceRegistryWhenAsked) {
  const size_t before = ExecutionFenceRegistry::SizeForTesting();
  {
    SequenceManagerSettings settings;
    settings.register_with_execution_fences = true;
    auto manager = internal::SequenceManagerImpl::CreateDetached(settings);
    EXPECT_TRUE(ExecutionFenceRegistry::ContainsForTesting(manager.get()));
    // Default settings do not register the manager.
    auto plain = internal::SequenceManagerImpl::CreateDetached(SequenceManagerSettings());
    EXPECT_FALSE(ExecutionFenceRegistry::ContainsForTesting(plain.get()));
  }
  // Both managers were destroyed at the end of the scope, and the registry's size is back to where
  // it was.
  EXPECT_EQ(ExecutionFenceRegistry::SizeForTesting(), before);
}

TEST(QueueNameTest, NamesComeFromTheTable) {
  EXPECT_STREQ(GetQueueNameText(0), "UNKNOWN_TQ");
  EXPECT_STREQ(GetQueueNameText(67), "NETWORK_SERVICE_THREAD_HIGHEST_TQ");
  // Entries are looked up by index; neighbouring indices give different names.
  EXPECT_STRNE(GetQueueNameText(68), "NETWORK_SERVICE_THREAD_HIGHEST_TQ");
}

}  // namespace
}  // namespace base::sequence_manager
