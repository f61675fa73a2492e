/*
 * Tests the base pump and MessagePumpDefault. ScriptedDelegate stands in for the thread
 * controller: a per-test lambda supplies each DoWork answer, and every call is logged. FakeClock
 * replaces TimeTicks::Now so that busy waiting sees time advance by a fixed step per reading.
 * ScopedLeeway and ScopedSampleEveryWait change process-wide settings for one scope and restore
 * them. Histogram checks compare before-and-after snapshots, since histograms persist across tests
 * in the process.
 */
#include "base/message_loop/message_pump.h"

#include <functional>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/at_exit.h"
#include "base/message_loop/message_pump_default.h"
#include "base/message_loop/message_pump_win.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time_override.h"
#include "testing/base_trace_recorder.h"
#include "testing/histogram_snapshot.h"
#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

TimeTicks Ticks(int64_t us) {
  return TimeTicks::FromInternalValue(us);
}

// A tick clock the test drives; each reading may advance it by a fixed step.
struct FakeClock {
  // Returns the current reading and then advances by step_, so a loop that keeps reading the clock
  // always sees time move forward.
  static TimeTicks Now() {
    const TimeTicks now = now_;
    now_ = now_ + step_;
    return now;
  }
  // Static and never reset between tests; tests schedule relative to now_ instead of relying on
  // its value.
  static inline TimeTicks now_ = Ticks(1'000'000);
  static inline TimeDelta step_;
};

class ScopedLeeway {
 public:
  // Holds the previous word returned by the setter and puts it back at scope end, so no case leaks
  // its settings into the next.
  ScopedLeeway(bool align, uint64_t ms)
      : saved_(internal::SetTaskLeewayWordForTesting(align, ms)) {}
  ~ScopedLeeway() { internal::RestoreTaskLeewayWordForTesting(saved_); }

 private:
  uint64_t saved_;
};

// A delegate whose DoWork answers come from a script; every call is recorded.
class ScriptedDelegate : public MessagePumpDelegate {
 public:
  std::function<NextWorkReport(int call)> do_work;
  std::function<void()> on_idle;
  std::vector<std::string> calls;
  int do_work_calls = 0;

  NextWorkReport DoWork() override {
    calls.push_back("DoWork");
    // The counter is incremented first, so the first call sees 1.
    return do_work(++do_work_calls);
  }
  void DoIdleWork() override {
    calls.push_back("DoIdleWork");
    if (on_idle)
      on_idle();
  }
  void BeforeWait() override { calls.push_back("BeforeWait"); }
  void BeginNativeWork() override { calls.push_back("BeginNativeWork"); }
  int32_t RunDepth() override { return 1; }
  void OnBeginWorkItem() override {}
  void OnEndWorkItem(int32_t) override {}
};

// A null delayed_run_time means immediate work is pending, so the pump calls DoWork again without
// waiting.
NextWorkReport Immediate() {
  return NextWorkReport{};
}
NextWorkReport NoWork() {
  // Max means no delayed work, so a waiting pump would sleep until ScheduleWork.
  return NextWorkReport{TimeTicks::Max(), TimeDelta(), TimeTicks()};
}

TEST(MessagePumpTest, TaskLeewayIsSixteenMilliseconds) {
  // The default word holds 16 ms with alignment off.
  EXPECT_EQ(GetTaskLeeway(), TimeDelta::FromMicroseconds(16000));
  EXPECT_EQ(GetTaskLeewayForCurrentThread(), GetTaskLeeway());
}

TEST(MessagePumpTest, AdjustDelayedRunTimeAlignsOnlyWhenAskedAndBeyondSixteenMs) {
  MessagePumpDefault pump;
  struct Case {
    bool align;
    uint64_t leeway_ms;
    TimeTicks earliest;
    TimeTicks latest;
    TimeTicks expected;
  } cases[] = {
      {false, 50, Ticks(1'234'567), Ticks(9'000'000), Ticks(1'234'567)},
      {true, 16, Ticks(1'234'567), Ticks(9'000'000), Ticks(1'234'567)},
      {true, 50, Ticks(1'234'567), Ticks(9'000'000), Ticks(1'250'000)},
      {true, 50, Ticks(1'250'000), Ticks(9'000'000), Ticks(1'250'000)},  // Already aligned.
      {true, 50, Ticks(1'234'567), Ticks(1'240'000), Ticks(1'240'000)},  // Never past latest.
      {true, 50, Ticks(-1'234'567), Ticks(9'000'000), Ticks(-1'200'000)},
      {true, 50, TimeTicks::Max(), TimeTicks::Max(), TimeTicks::Max()},
  };
  for (const Case& c : cases) {
    // Restored at the end of each iteration, so each case starts from the default word.
    ScopedLeeway leeway(c.align, c.leeway_ms);
    // E.g. 50 ms aligns 1,234,567 us up to 1,250,000, which a latest of 1,240,000 caps; with 16
    // ms, earliest is returned unchanged.
    EXPECT_EQ(pump.AdjustDelayedRunTime(c.earliest, TimeTicks(), c.latest), c.expected)
        << c.earliest.ToInternalValue();
  }
}

