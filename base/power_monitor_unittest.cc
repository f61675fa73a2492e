/*
 * Exercises PowerMonitor through its public calls, using the process instance and fresh monitors.
 * CountingSuspendObserver counts callbacks, and EventCollector turns the trace events recorded
 * during its life into text in the form that Begin and End build. The fixture makes a
 * TestSequencedTaskRunner the current default, so observers added in a test are notified only when
 * RunUntilIdle runs the posted tasks. State reads are synchronous. The shared process monitor is
 * left with no observers at the end of its test.
 */
#include "base/power_monitor.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/task/test/test_sequenced_task_runner.h"
#include "testing/base_trace_recorder.h"
#include "tracing/client/trace_enabled_state_observer.h"

namespace base {
namespace {

class CountingSuspendObserver : public PowerSuspendObserver {
 public:
  void OnSuspend() override { ++suspends; }
  void OnResume() override { ++resumes; }
  int suspends = 0;
  int resumes = 0;
};

// Records "base.power" while alive; events read as "begin <track> <name>" / "end <track> ".
class EventCollector {
 public:
  std::vector<std::string> events() {
    std::vector<std::string> texts;
    for (const lumetra::test::DecodedEvent& event : recorder_.Events()) {
      std::string text = event.type == lumetra::kSliceBegin ? "begin " : "end ";
      texts.push_back(text + std::to_string(event.track_uuid) + " " + event.name);
    }
    return texts;
  }

