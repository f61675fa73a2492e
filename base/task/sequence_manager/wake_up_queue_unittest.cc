/*
 * Exercises the wake-up queue through a real SequenceManagerImpl driven by a fake clock, with a
 * controller that only records ScheduleWork calls and delayed wake-up requests. Most tests post
 * delayed tasks, move the clock, and check which requests reached the controller or which tasks
 * RunOne could run. The last test checks WakeUp's derived earliest and latest times directly.
 */
#include "base/task/sequence_manager/wake_up_queue.h"

#include <memory>
#include <optional>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/json/values.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/test/sequence_manager_harness.h"

namespace base::sequence_manager::internal {
namespace {

// A controller that only records what the manager asks of it.
class RecordingController : public ThreadController {
 public:
  explicit RecordingController(const TickClock* clock) : ThreadController(clock) {}
  void SetWorkBatchSize(int32_t) override {}
  void WillQueueTask(PendingTask*) override {}
  void ScheduleWork() override { ++schedule_work_calls; }
  // Records every request, including an empty one, so tests can see a wake-up being removed as
  // well as set.
  void SetNextDelayedDoWork(CachedNow*, std::optional<WakeUp> wake_up) override {
    delayed_requests.push_back(wake_up);
  }
  void SetTaskSource(ControllerTaskSource*) override {}
  void BindToCurrentThread(std::unique_ptr<MessagePump>) override {}
  void SetTaskExecutionAllowedInNativeNestedLoop(bool) override {}
  bool IsTaskExecutionAllowed() const override { return true; }
  MessagePump* GetBoundMessagePump() const override { return nullptr; }
  bool ShouldQuitRunLoopWhenIdle() override { return false; }
  void SetDefaultTaskRunner(ScopedRefPtr<SingleThreadTaskRunner>) override {}
  bool RunsTasksInCurrentSequence() override { return thread_binding_->IsBoundToCurrentThread(); }
  ScopedRefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() override { return nullptr; }
  void SetNestingObserver(RunLoopNestingObserver*) override {}
  void ClearNestingObserver() override {}

  int schedule_work_calls = 0;
  std::vector<std::optional<WakeUp>> delayed_requests;
};

class WakeUpQueueTest : public testing::Test {
 protected:
  WakeUpQueueTest() {
    SequenceManagerSettings settings;
    settings.clock = &clock_;
    auto controller = std::make_unique<RecordingController>(&clock_);
    controller_ = controller.get();
    manager_ = std::make_unique<SequenceManagerImpl>(std::move(controller), settings);
    manager_->AttachToCurrentThread();
  }

  // Runs one pump step by hand: selection moves due delayed tasks, then FinishTask gets a fresh
  // clock reading taken after the task ran; false when nothing was ready.
  bool RunOne() {
    manager_->WorkStarted();
    CachedNow now(&clock_);
    auto chosen = manager_->SelectNextTask(now, SelectionOption::kDefault);
    if (!chosen)
      return false;
    std::move(chosen->task->task).Run();
    CachedNow after(&clock_);
    manager_->FinishTask(after);
    return true;
  }

