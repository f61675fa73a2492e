#include "base/task/sequence_manager/run_level_recorder.h"

#include <map>
#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "base/task/sequence_manager/test/sequence_manager_harness.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "testing/histogram_snapshot.h"

namespace base::sequence_manager::internal {
namespace {

class ClockOnlyController : public ThreadController {
 public:
  explicit ClockOnlyController(const TickClock* clock) : ThreadController(clock) {}
  void SetWorkBatchSize(int32_t) override {}
  void WillQueueTask(PendingTask*) override {}
  void ScheduleWork() override {}
  void SetNextDelayedDoWork(CachedNow*, std::optional<WakeUp>) override {}
  void SetTaskSource(ControllerTaskSource*) override {}
  void BindToCurrentThread(std::unique_ptr<MessagePump>) override {}
  void SetTaskExecutionAllowedInNativeNestedLoop(bool) override {}
  bool IsTaskExecutionAllowed() const override { return true; }
  MessagePump* GetBoundMessagePump() const override { return nullptr; }
  bool ShouldQuitRunLoopWhenIdle() override { return false; }
  void SetDefaultTaskRunner(ScopedRefPtr<SingleThreadTaskRunner>) override {}
  bool RunsTasksInCurrentSequence() override { return true; }
  ScopedRefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() override { return nullptr; }
  void SetNestingObserver(RunLoopNestingObserver*) override {}
  void ClearNestingObserver() override {}
};

class FakePhaseHistogram : public PhaseHistogram {
 public:
  void AddCount(int32_t phase, int32_t count) override { counts[phase] += count; }
  std::map<int32_t, int32_t> counts;
};

int32_t Count(const std::string& name) {
  ::testing_support::HistogramSnapshot snapshot;
  return ::testing_support::GetHistogramSnapshot(name, &snapshot) ? snapshot.total_count : 0;
}

class RunLevelRecorderTest : public testing::Test {
 protected:
  RunLevelRecorderTest() : controller_(&clock_), recorder_(&controller_) {}

  // One active interval of `active` at the outermost level, then idle again.
  void ActiveInterval(TimeDelta active) {
    CachedNow start(clock_.NowTicks());
    recorder_.OnWorkStarted(&start);
    clock_.Advance(active);
    CachedNow end(clock_.NowTicks());
    recorder_.OnWorkEnded(&end, 1);
    recorder_.OnIdle(&end);
  }

  FakeTickClock clock_;
  ClockOnlyController controller_;
  RunLevelRecorder recorder_;
};

TEST_F(RunLevelRecorderTest, ActiveIntervalsAreRecordedUnderTheirLengthClass) {
  if (!CpuHasInvariantTsc())
    GTEST_SKIP() << "thread CPU time is not trusted here";
  recorder_.time_keeper().set_wall_time_metrics(true);  // sample every interval
  recorder_.time_keeper().set_thread_name("RunLevelShort");
  CachedNow now(clock_.NowTicks());
  recorder_.OnRunLoopStarted(RunLevelState::kIdle, &now);
  ActiveInterval(TimeDelta::FromMicroseconds(500));
  const std::string base = "Scheduling.ThreadController.ActiveIntervalDuration";
  EXPECT_EQ(Count(base + ".Any.RunLevelShort"), 1);
  EXPECT_EQ(Count(base + ".Short.RunLevelShort"), IsHighResolutionTicks() ? 1 : 0);
  EXPECT_EQ(Count(base + ".Medium.RunLevelShort"), 0);

  recorder_.time_keeper().set_thread_name("RunLevelLong");
  clock_.Advance(Ms(5));
  ActiveInterval(Ms(200));
  EXPECT_EQ(Count(base + ".Any.RunLevelLong"), 1);
  EXPECT_EQ(Count(base + ".Short.RunLevelLong"), 0);
  EXPECT_EQ(Count(base + ".Medium.RunLevelLong"), 0);
  // A long interval's percentage goes to the name without a length class.
  EXPECT_EQ(Count("Scheduling.ThreadController.ActiveIntervalOnCpuPercentage..RunLevelLong"), 1);
  // The idle time between the two sampled intervals was recorded as well.
  EXPECT_EQ(Count("Scheduling.ThreadController.IdleDuration.Any.RunLevelLong"), 1);
  recorder_.OnRunLoopEnded();
}

TEST_F(RunLevelRecorderTest, PhaseTimeIsHandedOverInWholeMilliseconds) {
  FakePhaseHistogram histogram;
  recorder_.time_keeper().set_phase_histogram(&histogram);
  CachedNow start(clock_.NowTicks());
  recorder_.OnRunLoopStarted(RunLevelState::kSelectingTask, &start);
  clock_.Advance(Ms(250));
  CachedNow idle(clock_.NowTicks());
  recorder_.OnIdle(&idle);
  EXPECT_EQ(histogram.counts[kIdleWork], 250);
  EXPECT_EQ(recorder_.time_keeper().phase_delta_for_testing(kIdleWork), TimeDelta());

  // 150.5 ms of pump overhead: 150 counted, 500 us kept for later.
  CachedNow wake(clock_.NowTicks());
  recorder_.OnWorkStarted(&wake);
  CachedNow ended(clock_.NowTicks());
  recorder_.OnWorkEnded(&ended, 1);
  clock_.Advance(TimeDelta::FromMicroseconds(150500));
  CachedNow next(clock_.NowTicks());
  recorder_.OnWorkStarted(&next);
  EXPECT_EQ(histogram.counts[kPumpOverhead], 150);
  EXPECT_EQ(recorder_.time_keeper().phase_delta_for_testing(kPumpOverhead),
            TimeDelta::FromMicroseconds(500));
  CachedNow done(clock_.NowTicks());
  recorder_.OnWorkEnded(&done, 1);
  recorder_.OnIdle(&done);
  recorder_.OnRunLoopEnded();
}

TEST_F(RunLevelRecorderTest, GapsOfThirtySecondsAreNotAccounted) {
  FakePhaseHistogram histogram;
  recorder_.time_keeper().set_phase_histogram(&histogram);
  CachedNow start(clock_.NowTicks());
  recorder_.OnRunLoopStarted(RunLevelState::kSelectingTask, &start);
  clock_.Advance(Ms(30000));
  CachedNow idle(clock_.NowTicks());
  recorder_.OnIdle(&idle);
  EXPECT_EQ(histogram.counts[kIdleWork], 0);
  EXPECT_EQ(recorder_.time_keeper().last_phase_end(), clock_.NowTicks());
  recorder_.OnRunLoopEnded();
}

TEST_F(RunLevelRecorderTest, WorkInsideRunningWorkPushesANestedLevel) {
  CachedNow now(clock_.NowTicks());
  recorder_.OnRunLoopStarted(RunLevelState::kSelectingTask, &now);
  recorder_.OnWorkStarted(&now);
  EXPECT_EQ(recorder_.num_run_levels(), 1u);
  recorder_.OnWorkStarted(&now);  // a native nested loop
  EXPECT_EQ(recorder_.num_run_levels(), 2u);
  recorder_.OnWorkEnded(&now, 1);  // the outer work item ends: the nested level goes
  EXPECT_EQ(recorder_.num_run_levels(), 1u);
  EXPECT_EQ(recorder_.innermost_state(), RunLevelState::kSelectingTask);
  recorder_.OnRunLoopEnded();
  EXPECT_EQ(recorder_.num_run_levels(), 0u);
}

}  // namespace
}  // namespace base::sequence_manager::internal