 private:
  // Constructing the recorder starts a tracing session with only "base.power" enabled, and that
  // start is what reaches monitors registered as trace-state observers.
  testing_support::TrackEventRecorder recorder_{{"base.power"}};
};

std::string Begin(const lumetra::NamedTrack& track, const char* name) {
  return "begin " + std::to_string(track.uuid) + " " + name;
}
std::string End(const lumetra::NamedTrack& track) {
  return "end " + std::to_string(track.uuid) + " ";
}

class PowerMonitorTest : public testing::Test {
 protected:
  ScopedRefPtr<TestSequencedTaskRunner> runner_ = MakeRefCounted<TestSequencedTaskRunner>();
  SequencedTaskRunner::CurrentDefaultHandle handle_{runner_};
};

// Every test in the binary shares the process monitor, so this test removes both observers again.
// The return values follow the observer count: false when a is the first, true when b joins a,
// true when b remains after a leaves, and false when b was the last.
TEST_F(PowerMonitorTest, ProcessMonitorStartsUninitializedAndTakesSuspendObservers) {
  PowerMonitor* monitor = PowerMonitor::GetInstance();
  EXPECT_EQ(monitor, PowerMonitor::GetInstance());
  EXPECT_FALSE(monitor->IsInitialized());
  EXPECT_FALSE(monitor->IsSystemSuspended());
  EXPECT_EQ(monitor->GetBatteryPowerStatus(), BatteryPowerStatus::kUnknown);

  CountingSuspendObserver a, b;
  EXPECT_FALSE(monitor->AddObserver(&a));
  // A re-registering observer removes itself first.
  monitor->RemoveObserver(&a);
  EXPECT_FALSE(monitor->AddObserver(&a));
  EXPECT_TRUE(monitor->AddObserver(&b));
  EXPECT_TRUE(monitor->RemoveObserver(&a));
  EXPECT_FALSE(monitor->RemoveObserver(&b));
}

TEST_F(PowerMonitorTest, WithoutASourceNothingIsReported) {
  PowerMonitor monitor;
  CountingSuspendObserver observer;
  monitor.AddObserver(&observer);
  EventCollector collector;

  monitor.NotifySuspend();
  monitor.NotifyBatteryPowerStatus(BatteryPowerStatus::kBatteryPower);
  monitor.OnTraceLogEnabled();
  // Running the queue shows that no notification was posted, because the monitor was never
  // initialized; OnTraceLogEnabled stays silent for the same reason.
  runner_->RunUntilIdle();
  EXPECT_FALSE(monitor.IsSystemSuspended());
  EXPECT_EQ(monitor.GetBatteryPowerStatus(), BatteryPowerStatus::kUnknown);
  EXPECT_EQ(observer.suspends, 0);
  EXPECT_TRUE(collector.events().empty());
}

TEST_F(PowerMonitorTest, SuspendAndResumeReachObserversOnceEach) {
  PowerMonitor monitor;
  monitor.Initialize(std::make_unique<PowerMonitorSource>());
  CountingSuspendObserver observer;
  monitor.AddObserver(&observer);

  monitor.NotifySuspend();
  monitor.NotifySuspend();  // No change.
  // The state is recorded before the notification runs: IsSystemSuspended is already true while
  // the OnSuspend task still waits on the runner.
  EXPECT_TRUE(monitor.IsSystemSuspended());
  runner_->RunUntilIdle();
  // The second NotifySuspend found the state unchanged and posted nothing, so the count is one,
  // not two.
  EXPECT_EQ(observer.suspends, 1);

  monitor.NotifyResume();
  monitor.NotifyResume();
  runner_->RunUntilIdle();
  EXPECT_FALSE(monitor.IsSystemSuspended());
  EXPECT_EQ(observer.resumes, 1);
  // The observer is removed while still alive; it is destroyed before the monitor when the scope
  // ends, in reverse order of declaration.
  monitor.RemoveObserver(&observer);
}

TEST_F(PowerMonitorTest, StateChangesAreShownOnTheTracksOnlyWhileEnabled) {
  PowerMonitor monitor;
  monitor.Initialize(std::make_unique<PowerMonitorSource>());
  {
    testing_support::TrackEventRecorder other({"base"});
    // Only "base" is enabled here, so the new state is recorded without any event.
    monitor.NotifySuspend();  // Category off: no events.
    EXPECT_TRUE(other.Events().empty());
  }

  EventCollector collector;
  // Resuming only ends the suspend slice. The status change ends the battery slice and begins one
  // named by the new status.
  monitor.NotifyResume();
  monitor.NotifyBatteryPowerStatus(BatteryPowerStatus::kExternalPower);
  EXPECT_EQ(
      collector.events(),
      (std::vector<std::string>{End(PowerMonitor::kSuspendTrack), End(PowerMonitor::kBatteryTrack),
                                Begin(PowerMonitor::kBatteryTrack, "ExternalPower")}));
}

TEST_F(PowerMonitorTest, TracingStartShowsTheCurrentState) {
  struct Case {
    bool suspended;
    BatteryPowerStatus status;
    std::vector<std::string> events;
  };
  const Case kCases[] = {
      {true,
       BatteryPowerStatus::kBatteryPower,
       {End(PowerMonitor::kSuspendTrack),
        Begin(PowerMonitor::kSuspendTrack, "PowerMonitor::Suspended"),
        End(PowerMonitor::kBatteryTrack), Begin(PowerMonitor::kBatteryTrack, "BatteryPower")}},
      {false,
       BatteryPowerStatus::kUnknown,
       {End(PowerMonitor::kBatteryTrack), Begin(PowerMonitor::kBatteryTrack, "Unknown")}},
  };
  for (const Case& c : kCases) {
    PowerMonitor monitor;
    monitor.Initialize(std::make_unique<PowerMonitorSource>());
    // These changes happen before the collector exists, so they set the state without leaving
    // events.
    if (c.suspended)
      monitor.NotifySuspend();
    monitor.NotifyBatteryPowerStatus(c.status);
    // Registering the monitor is what lets the session started by the collector reach it.
    lumetra::AddTraceEnabledStateObserver(&monitor);

    // The instance's start tells the observers. (The process monitor is not initialized:
    // silent.)
    EventCollector collector;
    // A suspended monitor ends and restarts the suspend slice, while an unsuspended one leaves the
    // suspend track alone. In both cases the battery track is restarted, kUnknown included.
    EXPECT_EQ(collector.events(), c.events);
  }
  // Destroyed monitors left the observer list: starting tracing again touches nothing.
  EventCollector collector;
  lumetra::NotifyTraceLogEnabled();
  EXPECT_TRUE(collector.events().empty());
}

}  // namespace
}  // namespace base
