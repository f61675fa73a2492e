/*
 * Tests the task record and its ordering keys: how a PostRequest becomes a PendingTask, the
 * run-time window each delay policy gives, how QueueOrderKey compares with wrapping sequence
 * numbers, how the record forwards heap-index and run calls to a cancellation delegate, what
 * AsValue reports, and where generated enqueue orders start. Ticks and MakeTask build inputs with
 * fixed values. RecordingHandleDelegate counts what the record forwards, and it invalidates its
 * weak pointers on cancel or run, which cuts the record off from it.
 */
#include "base/task/pending_task.h"

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/json/values.h"
#include "base/task/task_runner.h"

namespace base {
namespace {

// The argument is in microseconds: Ticks(5000) is the 5.0 milliseconds AsValue reports below.
TimeTicks Ticks(int64_t us) {
  return TimeTicks::FromInternalValue(us);
}

// A cancellation delegate that records what the task record forwards to it.
class RecordingHandleDelegate : public PendingTaskHandleDelegate {
 public:
  // Valid while a handed-out weak pointer is still live; CancelTask and WillRunTask both
  // invalidate, so afterwards the record's delayed_task_handle is null.
  bool IsValid() const override { return weak_factory_.HasWeakPtrs(); }
  void CancelTask() override { weak_factory_.InvalidateWeakPtrs(); }
  void SetHeapIndex(size_t index) override { heap_index = index; }
  void ClearHeapIndex() override { heap_index = kInvalidHeapIndex; }
  size_t GetHeapIndex() const override { return heap_index; }
  // Invalidating here makes the record stop reaching this delegate after the run, which the
  // heap-index test checks.
  void WillRunTask() override {
    ++will_run_calls;
    weak_factory_.InvalidateWeakPtrs();
  }
  WeakPtr<PendingTaskHandleDelegate> AsWeakPtr() { return weak_factory_.GetWeakPtr(); }

  size_t heap_index = kInvalidHeapIndex;
  int will_run_calls = 0;

