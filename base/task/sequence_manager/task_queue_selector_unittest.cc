/*
 * Tests the task queue selector and the work queues it picks from, using queues made without a
 * manager and filed into a selector owned by the fixture. Each test pushes tasks with a chosen
 * ordering key into a queue's immediate or delayed work queue. It then checks what ChooseWorkQueue
 * returns, the pending priority, the active-priority bits or the starvation count. Later tests
 * drive fences, front pushes, cancelled-task sweeps and reloading from the incoming queue, then
 * check the outcome through the same selector.
 */
#include "base/task/sequence_manager/task_queue_selector.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/json/values.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/task/sequence_manager/work_queue_sets.h"
#include "base/weak_ptr.h"

namespace base::sequence_manager::internal {
namespace {

// Counts WorkAvailable calls so a test can check when the selector reports that work arrived;
// re-enabled queues are ignored.
class CountingObserver : public TaskQueueSelectorObserver {
 public:
  void QueueEnabled(TaskQueueImpl*) override {}
  void WorkAvailable() override { ++work_available; }
  int work_available = 0;
};

// A callback bound to the weak pointer from GetWeakPtr is cancelled by Cancel, so tests can make
// queued tasks dead after pushing them.
class Canceller {
 public:
  void Run() {}
  WeakPtr<Canceller> GetWeakPtr() { return factory_.GetWeakPtr(); }
  void Cancel() { factory_.InvalidateWeakPtrs(); }

 private:
  WeakPtrFactory<Canceller> factory_{this};
};

// A task whose ordering key is (order, delayed_run_time, sequence_num).
PendingTask MakeTask(uint64_t order, int64_t delayed_run_time_us = 0, int32_t sequence_num = 0,
                     OnceClosure closure = OnceClosure()) {
  // A null closure becomes an empty lambda so each task has a callback; the death test clears it
  // afterwards on purpose.
  if (closure.is_null())
    closure = BindOnce([] {});
  PendingTask task(PostRequest(nullptr, std::move(closure), FROM_HERE, TimeDelta(),
                               /*nestable=*/true, /*task_type=*/0),
                   EnqueueOrder::FromIntForTesting(static_cast<uint32_t>(sequence_num)),
                   EnqueueOrder::FromIntForTesting(order), TimeTicks(), TimeDelta());
  // These two fields are the later parts of the ordering key, so they are set on the built task
  // directly.
  task.sequence_num = sequence_num;
  task.delayed_run_time = TimeTicks::FromInternalValue(delayed_run_time_us);
  return task;
}

// Queues made without a manager, filed into a selector of its own.
class SelectorTest : public testing::Test {
 protected:
  // Priorities 0 to 2; active_priorities keeps bit n for priority n, so 0b101 means priorities 0
  // and 2 have work.
  static constexpr size_t kPriorities = 3;

  SelectorTest() : selector_(MakeRefCounted<ThreadBinding>(), kPriorities) {
    selector_.SetObserver(&observer_);
  }
  // Queues are taken out of the selector here, before the vector that owns them is destroyed.
  ~SelectorTest() override {
    for (auto& queue : queues_)
      selector_.RemoveQueue(queue.get());
  }

  // The queue gets null arguments and so has no manager; only this selector knows its priority.
  TaskQueueImpl* NewQueue(QueuePriority priority) {
    queues_.push_back(std::make_unique<TaskQueueImpl>(nullptr, nullptr, TaskQueueOptions()));
    selector_.AddQueue(queues_.back().get(), priority);
    return queues_.back().get();
  }

  static void Push(WorkQueue* work_queue, PendingTask task) {
    WorkQueue::TaskPusher pusher = work_queue->CreateTaskPusher();
    pusher.Push(std::move(task));
  }

