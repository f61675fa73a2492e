/*
 * Checks TaskQueueImpl's edge cases as seen through its runners and handle: posting to a queue
 * with no manager, runner thread membership before and after the manager binds, a handle outliving
 * its manager, RunOrPostTask against a disabled queue, wake-ups and fences while disabled, and the
 * held-back flag passed to task observers. Each test builds its own manager or harness and posts
 * closures that leave their number in a log vector. It then checks the log together with the task
 * counts that RunUntilIdle returns.
 */
#include "base/task/sequence_manager/task_queue_handle.h"

#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/test/sequence_manager_harness.h"

namespace base::sequence_manager {
namespace {

// With no manager the constructor binds a fresh thread binding but never starts the poster's
// operations, so every kind of post, RunOrPostTask included, returns false and no closure runs.
TEST(TaskQueueHandleTest, QueueWithoutManagerRefusesEveryPost) {
  internal::TaskQueueImpl queue(nullptr, nullptr, TaskQueueOptions());
  std::vector<int> log;
  auto runner = queue.GetDefaultTaskRunner();
  EXPECT_FALSE(runner->PostTask(FROM_HERE, Record(&log, 1)));
  EXPECT_FALSE(runner->PostDelayedTask(FROM_HERE, Record(&log, 2), Ms(1)));
  EXPECT_FALSE(runner->PostCancelableDelayedTask(FROM_HERE, Record(&log, 3), Ms(1)).IsValid());
  EXPECT_FALSE(runner->RunOrPostTask(FROM_HERE, Record(&log, 4)));
  EXPECT_TRUE(log.empty());
}

// The queue shares the detached manager's thread binding, which is still unbound, so neither this
// thread nor another one counts as the runner's thread until AttachToCurrentThread binds it.
TEST(TaskQueueHandleTest, RunnerBelongsToNoThreadBeforeTheManagerIsBound) {
  FakeTickClock clock;
  SequenceManagerSettings settings;
  settings.clock = &clock;
  auto manager = internal::SequenceManagerImpl::CreateDetached(settings);
  TaskQueueHandle queue = manager->NewTaskQueue({});
  auto runner = queue->GetDefaultTaskRunner();
  EXPECT_FALSE(runner->BelongsToCurrentThread());
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
  bool other_belongs = true;
  std::thread other([&] { other_belongs = runner->BelongsToCurrentThread(); });
  other.join();
  EXPECT_FALSE(other_belongs);
  manager->AttachToCurrentThread();
  EXPECT_TRUE(runner->BelongsToCurrentThread());
}

// Unregistration shuts the poster down and destroys the queued task, so the later post fails and
// neither closure ever runs; resetting the handle afterwards takes the path for a queue whose
// manager is already gone.
TEST(TaskQueueHandleTest, HandleOutlivingItsManagerDeletesTheUnregisteredQueue) {
  FakeTickClock clock;
  SequenceManagerSettings settings;
  settings.clock = &clock;
  auto manager = internal::SequenceManagerImpl::CreateDetached(settings);
  manager->AttachToCurrentThread();
  TaskQueueHandle queue = manager->NewTaskQueue({});
  std::vector<int> log;
  auto runner = queue->GetDefaultTaskRunner();
  runner->PostTask(FROM_HERE, Record(&log, 1));
  manager.reset();  // unregisters the queue and destroys its task
  EXPECT_TRUE(queue->IsUnregistered());
  EXPECT_FALSE(runner->PostTask(FROM_HERE, Record(&log, 2)));
  queue = TaskQueueHandle();  // deletes it without the manager
  EXPECT_TRUE(log.empty());
}

// Synchronous runs are granted here, yet the disabled queue makes RunOrPostTask post instead of
// run: the call still returns true, the task waits unselected, and it runs only after re-enabling.
TEST(TaskQueueHandleTest, RunOrPostTaskPostsToADisabledQueue) {
  SequenceManagerHarness h;
  TaskQueueHandle queue = h.NewQueue();
  h.manager->SetDefaultRunnerFromQueue(queue.get());
  h.manager->AllowSynchronousRuns(true);
  h.manager->OnThreadIdle();
  queue->SetQueueEnabled(false);
  std::vector<int> log;
  auto runner = queue->GetDefaultTaskRunner();
  std::thread other([&] { EXPECT_TRUE(runner->RunOrPostTask(FROM_HERE, Record(&log, 1))); });
  other.join();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(h.RunUntilIdle(), 0);  // disabled: nothing is selected
  queue->SetQueueEnabled(true);
  EXPECT_EQ(h.RunUntilIdle(), 1);
  EXPECT_EQ(log, (std::vector<int>{1}));
  h.manager->AllowSynchronousRuns(false);
}

// Disabling recomputes the wake-up, so the pending 10 ms task stops yielding a delayed wake-up
// until the queue is enabled again; a fence inserted and removed in the meantime must leave order
// 2 unmarked as held back.
TEST(TaskQueueHandleTest, DisabledQueueHasNoWakeUpAndFenceChangesScheduleNothing) {
  SequenceManagerHarness h;
  TaskQueueHandle queue = h.NewQueue();
  std::vector<int> log;
  queue->GetDefaultTaskRunner()->PostDelayedTask(FROM_HERE, Record(&log, 1), Ms(10));
  ASSERT_TRUE(h.manager->GetNextDelayedWakeUp().has_value());
  queue->SetQueueEnabled(false);
  EXPECT_FALSE(h.manager->GetNextDelayedWakeUp().has_value());
  EXPECT_FALSE(queue->GetDesiredWakeUp().has_value());
  queue->InsertFence(FencePosition::kBeginningOfTime);
  queue->RemoveFence();
  EXPECT_FALSE(queue->WasBlockedOrLowPriority(EnqueueOrder::FromIntForTesting(2)));
  queue->SetQueueEnabled(true);
  EXPECT_TRUE(h.manager->GetNextDelayedWakeUp().has_value());
}

// The fence at the beginning of time keeps task 1 from running in the first RunUntilIdle; once the
// fence is removed, the observer gets held_back true for task 1 and false for task 2, which is
// posted after the fence is gone.
TEST(TaskQueueHandleTest, TasksReleasedFromAFenceReportThatTheyWereHeldBack) {
  SequenceManagerHarness h;
  TaskQueueOptions options;
  options.notifies_task_observers = true;
  TaskQueueHandle queue = h.NewQueue(options);
  class HeldBackObserver : public TaskObserver {
   public:
    void WillProcessTask(const PendingTask&, bool held_back) override {
      was_held_back.push_back(held_back);
    }
    void DidProcessTask(const PendingTask&) override {}
    std::vector<bool> was_held_back;
  } observer;
  queue->AddTaskObserver(&observer);
  std::vector<int> log;
  queue->InsertFence(FencePosition::kBeginningOfTime);
  queue->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log, 1));
  h.RunUntilIdle();
  queue->RemoveFence();  // unblocks: the task was held back
  queue->GetDefaultTaskRunner()->PostTask(FROM_HERE, Record(&log, 2));
  h.RunUntilIdle();
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  EXPECT_EQ(observer.was_held_back, (std::vector<bool>{true, false}));
  // The observer is a local declared after the queue handle, so it is destroyed first; removing it
  // here keeps the queue's observer list from pointing at it.
  queue->RemoveTaskObserver(&observer);
}

}  // namespace
}  // namespace base::sequence_manager