TEST(MessagePumpTest, FactoryMakesThePumpOfEachType) {
  AtExitManager exit_manager;  // The UI pump's window class is unregistered at exit.
  EXPECT_NE(dynamic_cast<MessagePumpDefault*>(MessagePump::Create(MessagePumpType::kDefault).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<MessagePumpForUI*>(MessagePump::Create(MessagePumpType::kUi).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<MessagePumpForIO*>(MessagePump::Create(MessagePumpType::kIo).get()),
            nullptr);
  // A captureless lambda converts to the function-pointer factory type.
  MessagePump::OverrideUiPumpFactoryForTesting(
      [] { return std::unique_ptr<MessagePump>(new MessagePumpDefault); });
  EXPECT_NE(dynamic_cast<MessagePumpDefault*>(MessagePump::Create(MessagePumpType::kUi).get()),
            nullptr);
  // Reset so that later tests get the regular UI pump again.
  MessagePump::OverrideUiPumpFactoryForTesting(nullptr);
}

TEST(MessagePumpDeathTest, FactoryRefusesCustomPumps) {
  // Create's NOTREACHED for kCustom ends the process.
  EXPECT_IMMEDIATE_CRASH(MessagePump::Create(MessagePumpType::kCustom));
}

TEST(MessagePumpTest, IoWatcherExistsOnlyOnIoThreads) {
  MessagePumpDefault pump;
  // CurrentThreadIsIo is false on this thread, so no watcher is created.
  EXPECT_EQ(pump.CreateIoWatcher(), nullptr);
}

TEST(MessagePumpDefaultTest, QuitEndsTheRunAfterDoWorkEvenWithImmediateWorkPending) {
  MessagePumpDefault pump;
  ScriptedDelegate delegate;
  delegate.do_work = [&](int call) {
    if (call == 3)
      pump.Quit();
    return Immediate();
  };
  // Every answer is immediate work, so only Quit can end this Run.
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 3);
  // No DoIdleWork was logged, because the loop never reached the idle branch.
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"DoWork", "DoWork", "DoWork"}));
}

TEST(MessagePumpDefaultTest, NestedRunQuitsOnlyTheInnerRun) {
  MessagePumpDefault pump;
  ScriptedDelegate inner;
  inner.do_work = [&](int) {
    pump.Quit();
    return Immediate();
  };
  ScriptedDelegate outer;
  outer.do_work = [&](int call) {
    // The inner Run nests inside the outer DoWork; the inner Quit must not end the outer Run.
    if (call == 1)
      pump.Run(&inner);
    if (call == 2)
      pump.Quit();
    return Immediate();
  };
  pump.Run(&outer);
  // The outer Run resumed after the inner one returned and quit on its own second call.
  EXPECT_EQ(outer.do_work_calls, 2);
  EXPECT_EQ(inner.do_work_calls, 1);
}

TEST(MessagePumpDefaultTest, ScheduleWorkFromAnotherThreadWakesTheSleepingPump) {
  MessagePumpDefault pump;
  ScriptedDelegate delegate;
  WaitableEvent idle;
  delegate.on_idle = [&] { idle.Signal(); };
  delegate.do_work = [&](int call) {
    if (call == 2)
      pump.Quit();
    return NoWork();
  };
  // Waits until the pump is idle, then wakes it; whether the pump is still about to wait or
  // already asleep, either work_scheduled_ or the event ends the wait. NoWork has no deadline, so
  // without this the pump would block for good.
  std::thread waker([&] {
    idle.Wait();
    pump.ScheduleWork();
  });
  pump.Run(&delegate);
  waker.join();
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"DoWork", "DoIdleWork", "DoWork"}));
  // max_busy_wait is zero by default, so the statistics are never updated.
  EXPECT_EQ(pump.last_wait_time(), TimeDelta());  // No busy wait: no statistics.
}