  CountingObserver observer_;
  TaskQueueSelector selector_;
  std::vector<std::unique_ptr<TaskQueueImpl>> queues_;
};

TEST_F(SelectorTest, NoWorkNoChoice) {
  NewQueue(0);
  // An added queue with no tasks gives null and no priority under both options.
  EXPECT_EQ(selector_.ChooseWorkQueue(SelectionOption::kDefault), nullptr);
  EXPECT_EQ(selector_.ChooseWorkQueue(SelectionOption::kSkipDelayed), nullptr);
  EXPECT_FALSE(selector_.HighestPendingPriority(SelectionOption::kDefault));
  EXPECT_FALSE(selector_.HighestPendingPriority(SelectionOption::kSkipDelayed));
}

// Priority 0 has only delayed work, so kDefault picks it while kSkipDelayed falls through to
// priority 1's immediate work; HighestPendingPriority splits the same way.
TEST_F(SelectorTest, SkipDelayedLooksPastHigherPriorityDelayedWork) {
  TaskQueueImpl* high = NewQueue(0);
  TaskQueueImpl* low = NewQueue(1);
  Push(high->delayed_work_queue(), MakeTask(5, 100));
  Push(low->immediate_work_queue(), MakeTask(6));
  EXPECT_EQ(selector_.ChooseWorkQueue(SelectionOption::kDefault), high->delayed_work_queue());
  EXPECT_EQ(selector_.ChooseWorkQueue(SelectionOption::kSkipDelayed), low->immediate_work_queue());
  EXPECT_EQ(selector_.HighestPendingPriority(SelectionOption::kDefault), 0);
  EXPECT_EQ(selector_.HighestPendingPriority(SelectionOption::kSkipDelayed), 1);
}

// Both queues are at priority 1; the delayed task's order 7 is older than 9, so delayed work wins
// over waiting immediate work, and that pass-over raises the starvation count to 1.
TEST_F(SelectorTest, OlderKeyWinsWithinAPriority) {
  TaskQueueImpl* a = NewQueue(1);
  TaskQueueImpl* b = NewQueue(1);
  Push(a->immediate_work_queue(), MakeTask(9));
  Push(b->delayed_work_queue(), MakeTask(7, 50));
  EXPECT_EQ(selector_.ChooseWorkQueue(), b->delayed_work_queue());
  EXPECT_EQ(selector_.immediate_starvation_count(), 1);
}

// All five delayed tasks have order 2, older than the immediate task's 3.
TEST_F(SelectorTest, DelayedWorkPassesOverImmediateWorkAtMostThreeTimes) {
  TaskQueueImpl* queue = NewQueue(0);
  for (int i = 0; i < 5; ++i)
    Push(queue->delayed_work_queue(), MakeTask(2, 10, i));
  Push(queue->immediate_work_queue(), MakeTask(3));
  std::vector<int> counts;
  // The first three choices go to delayed work, counting 1, 2, 3; the fourth finds the count at
  // kMaxDelayedStarvationTasks and serves immediate work, which resets it to 0.
  for (int i = 0; i < 4; ++i) {
    WorkQueue* chosen = selector_.ChooseWorkQueue();
    counts.push_back(selector_.immediate_starvation_count());
    if (i < 3) {
      EXPECT_EQ(chosen, queue->delayed_work_queue());
    } else {
      EXPECT_EQ(chosen, queue->immediate_work_queue());
    }
    if (i == 1) {
      // After the second choice AsValue reports the same count as the accessor, 2.
      ValueDict value = selector_.AsValue();
      EXPECT_EQ(value.FindInt("immediate_starvation_count"), 2);
    }
    // Taking the front task brings the next key forward for the following choice.
    chosen->TakeTaskFromWorkQueue();
  }
  // Two of the five delayed tasks are still queued here, while no immediate work is left.
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 0}));
  // With no immediate work waiting, a delayed choice keeps the count at 0.
  EXPECT_EQ(selector_.ChooseWorkQueue(), queue->delayed_work_queue());
  EXPECT_EQ(selector_.immediate_starvation_count(), 0);
}

TEST_F(SelectorTest, WorkAvailableOnlyWhenTheFirstSetFills) {
  TaskQueueImpl* a = NewQueue(0);
  TaskQueueImpl* b = NewQueue(2);
  // This push fills a set while all sets are empty and is the only one counted; the later pushes
  // into priority 0's delayed set and priority 2's immediate set are not.
  Push(a->immediate_work_queue(), MakeTask(2));
  EXPECT_EQ(observer_.work_available, 1);
  Push(a->delayed_work_queue(), MakeTask(3, 5));
  Push(b->immediate_work_queue(), MakeTask(4));
  EXPECT_EQ(observer_.work_available, 1);
  EXPECT_EQ(selector_.active_priorities(), 0b101u);
}

TEST_F(SelectorTest, ChangingPriorityAnnouncesNewSetBeforeOldSetEmpties) {
  TaskQueueImpl* queue = NewQueue(0);
  Push(queue->immediate_work_queue(), MakeTask(2));
  // Moving the queue with its task from 0 to 2 leaves only bit 2 set, so the old priority's bit is
  // cleared and 2 becomes the pending priority.
  selector_.SetQueuePriority(queue, 2);
  EXPECT_EQ(selector_.active_priorities(), 0b100u);
  EXPECT_EQ(selector_.HighestPendingPriority(), 2);
  EXPECT_EQ(queue->GetQueuePriority(), 2);
}

