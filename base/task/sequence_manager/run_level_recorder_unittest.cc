/*
 * Drives a RunLevelRecorder with a fake tick clock and checks what it emits: histogram sample
 * counts read back by name, per-phase millisecond counts caught by a map-backed PhaseHistogram,
 * and trace events captured for chosen categories. Each test moves time with Advance and hands the
 * recorder CachedNow values taken at chosen instants, so every duration and timestamp is known
 * exactly. The phase tests attach the fake histogram first, because phase accounting and its
 * slices stay off until one is attached.
 */
#include "base/task/sequence_manager/run_level_recorder.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/task/sequence_manager/test/sequence_manager_harness.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "testing/base_trace_recorder.h"
#include "testing/histogram_snapshot.h"
#include "testing/temporary_statistics_recorder.h"
#include "tracing/client/track.h"

namespace base::sequence_manager::internal {
namespace {

class ClockOnlyController : public ThreadController {
 public:
  // Every override below is a no-op or a fixed answer; the clock passed to the base constructor is
  // the only part these tests rely on.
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

// Total samples of the named histogram, or 0 when GetHistogramSnapshot fails, so an expectation of
// 0 also covers a name that was never recorded.
int32_t Count(const std::string& name) {
  ::testing_support::HistogramSnapshot snapshot;
  return ::testing_support::GetHistogramSnapshot(name, &snapshot) ? snapshot.total_count : 0;
}

class RunLevelRecorderTest : public testing_support::TemporaryStatisticsRecorderTest {
 protected:
  // Members are built in declaration order, so the clock exists before the controller takes its
  // address, and the controller exists before the recorder takes its address.
  RunLevelRecorderTest() : controller_(&clock_), recorder_(&controller_) {}

  // One active interval of `active` at the outermost level, then idle again.
  void ActiveInterval(TimeDelta active) {
    CachedNow start(clock_.NowTicks());
    recorder_.OnWorkStarted(&start);
    clock_.Advance(active);
    CachedNow end(clock_.NowTicks());
    // Depth 1 names the outermost level; passing the same CachedNow to OnIdle makes the interval
    // last exactly `active`, with no gap before idle.
    recorder_.OnWorkEnded(&end, 1);
    recorder_.OnIdle(&end);
  }