TEST(MessagePumpDefaultTest, DueDelayedWorkIsPolledNotWaitedFor) {
  // A still clock: readings do not advance.
  FakeClock::step_ = TimeDelta();
  subtle::ScopedTimeClockOverrides clocks(nullptr, &FakeClock::Now, nullptr);
  MessagePumpDefault pump;
  ScriptedDelegate delegate;
  delegate.do_work = [&](int call) {
    if (call == 3)
      pump.Quit();
    // Due now (from the delegate's reading) and due a while ago (no reading given).
    if (call == 1)
      return NextWorkReport{FakeClock::now_, TimeDelta(), FakeClock::now_};
    // Call 1 gives zero remaining time from the delegate's reading; this call gives no reading, so
    // the pump reads the clock and gets minus one second. Both waits only poll, so Run reaches
    // call 3 without blocking.
    return NextWorkReport{FakeClock::now_ - TimeDelta::FromSeconds(1), TimeDelta(), TimeTicks()};
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 3);
}

TEST(MessagePumpDefaultTest, BusyWaitSpinsUpToItsLimitAndUpdatesTheStatistics) {
  // Each reading advances 100 us, so the spin sees time pass.
  FakeClock::step_ = TimeDelta::FromMicroseconds(100);
  subtle::ScopedTimeClockOverrides clocks(nullptr, &FakeClock::Now, nullptr);
  MessagePumpDefault pump;
  // Spinning needs a positive limit; the first wait spins because last_wait_time starts at zero,
  // below the limit.
  pump.set_max_busy_wait_for_testing(TimeDelta::FromMilliseconds(1));
  ScriptedDelegate delegate;
  delegate.do_work = [&](int call) {
    if (call == 2)
      pump.Quit();
    // Due 500 us from now: the spin gives up after that, then the wait only polls.
    return NextWorkReport{FakeClock::now_ + TimeDelta::FromMicroseconds(500), TimeDelta(),
                          FakeClock::now_};
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 2);
  const TimeDelta waited = pump.last_wait_time();
  // The spin target is min(500 us, 1 ms) = 500 us, so the wait lasts at least that; the fallback
  // wait then only polls, keeping it under 1 ms.
  EXPECT_GE(waited, TimeDelta::FromMicroseconds(500));
  EXPECT_LT(waited, TimeDelta::FromMilliseconds(1));
  // The first average: 0 * 0.9 + wait * 0.1, truncated to whole microseconds.
  EXPECT_EQ(pump.wait_time_moving_average(),
            TimeDelta::FromMicroseconds(static_cast<int64_t>(
                static_cast<double>(waited.InMicroseconds()) * (1.0 - double{0.9f}))));
}