  FakeTickClock clock_;
  RecordingController* controller_;
  std::unique_ptr<SequenceManagerImpl> manager_;
  std::vector<int> log_;
};

TEST_F(WakeUpQueueTest, OnlyChangesOfTheEarliestWakeUpReachTheController) {
  TaskQueueHandle a = manager_->NewTaskQueue({});
  TaskQueueHandle b = manager_->NewTaskQueue({});
  const TimeTicks t0 = clock_.NowTicks();
  a->GetDefaultTaskRunner()->PostDelayedTaskAt(FROM_HERE, Record(&log_, 1), t0 + Ms(50),
                                               DelayPolicy::kFlexibleNoSooner);
  ASSERT_EQ(controller_->delayed_requests.size(), 1u);
  EXPECT_EQ(controller_->delayed_requests[0]->time, t0 + Ms(50));
  // The task was posted with no leeway, so the 16 ms seen here is leeway the manager added.
  EXPECT_EQ(controller_->delayed_requests[0]->leeway, Ms(16));
  // A later task of the same queue, and a later wake-up of another queue: no change.
  a->GetDefaultTaskRunner()->PostDelayedTaskAt(FROM_HERE, Record(&log_, 2), t0 + Ms(80),
                                               DelayPolicy::kFlexibleNoSooner);
  b->GetDefaultTaskRunner()->PostDelayedTaskAt(FROM_HERE, Record(&log_, 3), t0 + Ms(90),
                                               DelayPolicy::kFlexibleNoSooner);
  // Queue a's front is still 50 ms, and b's latest time (90 + 16 = 106 ms) lies after the top's 66
  // ms, so the heap top is unchanged and nothing is sent.
  EXPECT_EQ(controller_->delayed_requests.size(), 1u);
  // An earlier one does.
  b->GetDefaultTaskRunner()->PostDelayedTaskAt(FROM_HERE, Record(&log_, 4), t0 + Ms(20),
                                               DelayPolicy::kFlexibleNoSooner);
  // b's 20 ms task gives a latest time of 36 ms, below 66 ms, so b becomes the top and the
  // controller gets a second request.
  ASSERT_EQ(controller_->delayed_requests.size(), 2u);
  EXPECT_EQ(controller_->delayed_requests[1]->time, t0 + Ms(20));
  EXPECT_EQ(manager_->GetNextDelayedWakeUp()->time, t0 + Ms(20));
}

TEST_F(WakeUpQueueTest, CancellingTheOnlyDelayedTaskRemovesTheWakeUp) {
  TaskQueueHandle queue = manager_->NewTaskQueue({});
  DelayedTaskHandle handle =
      queue->GetDefaultTaskRunner()->PostCancelableDelayedTask(FROM_HERE, Record(&log_, 1), Ms(30));
  ASSERT_EQ(controller_->delayed_requests.size(), 1u);
  handle.CancelTask();
  ASSERT_EQ(controller_->delayed_requests.size(), 2u);
  // The only entry was erased, so the controller is told there is no next wake-up at all.
  EXPECT_FALSE(controller_->delayed_requests[1].has_value());
  EXPECT_FALSE(manager_->GetNextDelayedWakeUp().has_value());
}

TEST_F(WakeUpQueueTest, CancellingATaskBelowTheTopKeepsTheWakeUp) {
  TaskQueueHandle queue = manager_->NewTaskQueue({});
  auto runner = queue->GetDefaultTaskRunner();
  runner->PostDelayedTask(FROM_HERE, Record(&log_, 1), Ms(10));
  DelayedTaskHandle below = runner->PostCancelableDelayedTask(FROM_HERE, Record(&log_, 2), Ms(30));
  const size_t requests = controller_->delayed_requests.size();
  below.CancelTask();
  // The queue's front task at 10 ms still sets its wake-up, so no new request is sent.
  EXPECT_EQ(controller_->delayed_requests.size(), requests);
  EXPECT_EQ(queue->GetPendingTaskCount(), 1u);
}

TEST_F(WakeUpQueueTest, PreferEarlyTaskIsMovedAtItsEarliestTime) {
  TaskQueueHandle queue = manager_->NewTaskQueue({});
  const TimeTicks t0 = clock_.NowTicks();
  queue->GetDefaultTaskRunner()->PostDelayedTaskAt(FROM_HERE, Record(&log_, 1), t0 + Ms(100),
                                                   DelayPolicy::kFlexiblePreferEarly);
  // Leeway 16 ms: the task may run from 84 ms on.
  clock_.SetNow(t0 + Ms(83));
  EXPECT_FALSE(RunOne());
  clock_.SetNow(t0 + Ms(84));
  // At 84 ms the task still sits in the delayed incoming queue; only the selection inside RunOne
  // moves it.
  EXPECT_FALSE(queue->HasReadyTask());  // reported ready only from its run time
  EXPECT_TRUE(RunOne());
  EXPECT_EQ(log_, (std::vector<int>{1}));
}

TEST_F(WakeUpQueueTest, DueWakeUpSchedulesWorkInsteadOfADelayedWakeUp) {
  TaskQueueHandle queue = manager_->NewTaskQueue({});
  queue->GetDefaultTaskRunner()->PostDelayedTaskAt(
      FROM_HERE, Record(&log_, 1), clock_.NowTicks() - Ms(5), DelayPolicy::kPrecise);
  // A task already 5 ms overdue needs no delayed wake-up; the manager asks for work right away
  // instead.
  EXPECT_TRUE(controller_->delayed_requests.empty());
  EXPECT_GE(controller_->schedule_work_calls, 1);
}

TEST_F(WakeUpQueueTest, ThrottlerCanDropAndResetRestoresTheWakeUp) {
  class DroppingThrottler : public TaskQueueThrottler {
   public:
    void OnWakeUp(CachedNow*) override {}
    void OnHasImmediateTask() override {}
    // Refusing every wake-up means the queue never registers one, even with a delayed task
    // pending.
    std::optional<WakeUp> GetNextAllowedWakeUp(CachedNow*, std::optional<WakeUp>, bool) override {
      return std::nullopt;
    }
  } throttler;
  TaskQueueHandle queue = manager_->NewTaskQueue({});
  queue->SetThrottler(&throttler);
  queue->GetDefaultTaskRunner()->PostDelayedTask(FROM_HERE, Record(&log_, 1), Ms(10));
  EXPECT_FALSE(manager_->GetNextDelayedWakeUp().has_value());
  queue->ResetThrottler();
  ASSERT_TRUE(manager_->GetNextDelayedWakeUp().has_value());
}

TEST_F(WakeUpQueueTest, TwoQueuesWithEqualLatestTimesAreWokenTogether) {
  TaskQueueHandle a = manager_->NewTaskQueue({});
  TaskQueueHandle b = manager_->NewTaskQueue({});
  // Equal times and equal policies give equal latest times, so both entries become due at the same
  // clock reading.
  const TimeTicks t = clock_.NowTicks() + Ms(10);
  a->GetDefaultTaskRunner()->PostDelayedTaskAt(FROM_HERE, Record(&log_, 1), t,
                                               DelayPolicy::kFlexibleNoSooner);
  b->GetDefaultTaskRunner()->PostDelayedTaskAt(FROM_HERE, Record(&log_, 2), t,
                                               DelayPolicy::kFlexibleNoSooner);
  clock_.SetNow(t);
  ASSERT_TRUE(RunOne());
  EXPECT_EQ(a->GetPendingTaskCount() + b->GetPendingTaskCount(), 1u);
  // Both were moved by that one wake-up: the second runs without the clock moving.
  EXPECT_FALSE(manager_->GetNextDelayedWakeUp().has_value());
  ASSERT_TRUE(RunOne());
  EXPECT_EQ(log_, (std::vector<int>{1, 2}));
}

TEST_F(WakeUpQueueTest, ValueOfAnEmptyQueueHasNoNextDelay) {
  DefaultWakeUpQueue queue(manager_->thread_binding(), manager_.get());
  ValueDict value = queue.AsValue(clock_.NowTicks());
  EXPECT_EQ(*value.FindString("name"), "DefaultWakeUpQueue");
  EXPECT_EQ(value.FindInt("registered_delay_count"), 0);
  EXPECT_FALSE(value.Find("next_delay_ms"));
}

TEST(WakeUpTest, DerivedTimesFollowThePolicy) {
  // With 10 ms of leeway, only NoSooner moves the latest time and only PreferEarly moves the
  // earliest time; Precise keeps both at 100 ms.
  const TimeTicks t = TimeTicks() + Ms(100);
  struct Case {
    DelayPolicy policy;
    int64_t earliest_ms;
    int64_t latest_ms;
  } cases[] = {{DelayPolicy::kFlexibleNoSooner, 100, 110},
               {DelayPolicy::kFlexiblePreferEarly, 90, 100},
               {DelayPolicy::kPrecise, 100, 100}};
  for (const Case& c : cases) {
    WakeUp wake_up{t, Ms(10), c.policy};
    EXPECT_EQ(wake_up.earliest_time(), TimeTicks() + Ms(c.earliest_ms));
    EXPECT_EQ(wake_up.latest_time(), TimeTicks() + Ms(c.latest_ms));
  }
  WakeUp infinite{t, TimeDelta::Max(), DelayPolicy::kFlexibleNoSooner};
  // 100 ms plus the maximum leeway saturates to the maximum time instead of overflowing.
  EXPECT_TRUE(infinite.latest_time().is_max());
}

}  // namespace
}  // namespace base::sequence_manager::internal