  FakeTickClock clock_;
  ClockOnlyController controller_;
  RunLevelRecorder recorder_;
};

TEST_F(RunLevelRecorderTest, ActiveIntervalsAreRecordedUnderTheirLengthClass) {
  // The on-CPU percentage checked below depends on thread CPU time, so the whole test is skipped
  // rather than checked against it.
  if (!CpuHasInvariantTsc())
    GTEST_SKIP() << "thread CPU time is not trusted here";
  recorder_.time_keeper().set_wall_time_metrics(true);  // sample every interval
  // Each interval gets its own thread name, so its histograms land under a separate suffix and the
  // counts of the two intervals never mix.
  recorder_.time_keeper().set_thread_name("RunLevelShort");
  CachedNow now(clock_.NowTicks());
  recorder_.OnRunLoopStarted(RunLevelState::kIdle, &now);
  ActiveInterval(TimeDelta::FromMicroseconds(500));
  const std::string base = "Scheduling.ThreadController.ActiveIntervalDuration";
  EXPECT_EQ(Count(base + ".Any.RunLevelShort"), 1);
  // A 500 us interval falls in the Short class only with high-resolution ticks; otherwise it
  // appears under Any alone.
  EXPECT_EQ(Count(base + ".Short.RunLevelShort"), IsHighResolutionTicks() ? 1 : 0);
  EXPECT_EQ(Count(base + ".Medium.RunLevelShort"), 0);

  recorder_.time_keeper().set_thread_name("RunLevelLong");
  // These 5 ms are idle time between the two intervals, and the expectation below finds them under
  // RunLevelLong, the name set before the second interval.
  clock_.Advance(Ms(5));
  // At 200 ms the interval is neither Short nor Medium, so only the Any name and the empty length
  // class receive it.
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
  // The loop started while selecting, and the 250 ms until the thread went idle are handed over as
  // IdleWork; being whole milliseconds, they leave no remainder.
  EXPECT_EQ(histogram.counts[kIdleWork], 250);
  EXPECT_EQ(recorder_.time_keeper().phase_delta_for_testing(kIdleWork), TimeDelta());

  // 150.5 ms of pump overhead: 150 counted, 500 us kept for later.
  CachedNow wake(clock_.NowTicks());
  recorder_.OnWorkStarted(&wake);
  // Taken at the same tick as `wake`, so the work item lasts zero and the 150.5 ms until the next
  // OnWorkStarted are the pump overhead.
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
  // Exactly 30000 ms is already too long a gap, so nothing is added for IdleWork, yet the phase
  // end below still moves to now and the next phase is measured from here.
  EXPECT_EQ(histogram.counts[kIdleWork], 0);
  EXPECT_EQ(recorder_.time_keeper().last_phase_end(), clock_.NowTicks());
  recorder_.OnRunLoopEnded();
}

TEST_F(RunLevelRecorderTest, WorkInsideRunningWorkPushesANestedLevel) {
  CachedNow now(clock_.NowTicks());
  recorder_.OnRunLoopStarted(RunLevelState::kSelectingTask, &now);
  // The first work start on a level that began while selecting keeps one level; a second start
  // while that level is running work pushes another.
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

// "ThreadController active" spans an active interval at the run level's own times; its begin
// ends the wake-up flow that a post from another thread started.
TEST_F(RunLevelRecorderTest, ActiveSliceEndsTheWakeUpFlowAtTheCachedTimes) {
  // Enabling both categories lets the ScheduleWork flow start and the active slice that ends it be
  // checked together.
  testing_support::TrackEventRecorder trace({"base", "wakeup.flow"});
  // Posted from another thread, so the event carries one flow step whose id comes from the
  // recorder's address.
  recorder_.RecordScheduleWork(/*from_bound_thread=*/false);
  CachedNow start(clock_.NowTicks());
  // Starting idle writes no slice, which is why exactly three events are expected.
  recorder_.OnRunLoopStarted(RunLevelState::kIdle, &start);
  clock_.Advance(Ms(3));
  const TimeTicks woke = clock_.NowTicks();
  ActiveInterval(Ms(2));
  recorder_.OnRunLoopEnded();

  const std::vector<lumetra::test::DecodedEvent>& events = trace.Events();
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ("ScheduleWork", events[0].name);
  ASSERT_EQ(1u, events[0].flow_steps.size());
  EXPECT_EQ(lumetra::ObjectFlowId(&recorder_), events[0].flow_steps[0]);
  EXPECT_EQ("ThreadController active", events[1].name);
  EXPECT_EQ(events[0].flow_steps, events[1].flow_ends);
  // Trace timestamps equal the ticks' internal value times 1000; the begin sits at the wake-up and
  // the end 2 ms later.
  EXPECT_EQ(static_cast<uint64_t>(woke.ToInternalValue()) * 1000, events[1].timestamp);
  EXPECT_EQ(lumetra::kSliceEnd, events[2].type);
  EXPECT_EQ(static_cast<uint64_t>((woke + Ms(2)).ToInternalValue()) * 1000, events[2].timestamp);
  for (const lumetra::test::DecodedEvent& event : events)
    EXPECT_FALSE(event.has_track) << event.name;  // the thread's own track
}

// A level destroyed while active (no exit time) still ends its slice, at the clock's time,
// and without "wakeup.flow" the begin carries no flow.
TEST_F(RunLevelRecorderTest, ActiveSliceOfALevelLeftWithoutExitEndsAtTheClocksTime) {
  testing_support::TrackEventRecorder trace({"base"});
  {
    // A recorder of its own, sharing the fixture's controller and clock, so it can be destroyed
    // inside the test without OnRunLoopEnded ever being called.
    RunLevelRecorder recorder(&controller_);
    CachedNow start(clock_.NowTicks());
    // Starting while selecting makes the level active at once, so its slice begins at `start` and
    // is still open when the recorder goes out of scope 7 ms later.
    recorder.OnRunLoopStarted(RunLevelState::kSelectingTask, &start);
    clock_.Advance(Ms(7));
  }
  const std::vector<lumetra::test::DecodedEvent>& events = trace.Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("ThreadController active", events[0].name);
  EXPECT_TRUE(events[0].flow_ends.empty());
  EXPECT_EQ(lumetra::kSliceEnd, events[1].type);
  EXPECT_EQ(static_cast<uint64_t>(clock_.NowTicks().ToInternalValue()) * 1000, events[1].timestamp);
}

// Each recorded phase is a slice from the previous phase end to now on the time keeper's
// track; "Scheduled" begins at the task's queue time and ends at the wake-up.
TEST_F(RunLevelRecorderTest, PhaseSlicesLieOnTheTimeKeepersTrackAtThePhaseTimes) {
  testing_support::TrackEventRecorder trace({"disabled-by-default-base"});
  FakePhaseHistogram histogram;
  recorder_.time_keeper().set_phase_histogram(&histogram);
  const TimeTicks t0 = clock_.NowTicks();
  CachedNow start(t0);
  recorder_.OnRunLoopStarted(RunLevelState::kSelectingTask, &start);
  clock_.Advance(Ms(5));
  CachedNow slept(clock_.NowTicks());
  recorder_.OnIdle(&slept);
  // The task counts as queued at t0 + 6 ms, after the thread slept at 5 ms and before it wakes at
  // 9 ms.
  const TimeTicks queued = clock_.NowTicks() + Ms(1);
  clock_.Advance(Ms(4));
  CachedNow woke(clock_.NowTicks());
  recorder_.OnWorkStarted(&woke);
  clock_.Advance(Ms(1));
  CachedNow selected(clock_.NowTicks());
  recorder_.OnApplicationTaskSelected(queued, &selected);
  clock_.Advance(Ms(2));
  CachedNow ended(clock_.NowTicks());
  recorder_.OnWorkEnded(&ended, 1);
  recorder_.OnIdle(&ended);

  // The child track of the thread's default track keyed by the time keeper's address; every phase
  // event must lie on it.
  const uint64_t track =
      lumetra::TrackChildUuid(reinterpret_cast<uintptr_t>(&recorder_.time_keeper()),
                              lumetra::Track::Default())
          .uuid;
  std::vector<std::string> seen;
  for (const lumetra::test::DecodedEvent& event : trace.Events()) {
    EXPECT_EQ(track, event.track_uuid);
    // Nanoseconds back to ticks, minus t0, then to whole milliseconds: an event at t0 + 12 ms
    // reads 12.
    const int64_t ms = (static_cast<int64_t>(event.timestamp) / 1000 - t0.ToInternalValue()) / 1000;
    seen.push_back((event.type == lumetra::kSliceEnd ? std::string("end") : event.name) + "@" +
                   std::to_string(ms));
  }
  // Listed in the order trace.Events() returns them, not sorted by time, as "end@9" before
  // "Scheduled@6" shows.
  const std::vector<std::string> expected = {
      "end@0",  // the loop starts awake
      "IdleWork@0",
      "end@5",        // selecting until the thread went idle
      "end@9",        // woken: the Scheduled slice ends here
      "Scheduled@6",  // ...and begins at the queue time
      "SelectingApplicationTask@9",
      "end@10",
      "ApplicationTask@10",
      "end@12",
      "IdleWork@12",
      "end@12",
  };
  EXPECT_EQ(expected, seen);
}

TEST_F(RunLevelRecorderTest, EveryCategoryOffWritesNothing) {
  // Only "log" is enabled, so the base, wake-up flow and phase categories are all off, while every
  // path below still runs, including both ScheduleWork sources and an application task selection
  // with the histogram attached.
  testing_support::TrackEventRecorder trace({"log"});
  FakePhaseHistogram histogram;
  recorder_.time_keeper().set_phase_histogram(&histogram);
  recorder_.RecordScheduleWork(/*from_bound_thread=*/false);
  recorder_.RecordScheduleWork(/*from_bound_thread=*/true);
  CachedNow start(clock_.NowTicks());
  recorder_.OnRunLoopStarted(RunLevelState::kSelectingTask, &start);
  ActiveInterval(Ms(20));
  CachedNow selected(clock_.NowTicks());
  recorder_.OnWorkStarted(&selected);
  // One CachedNow serves work start, selection and end, so this work item has zero length; its
  // queue time lies 1 ms before.
  recorder_.OnApplicationTaskSelected(clock_.NowTicks() - Ms(1), &selected);
  recorder_.OnWorkEnded(&selected, 1);
  recorder_.OnRunLoopEnded();
  EXPECT_TRUE(trace.Events().empty());
  // Besides writing no events, no trace writer was created for the muxer's log 0.
  EXPECT_EQ(0, trace.muxer().log(0).writers_created);
}

TEST_F(RunLevelRecorderTest, WithoutAPhaseHistogramNoPhaseSliceIsWritten) {
  // The phase category is on but no histogram is attached, and "base" is off, so neither phase
  // slices nor the active slice may appear.
  testing_support::TrackEventRecorder trace({"disabled-by-default-base"});
  CachedNow start(clock_.NowTicks());
  recorder_.OnRunLoopStarted(RunLevelState::kSelectingTask, &start);
  ActiveInterval(Ms(20));
  recorder_.OnRunLoopEnded();
  EXPECT_TRUE(trace.Events().empty());
}

}  // namespace
}  // namespace base::sequence_manager::internal