// Each spin is a "BusyWait" slice whose begin carries the statistics that let it spin; a
// wait that does not spin writes nothing.
TEST(MessagePumpDefaultTest, BusyWaitIsASliceWithTheWaitStatistics) {
  FakeClock::step_ = TimeDelta::FromMicroseconds(100);
  subtle::ScopedTimeClockOverrides clocks(nullptr, &FakeClock::Now, nullptr);
  {
    // Without a busy-wait limit the pump waits without spinning, and writes no slice.
    testing_support::TrackEventRecorder quiet({"disabled-by-default-base"});
    // The limit stays at its default of zero, so this pump never spins.
    MessagePumpDefault no_spin;
    ScriptedDelegate twice;
    twice.do_work = [&](int call) {
      if (call == 2)
        no_spin.Quit();
      return NextWorkReport{FakeClock::now_ + TimeDelta::FromMicroseconds(500), TimeDelta(),
                            FakeClock::now_};
    };
    no_spin.Run(&twice);
    EXPECT_EQ(twice.do_work_calls, 2);
    EXPECT_TRUE(quiet.Events().empty());
  }
  testing_support::TrackEventRecorder recorder({"disabled-by-default-base"});
  MessagePumpDefault pump;
  pump.set_max_busy_wait_for_testing(TimeDelta::FromMilliseconds(1));
  ScriptedDelegate delegate;
  TimeDelta average_before_second;
  TimeDelta last_before_second;
  delegate.do_work = [&](int call) {
    if (call == 2) {
      // DoWork 2 runs after the first wait's statistics were updated, so these are the values the
      // second spin's begin carries.
      average_before_second = pump.wait_time_moving_average();
      last_before_second = pump.last_wait_time();
    }
    if (call == 3)
      pump.Quit();
    return NextWorkReport{FakeClock::now_ + TimeDelta::FromMicroseconds(500), TimeDelta(),
                          FakeClock::now_};
  };
  pump.Run(&delegate);
  // Three DoWork calls mean two waits, and both spin: two begin/end pairs.
  ASSERT_EQ(recorder.Names(), (std::vector<std::string>{"BusyWait", "", "BusyWait", ""}));
  const auto& events = recorder.Events();
  struct Expected {
    size_t event;
    double average_ms;
    double last_ms;
  } expected[] = {
      {0, 0.0, 0.0},
      {2, average_before_second.InMillisecondsF(), last_before_second.InMillisecondsF()}};
  for (const Expected& e : expected) {
    const lumetra::test::DecodedEvent& begin = events[e.event];
    ASSERT_EQ(2u, begin.annotations.size());
    EXPECT_EQ("wait_time_exponential_moving_average_ms", begin.annotations[0].name);
    EXPECT_EQ(e.average_ms, begin.annotations[0].double_value);
    EXPECT_EQ("last_wait_time_ms", begin.annotations[1].name);
    EXPECT_EQ(e.last_ms, begin.annotations[1].double_value);
  }
  // The first wait left a nonzero last wait below the 1 ms limit, which is what let the second
  // wait spin as well.
  EXPECT_GT(last_before_second, TimeDelta());
}

// Every wait records its busy-loop metrics while it lives.
class ScopedSampleEveryWait {
 public:
  // A probability of 1 makes every wait sampled.
  ScopedSampleEveryWait() : saved_(MessagePumpDefault::SetMetricsSampleProbabilityForTesting(1)) {}
  ~ScopedSampleEveryWait() { MessagePumpDefault::SetMetricsSampleProbabilityForTesting(saved_); }

 private:
  double saved_;
};

// Samples of `name` so far, by bucket lower bound (empty when the histogram does not exist).
std::map<int32_t, int32_t> BusyLoopCounts(std::string_view name) {
  testing_support::HistogramSnapshot snapshot;
  // A histogram never recorded has no snapshot and counts as empty.
  if (!testing_support::GetHistogramSnapshot(name, &snapshot))
    return {};
  return snapshot.counts;
}

int32_t AddedSamples(const std::map<int32_t, int32_t>& before,
                     const std::map<int32_t, int32_t>& after) {
  // Counts only grow, so summing the per-bucket differences over `after` gives the number of
  // samples added.
  int32_t added = 0;
  for (const auto& [bucket, count] : after) {
    auto it = before.find(bucket);
    added += count - (it == before.end() ? 0 : it->second);
  }
  return added;
}

