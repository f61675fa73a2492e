#include "base/profiler/stack_sampling_profiler.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/metrics/metrics_hashes.h"
#include "base/profiler/test/sampling_test_support.h"
#include "base/synchronization/lock.h"
#include "testing/base_trace_recorder.h"

namespace base {
namespace {

using profiler_test::FileDebugId;
using profiler_test::kTestModule;
using profiler_test::ModuleDirectory;
using profiler_test::ParseFileDebugId;
using profiler_test::SamplingTestModule;
using profiler_test::ScopedSamplingThreadEnd;
using profiler_test::SpinningThread;
using profiler_test::TableUnwinder;

// Collects a profile on the sampling thread; the test reads it once `completed` is signaled.
class CollectingBuilder : public ProfileBuilder {
 public:
  ModuleCache* GetModuleCache() override { return &module_cache; }
  void OnSampleCompleted(std::vector<Frame> frames, TimeTicks) override {
    samples.push_back(std::move(frames));
  }
  void AddProfileMetadata(const MetadataRecord& record) override {
    AutoLock hold(lock);
    metadata.push_back(record);
  }
  void OnProfileCompleted(TimeDelta duration, TimeDelta interval) override {
    profile_duration = duration;
    sampling_interval = interval;
    ++completions;
    completed.Signal();
  }
  std::vector<MetadataRecord> Metadata() {
    AutoLock hold(lock);
    return metadata;
  }

  ModuleCache module_cache;
  std::vector<std::vector<Frame>> samples;
  TimeDelta profile_duration;
  TimeDelta sampling_interval;
  std::atomic<int> completions{0};
  WaitableEvent completed;
  Lock lock;
  std::vector<MetadataRecord> metadata;
};

std::unique_ptr<StackSampler> TableSampler(PlatformThreadId thread_id, ProfileBuilder* builder) {
  return StackSampler::Create(thread_id, BindOnce([] {
                                std::vector<std::unique_ptr<Unwinder>> unwinders;
                                unwinders.push_back(std::make_unique<TableUnwinder>());
                                return unwinders;
                              }),
                              builder);
}

// A clock the test moves; the sampler's builder moves it to play a sample that takes time.
class SamplingManualClock : public TickClock {
 public:
  TimeTicks NowTicks() const override { return TimeTicks() + TimeDelta::FromMicroseconds(now_); }
  void Advance(TimeDelta delta) { now_ += delta.InMicroseconds(); }