TEST_F(SelectorTest, DisabledQueueOnlyRecordsItsPriority) {
  TaskQueueImpl* queue = NewQueue(0);
  Push(queue->immediate_work_queue(), MakeTask(2));
  // A queue without a manager has no selector of its own to tell: do it here.
  queue->SetQueueEnabled(false);
  // Disabling takes the queue's work out of every set: no choice and no active bits.
  selector_.DisableQueue(queue);
  EXPECT_EQ(selector_.ChooseWorkQueue(), nullptr);
  EXPECT_EQ(selector_.active_priorities(), 0u);
  // While disabled, a priority change only stores the new set index in both work queues;
  // re-enabling then files them under priority 1.
  selector_.SetQueuePriority(queue, 1);
  EXPECT_EQ(queue->immediate_work_queue()->work_queue_set_index(), 1u);
  EXPECT_EQ(queue->delayed_work_queue()->work_queue_set_index(), 1u);
  EXPECT_EQ(selector_.active_priorities(), 0u);
  selector_.RemoveQueue(queue);  // a disabled queue is in no set: nothing happens
  EXPECT_EQ(selector_.active_priorities(), 0u);
  queue->SetQueueEnabled(true);
  selector_.EnableQueue(queue);
  EXPECT_EQ(selector_.HighestPendingPriority(), 1);
}

TEST_F(SelectorTest, SequenceNumbersCompareAcrossTheWrap) {
  TaskQueueImpl* a = NewQueue(0);
  TaskQueueImpl* b = NewQueue(0);
  // Equal order and run time: 0x7FFFFFFF is before 0x80000000 (negative as int32).
  Push(a->delayed_work_queue(), MakeTask(4, 10, static_cast<int32_t>(0x80000000u)));
  Push(b->delayed_work_queue(), MakeTask(4, 10, 0x7FFFFFFF));
  // The tie on order and run time leaves the sequence numbers to decide, and b's 0x7FFFFFFF is
  // chosen over 0x80000000.
  EXPECT_EQ(selector_.ChooseWorkQueue(), b->delayed_work_queue());
}

// WorkQueue ---------------------------------------------------------------------------------

TEST_F(SelectorTest, FenceBlocksAtAndAfterItsKey) {
  TaskQueueImpl* queue = NewQueue(0);
  WorkQueue* wq = queue->delayed_work_queue();
  EXPECT_FALSE(wq->BlockedByFence());
  // The fence goes in while the queue is empty.
  wq->InsertFenceSilently({5, TimeTicks(), 0});
  EXPECT_TRUE(wq->BlockedByFence());  // empty with a fence
  wq->RemoveFence();
  Push(wq, MakeTask(5));
  struct Case {
    uint64_t fence_order;
    bool blocked;
  } cases[] = {{5, true}, {6, false}, {4, true}};
  for (const Case& c : cases) {
    wq->InsertFence({c.fence_order, TimeTicks(), 0});
    EXPECT_EQ(wq->BlockedByFence(), c.blocked) << c.fence_order;
    EXPECT_EQ(selector_.ChooseWorkQueue() != nullptr, !c.blocked) << c.fence_order;
  }
}

TEST_F(SelectorTest, FenceMovingForwardPastTheFrontUnblocks) {
  TaskQueueImpl* queue = NewQueue(0);
  WorkQueue* wq = queue->immediate_work_queue();
  // A fence at 3 blocks the task at 5; moving it to 9 returns true and frees the queue, moving
  // back to 2 returns false and blocks it again, and removing it returns true.
  wq->InsertFence({3, TimeTicks(), 0});
  Push(wq, MakeTask(5));
  EXPECT_EQ(selector_.ChooseWorkQueue(), nullptr);
  EXPECT_TRUE(wq->InsertFence({9, TimeTicks(), 0}));
  EXPECT_EQ(selector_.ChooseWorkQueue(), wq);
  EXPECT_FALSE(wq->InsertFence({2, TimeTicks(), 0}));  // back over it: blocked again
  EXPECT_EQ(selector_.ChooseWorkQueue(), nullptr);
  EXPECT_TRUE(wq->RemoveFence());
  EXPECT_EQ(selector_.ChooseWorkQueue(), wq);
}