 private:
  WeakPtrFactory<RecordingHandleDelegate> weak_factory_{this};
};

// Every record gets enqueue order 3, queue time 100 us and zero leeway; its sequence_num is 7
// unless a test passes another sequence order.
PendingTask MakeTask(PostRequest request, uint64_t sequence_order = 7) {
  return PendingTask(std::move(request), EnqueueOrder::FromIntForTesting(sequence_order),
                     EnqueueOrder::FromIntForTesting(3), Ticks(100), TimeDelta());
}

// A zero relative delay and a null absolute run time both leave the request and the record
// immediate.
TEST(PendingTaskTest, ZeroDelaysAndNullRunTimesMakeImmediateTasks) {
  PostRequest relative(nullptr, DoNothing(), FROM_HERE, TimeDelta(), true, 0);
  EXPECT_FALSE(relative.is_delayed());
  EXPECT_FALSE(MakeTask(std::move(relative)).is_delayed());

  PostRequest absolute(nullptr, DoNothing(), FROM_HERE, TimeTicks(), DelayPolicy::kPrecise, true,
                       0);
  EXPECT_FALSE(absolute.is_delayed());
  EXPECT_FALSE(MakeTask(std::move(absolute)).is_delayed());

  // A relative delay never becomes a run time: the queue stamps that itself.
  PostRequest delayed(nullptr, DoNothing(), FROM_HERE, TimeDelta::FromMilliseconds(5), true, 0);
  EXPECT_TRUE(delayed.is_delayed());
  EXPECT_EQ(delayed.delay(), TimeDelta::FromMilliseconds(5));
  EXPECT_TRUE(MakeTask(std::move(delayed)).delayed_run_time.is_null());
}

TEST(PendingTaskTest, RecordTakesTheRequestsFields) {
  PostRequest request(nullptr, DoNothing(), FROM_HERE, Ticks(5000),
                      DelayPolicy::kFlexiblePreferEarly, /*nestable=*/false, /*task_type=*/9);
  // Sequence order 2^32 + 77 keeps only its low 32 bits, so sequence_num is 77.
  PendingTask task = MakeTask(std::move(request), (uint64_t{1} << 32) + 77);
  EXPECT_EQ(task.delayed_run_time, Ticks(5000));
  EXPECT_EQ(task.delay_policy, DelayPolicy::kFlexiblePreferEarly);
  EXPECT_EQ(task.nestable, 0);
  EXPECT_EQ(task.task_type, 9);
  EXPECT_EQ(task.sequence_num, 77);  // The low 32 bits of the sequence order.
  EXPECT_EQ(static_cast<uint64_t>(task.enqueue_order), 3u);
  EXPECT_EQ(task.queue_time, Ticks(100));
  EXPECT_FALSE(task.task.is_null());

  PendingTask moved(std::move(task));
  EXPECT_EQ(moved.sequence_num, 77);
  EXPECT_FALSE(moved.task.is_null());
  // The closure moved with the record, so the source's closure is null.
  EXPECT_TRUE(task.task.is_null());  // NOLINT: checking the moved-from state.
}

// Around a run time of 1000 us with 30 us leeway: no-sooner gives [1000, 1030], prefer-early [970,
// 1000], and precise ignores the leeway. An infinite leeway saturates to TimeTicks::Max or Min
// instead of overflowing.
TEST(PendingTaskTest, RunTimeWindowFollowsThePolicy) {
  struct Case {
    DelayPolicy policy;
    TimeDelta leeway;
    TimeTicks earliest;
    TimeTicks latest;
  } cases[] = {
      {DelayPolicy::kFlexibleNoSooner, TimeDelta::FromMicroseconds(30), Ticks(1000), Ticks(1030)},
      {DelayPolicy::kFlexiblePreferEarly, TimeDelta::FromMicroseconds(30), Ticks(970), Ticks(1000)},
      {DelayPolicy::kPrecise, TimeDelta::FromMicroseconds(30), Ticks(1000), Ticks(1000)},
      {DelayPolicy::kFlexibleNoSooner, TimeDelta::Max(), Ticks(1000), TimeTicks::Max()},
      {DelayPolicy::kFlexiblePreferEarly, TimeDelta::Max(), TimeTicks::Min(), Ticks(1000)},
  };
  for (const Case& c : cases) {
    PendingTask task(FROM_HERE, DoNothing(), TimeTicks(), Ticks(1000), c.leeway, c.policy);
    EXPECT_EQ(task.earliest_run_time(), c.earliest);
    EXPECT_EQ(task.latest_run_time(), c.latest);
  }
}

// Keys compare by enqueue order (unsigned, so ~0 sorts after 2), then run time (signed), then
// sequence number. Sequence numbers compare with wrap-around: 0x7FFFFFFF comes before 0x80000000
// even though the latter is negative as an int32.
TEST(PendingTaskTest, OrderKeysCompareLexicographicallyWithWrappingSequenceNumbers) {
  struct Case {
    QueueOrderKey a;
    QueueOrderKey b;
    bool a_before_b;
  } cases[] = {
      {{2, Ticks(0), 0}, {3, Ticks(0), 0}, true},
      {{3, Ticks(0), 0}, {2, Ticks(900), 0}, false},
      {{~uint64_t{0}, Ticks(0), 0}, {2, Ticks(0), 0}, false},  // Unsigned orders.
      {{5, Ticks(10), 0}, {5, Ticks(20), 0}, true},
      {{5, Ticks(-20), 0}, {5, Ticks(10), 0}, true},  // Signed run times.
      {{5, Ticks(10), 1}, {5, Ticks(10), 2}, true},
      {{5, Ticks(10), 0x7FFFFFFF}, {5, Ticks(10), static_cast<int32_t>(0x80000000u)}, true},
      {{5, Ticks(10), static_cast<int32_t>(0x80000000u)}, {5, Ticks(10), 0x7FFFFFFF}, false},
      {{5, Ticks(10), 4}, {5, Ticks(10), 4}, false},
  };
  // > and >= are derived from <, so each case also checks them. Equal keys are not less, so >=
  // holds for them.
  for (const Case& c : cases) {
    EXPECT_EQ(c.a < c.b, c.a_before_b);
    EXPECT_EQ(c.b > c.a, c.a_before_b);
    EXPECT_EQ(c.a >= c.b, !c.a_before_b);
  }
}

// An immediate task's key carries a null run time. A delayed no-sooner task carries its latest run
// time: 500 + 20 = 520 us.
TEST(PendingTaskTest, TaskOrderUsesTheLatestRunTimeOfDelayedTasksOnly) {
  PendingTask immediate(FROM_HERE, DoNothing());
  immediate.enqueue_order = EnqueueOrder::FromIntForTesting(8);
  immediate.sequence_num = 4;
  EXPECT_EQ(immediate.task_order().delayed_run_time, TimeTicks());
  EXPECT_EQ(immediate.task_order().enqueue_order, 8u);
  EXPECT_EQ(immediate.task_order().sequence_num, 4);

  PendingTask delayed(FROM_HERE, DoNothing(), TimeTicks(), Ticks(500),
                      TimeDelta::FromMicroseconds(20), DelayPolicy::kFlexibleNoSooner);
  EXPECT_EQ(delayed.task_order().delayed_run_time, Ticks(520));
}

// While the delegate is live, the record's heap-index calls reach it.
TEST(PendingTaskTest, HeapIndexAndRunCheckGoThroughALiveHandleOnly) {
  RecordingHandleDelegate delegate;
  PostRequest request(nullptr, DoNothing(), FROM_HERE, Ticks(10), DelayPolicy::kPrecise, true, 0,
                      delegate.AsWeakPtr());
  PendingTask task = MakeTask(std::move(request));
  task.SetHeapIndex(4);
  EXPECT_EQ(delegate.heap_index, 4u);
  EXPECT_EQ(task.GetHeapIndex(), 4u);
  task.ClearHeapIndex();
  EXPECT_EQ(task.GetHeapIndex(), PendingTaskHandleDelegate::kInvalidHeapIndex);

  EXPECT_TRUE(task.WillRunTask());
  EXPECT_EQ(delegate.will_run_calls, 1);
  // The delegate invalidated itself: the handle can no longer cancel, and the record no
  // longer reaches it.
  task.SetHeapIndex(9);
  EXPECT_EQ(delegate.heap_index, PendingTaskHandleDelegate::kInvalidHeapIndex);
  EXPECT_EQ(task.GetHeapIndex(), PendingTaskHandleDelegate::kInvalidHeapIndex);
}

// Cancelling before the run makes WillRunTask return false without calling the delegate. A record
// with no handle always may run.
TEST(PendingTaskTest, CancelledTaskMustNotRun) {
  RecordingHandleDelegate delegate;
  PendingTask task = MakeTask(PostRequest(nullptr, DoNothing(), FROM_HERE, Ticks(10),
                                          DelayPolicy::kPrecise, true, 0, delegate.AsWeakPtr()));
  delegate.CancelTask();
  EXPECT_FALSE(task.WillRunTask());
  EXPECT_EQ(delegate.will_run_calls, 0);

  PendingTask without_handle(FROM_HERE, DoNothing());
  EXPECT_TRUE(without_handle.WillRunTask());
}

// Times are reported in milliseconds: a run time of 5000 us is 5.0, and with now at 2000 us it is
// 3.0 ms away. With enqueue order none (0), the key is left out.
TEST(PendingTaskTest, AsValueDescribesTheTask) {
  PendingTask task(FROM_HERE, DoNothing(), TimeTicks(), Ticks(5000));
  task.sequence_num = 12;
  ValueDict state = task.AsValue(Ticks(2000));
  EXPECT_EQ(state.FindInt("sequence_num"), 12);
  EXPECT_EQ(state.FindInt("enqueue_order"), std::nullopt);  // No order yet.
  EXPECT_EQ(state.FindBool("nestable"), true);
  EXPECT_EQ(state.FindBool("is_cancelled"), false);
  EXPECT_EQ(state.FindDouble("delayed_run_time"), 5.0);
  EXPECT_EQ(state.FindDouble("delayed_run_time_milliseconds_from_now"), 3.0);

  PendingTask forever(FROM_HERE, DoNothing(), TimeTicks(), TimeTicks::Max());
  forever.enqueue_order = EnqueueOrder::FromIntForTesting(6);
  ValueDict forever_state = forever.AsValue(Ticks(0));
  EXPECT_EQ(forever_state.FindInt("enqueue_order"), 6);
  // Values hold no infinities: the saturated time is written as 0.
  EXPECT_EQ(forever_state.FindDouble("delayed_run_time"), 0.0);
}

// The generator starts at kFirst, because 0 means none and 1 is the blocking fence.
TEST(PendingTaskTest, GeneratedOrdersStartAtTwoAndGrow) {
  EnqueueOrderGenerator generator;
  EXPECT_EQ(static_cast<uint64_t>(generator.GenerateNext()), 2u);
  EXPECT_EQ(static_cast<uint64_t>(generator.GenerateNext()), 3u);
  EXPECT_EQ(static_cast<uint64_t>(EnqueueOrder::blocking_fence()), 1u);
}

}  // namespace
}  // namespace base