 private:
  std::atomic<int64_t> now_{1'000'000'000};
};

// Installs `clock` for the sampling thread. At the end the sampling thread, idle by then, is
// ended while `clock` is still installed: the tasks it queued on that clock's time (its idle
// shutdown among them) would otherwise run at once on the real clock, in a later test, and the
// thread would read the clock after it is gone.
class ScopedSamplingClock {
 public:
  explicit ScopedSamplingClock(const TickClock* clock) {
    StackSamplingProfiler::TestPeer::SetClock(clock);
  }
  ~ScopedSamplingClock() {
    StackSamplingProfiler::TestPeer::ShutdownAssumingIdle(/*simulate_intervening_add=*/false);
    StackSamplingProfiler::TestPeer::SetClock(nullptr);
  }
};

// No test's sampling thread outlives it.
class StackSamplingProfilerTest : public testing::Test {
 private:
  ScopedSamplingThreadEnd end_sampling_thread_;
};

TEST_F(StackSamplingProfilerTest, SamplesARealThreadOverSeveralSamples) {
  SamplingTestModule module;
  ASSERT_NE(module.spin(), nullptr);
  const std::optional<FileDebugId> parsed = ParseFileDebugId(ModuleDirectory() + kTestModule);
  ASSERT_TRUE(parsed);
  SpinningThread thread(module.spin());
  CollectingBuilder builder;
  const StackSamplingProfiler::SamplingParams params{TimeDelta(), 5,
                                                     TimeDelta::FromMilliseconds(2)};
  StackSamplingProfiler profiler(thread.thread_id(), params,
                                 TableSampler(thread.thread_id(), &builder));
  profiler.Start();
  ASSERT_TRUE(builder.completed.TimedWait(TimeDelta::FromSeconds(30)));
  EXPECT_EQ(builder.completions, 1);
  EXPECT_EQ(builder.sampling_interval, params.sampling_interval);
  // Five samples on a 2 ms grid, plus one interval.
  EXPECT_GE(builder.profile_duration, TimeDelta::FromMilliseconds(10));
  ASSERT_EQ(builder.samples.size(), 5u);
  for (const std::vector<Frame>& frames : builder.samples) {
    ASSERT_GE(frames.size(), 2u);
    ASSERT_NE(frames[0].module, nullptr);
    EXPECT_EQ(frames[0].module->GetBaseAddress(), reinterpret_cast<uintptr_t>(module.handle()));
    EXPECT_EQ(frames[0].module->GetId(), parsed->id);
    EXPECT_NE(frames[1].module, nullptr);
  }
  EXPECT_TRUE(thread.IsRunning());
}

TEST_F(StackSamplingProfilerTest, ASingleSampleProfileLastsOneIntervalPlusTheSample) {
  SamplingTestModule module;
  ASSERT_NE(module.spin(), nullptr);
  SpinningThread thread(module.spin());
  SamplingManualClock clock;
  ScopedSamplingClock scoped_clock(&clock);
  class SlowBuilder : public CollectingBuilder {
   public:
    explicit SlowBuilder(SamplingManualClock* clock) : clock_(clock) {}
    void OnSampleCompleted(std::vector<Frame> frames, TimeTicks timestamp) override {
      clock_->Advance(TimeDelta::FromMilliseconds(7));
      CollectingBuilder::OnSampleCompleted(std::move(frames), timestamp);
    }

   private:
    SamplingManualClock* const clock_;
  } builder(&clock);
  StackSamplingProfiler profiler(thread.thread_id(),
                                 {TimeDelta(), 1, TimeDelta::FromMilliseconds(100)},
                                 TableSampler(thread.thread_id(), &builder));
  profiler.Start();
  ASSERT_TRUE(builder.completed.TimedWait(TimeDelta::FromSeconds(30)));
  EXPECT_EQ(builder.samples.size(), 1u);
  EXPECT_EQ(builder.profile_duration, TimeDelta::FromMilliseconds(107));
}

TEST_F(StackSamplingProfilerTest, DestructionStopsARunningCollection) {
  SamplingTestModule module;
  ASSERT_NE(module.spin(), nullptr);
  SpinningThread thread(module.spin());
  CollectingBuilder builder;
  {
    StackSamplingProfiler profiler(thread.thread_id(),
                                   {TimeDelta(), 1'000'000, TimeDelta::FromMilliseconds(5)},
                                   TableSampler(thread.thread_id(), &builder));
    profiler.Start();
    profiler.Start();  // A second start does nothing.
    ::Sleep(20);
  }
  EXPECT_EQ(builder.completions, 1);
  EXPECT_LT(builder.samples.size(), 1'000'000u);

  // A profiler that never started, or has no sampler, is destroyed at once.
  {
    StackSamplingProfiler idle(thread.thread_id(), {}, TableSampler(thread.thread_id(), &builder));
  }
  {
    StackSamplingProfiler without_sampler(thread.thread_id(), {}, nullptr);
    without_sampler.Start();
  }
  EXPECT_EQ(builder.completions, 1);
}

// Start and destruction are slices on the calling thread with the profiler's id as instants
// inside them; a start that returns early still ends its slice.
TEST_F(StackSamplingProfilerTest, StartAndStopAreTracedWithTheProfilerId) {
  SamplingTestModule module;
  ASSERT_NE(module.spin(), nullptr);
  SpinningThread thread(module.spin());
  testing_support::TrackEventRecorder recorder({"disabled-by-default-cpu_profiler"});
  {
    StackSamplingProfiler without_sampler(thread.thread_id(), {}, nullptr);
    without_sampler.Start();
  }
  {
    CollectingBuilder builder;
    StackSamplingProfiler profiler(thread.thread_id(),
                                   {TimeDelta(), 1, TimeDelta::FromMilliseconds(1)},
                                   TableSampler(thread.thread_id(), &builder));
    profiler.Start();
    ASSERT_TRUE(builder.completed.TimedWait(TimeDelta::FromSeconds(30)));
  }
  // This thread's events are all written; the sampling thread, idle after the collection,
  // schedules its shutdown in a slice of its own. The recorder may stop only once that slice
  // is closed.
  auto sampling_thread_idle = [&recorder] {
    const auto& events = recorder.Events();
    bool begun = false;
    for (const lumetra::test::DecodedEvent& event : events) {
      if (event.name == "StackSamplingProfiler::SamplingThread::ScheduleShutdownIfIdle")
        begun = true;
      else if (begun && event.type == lumetra::kSliceEnd)
        return true;
    }
    return false;
  };
  for (int i = 0; i < 3000 && !sampling_thread_idle(); ++i)
    ::Sleep(10);
  ASSERT_TRUE(sampling_thread_idle());
  // The sampling thread writes on a sequence of its own; this thread's comes first.
  const lumetra::test::TraceReader& reader = recorder.readers().front();
  ASSERT_EQ(
      reader.Names(),
      (std::vector<std::string>{
          "StackSamplingProfiler::Start", "", "StackSamplingProfiler::~StackSamplingProfiler",
          "StackSamplingProfiler::Stop", "", "StackSamplingProfiler::Start",
          "StackSamplingProfiler::Started", "", "StackSamplingProfiler::~StackSamplingProfiler",
          "StackSamplingProfiler::Stop", ""}));
  const auto& events = reader.events();
  // A profiler that never started stops with no id.
  ASSERT_NE(events[3].Annotation("profiler_id"), nullptr);
  EXPECT_EQ(-1, events[3].Annotation("profiler_id")->int_value);
  const lumetra::test::DecodedAnnotation* started = events[6].Annotation("profiler_id");
  const lumetra::test::DecodedAnnotation* stopped = events[9].Annotation("profiler_id");
  ASSERT_NE(started, nullptr);
  ASSERT_NE(stopped, nullptr);
  EXPECT_GE(started->int_value, 0);
  EXPECT_EQ(started->int_value, stopped->int_value);
  EXPECT_EQ(3, events[6].type);
  EXPECT_EQ(3, events[9].type);
}

TEST_F(StackSamplingProfilerTest, MetadataWithAThreadReachesOnlyThatThreadsCollections) {
  SamplingTestModule module;
  ASSERT_NE(module.spin(), nullptr);
  SpinningThread first(module.spin());
  SpinningThread second(module.spin());
  CollectingBuilder first_builder;
  CollectingBuilder second_builder;
  // Collections that wait an hour before their first sample.
  const StackSamplingProfiler::SamplingParams waiting{TimeDelta::FromHours(1), 10,
                                                      TimeDelta::FromMilliseconds(10)};
  StackSamplingProfiler first_profiler(first.thread_id(), waiting,
                                       TableSampler(first.thread_id(), &first_builder));
  StackSamplingProfiler second_profiler(second.thread_id(), waiting,
                                        TableSampler(second.thread_id(), &second_builder));
  first_profiler.Start();
  second_profiler.Start();
  const MetadataRecord for_first{HashMetricName("ThreadGroupType"), std::nullopt, 2,
                                 first.thread_id()};
  const MetadataRecord for_all{HashMetricName("Everyone"), 4, 5, std::nullopt};
  StackSamplingProfiler::AddProfileMetadata(for_first);
  StackSamplingProfiler::AddProfileMetadata(for_all);
  for (int i = 0; i < 3000 && second_builder.Metadata().empty(); ++i)
    ::Sleep(1);
  EXPECT_EQ(first_builder.Metadata(), (std::vector<MetadataRecord>{for_first, for_all}));
  EXPECT_EQ(second_builder.Metadata(), (std::vector<MetadataRecord>{for_all}));
}

TEST_F(StackSamplingProfilerTest, NextSampleTimeStaysOnTheIntervalGrid) {
  const TimeTicks scheduled = TimeTicks() + TimeDelta::FromSeconds(100);
  const TimeDelta interval = TimeDelta::FromMilliseconds(10);
  struct Case {
    int64_t late_us;  // How late the sample ran, after its scheduled time.
    int64_t intervals;
  } cases[] = {
      {0, 1},      // On time: the next grid time.
      {4000, 1},   // 0.4 intervals late.
      {5000, 1},   // Exactly half an interval: the next grid time is half an interval away.
      {6000, 2},   // 0.6 late: the next grid time would be too near.
      {26000, 4},  // 2.6 late: 3 is 0.4 away, so 4.
      {-3000, 1},  // Early (the clock read before the schedule).
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.late_us);
    EXPECT_EQ(StackSamplingProfiler::GetNextSampleTime(
                  scheduled, interval, scheduled + TimeDelta::FromMicroseconds(c.late_us)),
              scheduled + interval * c.intervals);
  }
  EXPECT_EQ(StackSamplingProfiler::GetNextSampleTime(scheduled, interval, TimeTicks::Max()),
            TimeTicks::Max());
}

TEST_F(StackSamplingProfilerTest, TheIdleSamplingThreadEndsAndARestartMakesANewOne) {
  SamplingTestModule module;
  ASSERT_NE(module.spin(), nullptr);
  SpinningThread thread(module.spin());
  auto profile_once = [&] {
    CollectingBuilder builder;
    StackSamplingProfiler profiler(thread.thread_id(),
                                   {TimeDelta(), 1, TimeDelta::FromMilliseconds(1)},
                                   TableSampler(thread.thread_id(), &builder));
    profiler.Start();
    return builder.completed.TimedWait(TimeDelta::FromSeconds(30)) && builder.samples.size() == 1;
  };
  ASSERT_TRUE(profile_once());
  using Peer = StackSamplingProfiler::TestPeer;
  EXPECT_EQ(Peer::GetState(), 1);
  EXPECT_EQ(Peer::GetLastShutdownDelay(), TimeDelta::FromSeconds(60));
  const PlatformThreadId first_thread = Peer::GetSamplingThreadId();
  EXPECT_NE(first_thread, 0u);

  // An add since the shutdown was scheduled keeps the thread.
  ASSERT_TRUE(Peer::ShutdownAssumingIdle(/*simulate_intervening_add=*/true));
  EXPECT_EQ(Peer::GetState(), 1);
  EXPECT_NE(Peer::GetStackBuffer(), nullptr);

  ASSERT_TRUE(Peer::ShutdownAssumingIdle(/*simulate_intervening_add=*/false));
  EXPECT_EQ(Peer::GetState(), 2);
  EXPECT_EQ(Peer::GetStackBuffer(), nullptr);
  EXPECT_EQ(Peer::GetSamplingThreadId(), 0u);

  // The next profile joins the ended thread and starts another with a new buffer.
  ASSERT_TRUE(profile_once());
  EXPECT_EQ(Peer::GetState(), 1);
  ASSERT_NE(Peer::GetStackBuffer(), nullptr);
  EXPECT_EQ(Peer::GetStackBuffer()->size(), StackBuffer::kDefaultSize);
  EXPECT_NE(Peer::GetSamplingThreadId(), 0u);
}

}  // namespace
}  // namespace base