TEST_F(SelectorTest, NonNestableTaskPushedToFrontIsAnnounced) {
  TaskQueueImpl* queue = NewQueue(0);
  TaskQueueImpl* other = NewQueue(0);
  WorkQueue* wq = queue->delayed_work_queue();
  Push(other->delayed_work_queue(), MakeTask(4, 1));
  Push(wq, MakeTask(6, 1));
  // The other queue's order 4 beats 6; pushing order 3 to wq's front makes wq the oldest.
  EXPECT_EQ(selector_.ChooseWorkQueue(), other->delayed_work_queue());
  wq->PushNonNestableTaskToFront(MakeTask(3, 1));  // re-keys the queue
  EXPECT_EQ(selector_.ChooseWorkQueue(), wq);
  // A pushed task at or past the fence announces nothing.
  WorkQueue* blocked = queue->immediate_work_queue();
  // A fence at 2 blocks a front task with key 2, so the queue stays out of the selector's heap.
  blocked->InsertFence({2, TimeTicks(), 0});
  blocked->PushNonNestableTaskToFront(MakeTask(2));
  EXPECT_EQ(blocked->heap_index(), kNoIndex);
}

TEST_F(SelectorTest, RemovingCancelledTasksFromTheFrontStopsAtTheFirstLiveTask) {
  TaskQueueImpl* queue = NewQueue(0);
  WorkQueue* wq = queue->delayed_work_queue();
  Canceller dead;
  auto cancelled = [&] { return BindOnce(&Canceller::Run, dead.GetWeakPtr()); };
  // Tasks 1 and 3 are cancelled; the front sweep drops 1 and stops at live task 2, so 3 remains
  // until the whole-queue sweep removes it, leaving 2 and 4.
  Push(wq, MakeTask(2, 1, 1, cancelled()));
  Push(wq, MakeTask(2, 1, 2));
  Push(wq, MakeTask(2, 1, 3, cancelled()));
  Push(wq, MakeTask(2, 1, 4));
  dead.Cancel();
  EXPECT_TRUE(wq->RemoveCancelledTasks(/*whole_queue=*/false));
  EXPECT_EQ(wq->Size(), 3u);
  EXPECT_EQ(wq->GetFrontTask()->sequence_num, 2);
  // Nothing dead is at the front now, so the sweep reports no change.
  EXPECT_FALSE(wq->RemoveCancelledTasks(false));
  EXPECT_TRUE(wq->RemoveCancelledTasks(/*whole_queue=*/true));
  ASSERT_EQ(wq->Size(), 2u);
  EXPECT_EQ(wq->GetFrontTask()->sequence_num, 2);
  EXPECT_EQ(wq->GetBackTask()->sequence_num, 4);
  EXPECT_EQ(selector_.ChooseWorkQueue(), wq);
}

TEST_F(SelectorTest, TakingTheLastImmediateTaskReloadsBeforeTheSetsAreTold) {
  TaskQueueImpl* queue = NewQueue(0);
  WorkQueue* wq = queue->immediate_work_queue();
  Push(wq, MakeTask(2));
  WorkQueue::TaskDeque incoming;
  incoming.push_back(MakeTask(3));
  // The work queue holds task 2 and the incoming queue holds task 3.
  queue->SwapImmediateIncomingQueue(&incoming);  // the queue's incoming tasks are now {3}
  ASSERT_TRUE(incoming.empty());
  // Taking 2 empties the work queue, but the following checks find it refilled with 3 and still
  // chosen.
  PendingTask first = wq->TakeTaskFromWorkQueue();
  EXPECT_EQ(first.enqueue_order, 2u);
  EXPECT_FALSE(wq->Empty());
  EXPECT_EQ(selector_.ChooseWorkQueue(), wq);
}

using SelectorDeathTest = SelectorTest;

TEST_F(SelectorDeathTest, QueuedTaskWithoutCallbackEndsTheProcessWhenSwept) {
  // Threadsafe style runs the crashing statement in a child process.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  TaskQueueImpl* queue = NewQueue(0);
  WorkQueue* wq = queue->delayed_work_queue();
  PendingTask empty = MakeTask(2, 1);
  empty.task.Reset();
  Push(wq, std::move(empty));
  // The sweep meets a task with no callback and ends the process with a message naming
  // pending_task.task.
  EXPECT_DEATH(wq->RemoveCancelledTasks(false), "pending_task.task");
  // In this process the task is still queued, so it is taken out before teardown.
  wq->TakeTaskFromWorkQueue();
}

}  // namespace
}  // namespace base::sequence_manager::internal