TEST(MessagePumpDefaultTest, SampledSpinThatTimesOutRecordsItsDurationTargetAndOutcome) {
  ASSERT_TRUE(IsHighResolutionTicks());
  ScopedSampleEveryWait sample_all;
  FakeClock::step_ = TimeDelta::FromMicroseconds(100);
  subtle::ScopedTimeClockOverrides clocks(nullptr, &FakeClock::Now, nullptr);
  const char* const kNames[] = {
      "Scheduling.MessagePumpDefault.BusyLoop.Duration.TaskArrived",
      "Scheduling.MessagePumpDefault.BusyLoop.Duration.TimedOut",
      "Scheduling.MessagePumpDefault.BusyLoop.TaskArrived",
      "Scheduling.MessagePumpDefault.BusyLoop.TargetDuration",
      "Scheduling.MessagePumpDefault.BusyLoop.PredictionAccuracy",
  };
  std::vector<std::map<int32_t, int32_t>> before;
  for (const char* name : kNames)
    before.push_back(BusyLoopCounts(name));

  MessagePumpDefault pump;
  pump.set_max_busy_wait_for_testing(TimeDelta::FromMilliseconds(1));
  ScriptedDelegate delegate;
  delegate.do_work = [&](int call) {
    if (call == 2)
      pump.Quit();
    // Due 500 us from now: the spin's target is 500 us and it ends without a task.
    return NextWorkReport{FakeClock::now_ + TimeDelta::FromMicroseconds(500), TimeDelta(),
                          FakeClock::now_};
  };
  pump.Run(&delegate);

  // The spin ended by timing out, so only the TimedOut duration gained a sample.
  EXPECT_EQ(AddedSamples(before[0], BusyLoopCounts(kNames[0])), 0);
  EXPECT_EQ(AddedSamples(before[1], BusyLoopCounts(kNames[1])), 1);
  testing_support::HistogramSnapshot snapshot;
  ASSERT_TRUE(testing_support::GetHistogramSnapshot(kNames[1], &snapshot));
  EXPECT_EQ(snapshot.kind, HISTOGRAM);
  // These match RecordBusyLoopMicroseconds: a 100,000 us maximum and 50 buckets.
  EXPECT_EQ(snapshot.maximum, 100000);
  EXPECT_EQ(snapshot.bucket_count, 50u);

  // One "false" in the boolean histogram.
  const std::map<int32_t, int32_t> arrived = BusyLoopCounts(kNames[2]);
  EXPECT_EQ(AddedSamples(before[2], arrived), 1);
  EXPECT_EQ(arrived.at(0) - (before[2].count(0) ? before[2].at(0) : 0), 1);
  ASSERT_TRUE(testing_support::GetHistogramSnapshot(kNames[2], &snapshot));
  EXPECT_EQ(snapshot.kind, BOOLEAN_HISTOGRAM);

  // The target, 500 us, lands in a bucket of the 1-10,000 us histogram that holds it.
  const std::map<int32_t, int32_t> target = BusyLoopCounts(kNames[3]);
  EXPECT_EQ(AddedSamples(before[3], target), 1);
  ASSERT_TRUE(testing_support::GetHistogramSnapshot(kNames[3], &snapshot));
  EXPECT_EQ(snapshot.maximum, 10000);
  int32_t bucket_of_500 = 0;
  // The last boundary not above 500 is the lower bound of the bucket that holds 500.
  for (int32_t boundary : snapshot.boundaries)
    if (boundary <= 500)
      bucket_of_500 = boundary;
  EXPECT_EQ(
      target.at(bucket_of_500) - (before[3].count(bucket_of_500) ? before[3].at(bucket_of_500) : 0),
      1);

  // It spun and had to sleep: accuracy 0.
  const std::map<int32_t, int32_t> accuracy = BusyLoopCounts(kNames[4]);
  EXPECT_EQ(AddedSamples(before[4], accuracy), 1);
  EXPECT_EQ(accuracy.at(0) - (before[4].count(0) ? before[4].at(0) : 0), 1);
}

TEST(MessagePumpDefaultTest, SampledSpinThatSeesATaskRecordsTaskArrived) {
  ASSERT_TRUE(IsHighResolutionTicks());
  ScopedSampleEveryWait sample_all;
  const auto arrived_before = BusyLoopCounts("Scheduling.MessagePumpDefault.BusyLoop.TaskArrived");
  const auto duration_before =
      BusyLoopCounts("Scheduling.MessagePumpDefault.BusyLoop.Duration.TaskArrived");
  MessagePumpDefault pump;
  // With no delayed work the remaining time is Max, so the spin's target is this 10 s limit and
  // only arriving work ends it quickly; the real clock is used here.
  pump.set_max_busy_wait_for_testing(TimeDelta::FromSeconds(10));
  ScriptedDelegate delegate;
  delegate.do_work = [&](int call) {
    if (call == 2)
      pump.Quit();
    return NextWorkReport{TimeTicks::Max(), TimeDelta(), TimeTicks()};
  };
  // Work is scheduled while the pump runs its idle work, so the spin finds it at once.
  delegate.on_idle = [&] { pump.ScheduleWork(); };
  // ScheduleWork inside DoIdleWork sets work_scheduled_ after Run's reset at the top of the loop,
  // so the spin's first poll finds it.
  pump.Run(&delegate);
  const auto arrived = BusyLoopCounts("Scheduling.MessagePumpDefault.BusyLoop.TaskArrived");
  // Bucket 1 of the boolean histogram holds the true samples.
  EXPECT_EQ(arrived.at(1) - (arrived_before.count(1) ? arrived_before.at(1) : 0), 1);
  EXPECT_EQ(
      AddedSamples(duration_before,
                   BusyLoopCounts("Scheduling.MessagePumpDefault.BusyLoop.Duration.TaskArrived")),
      1);
}

}  // namespace
}  // namespace base
