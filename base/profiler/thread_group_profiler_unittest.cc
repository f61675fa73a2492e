#include "base/profiler/thread_group_profiler.h"

#include <windows.h>

#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/metrics/metrics_hashes.h"
#include "base/profiler/test/sampling_test_support.h"
#include "base/synchronization/lock.h"
#include "base/task/test/test_single_thread_task_runner.h"

namespace base {
namespace {

class GroupWindowClock : public TickClock {
 public:
  TimeTicks NowTicks() const override { return now; }
  TimeTicks now = TimeTicks() + TimeDelta::FromSeconds(1000);
};

class RecordingBuilder : public ProfileBuilder {
 public:
  ModuleCache* GetModuleCache() override { return &module_cache; }
  explicit RecordingBuilder(OnceClosure on_done) : on_done(std::move(on_done)) {}
  void OnSampleCompleted(std::vector<Frame>, TimeTicks) override {}
  void AddProfileMetadata(const MetadataRecord& record) override {
    AutoLock hold(lock);
    metadata.push_back(record);
  }
  void OnProfileCompleted(TimeDelta, TimeDelta) override {}

  ModuleCache module_cache;
  OnceClosure on_done;
  Lock lock;
  std::vector<MetadataRecord> metadata;
};

// The embedder: 100 ms sampling, and it keeps every builder it made.
class TestClient : public ThreadGroupProfilerClient {
 public:
  StackSamplingProfiler::SamplingParams GetSamplingParams() override {
    return {TimeDelta(), 0, TimeDelta::FromMilliseconds(100)};
  }
  std::unique_ptr<ProfileBuilder> CreateProfileBuilder(OnceClosure on_profile_done) override {
    auto builder = std::make_unique<RecordingBuilder>(std::move(on_profile_done));
    builders.push_back(builder.get());
    return builder;
  }
  StackSampler::UnwindersFactory GetUnwindersFactory(const void*, PlatformThreadId) override {
    return {};
  }
  std::vector<RecordingBuilder*> builders;
};

struct MadeProfiler {
  PlatformThreadId thread_id;
  int32_t samples;
};

// Profilers that never sample (null sampler), recording what they were made with.
ThreadGroupProfiler::ProfilerFactory RecordingFactory(std::vector<MadeProfiler>* made) {
  return BindRepeating(
      [](std::vector<MadeProfiler>* made, PlatformThreadId thread_id,
         const StackSamplingProfiler::SamplingParams& params, ProfileBuilder*,
         StackSampler::UnwindersFactory) {
        made->push_back({thread_id, params.samples_per_profile});
        return std::make_unique<StackSamplingProfiler>(thread_id, params, nullptr);
      },
      made);
}

class ThreadGroupProfilerTest : public testing::Test {
 protected:
  ThreadGroupProfilerTest() { ThreadGroupProfiler::SetClient(&client_); }
  ~ThreadGroupProfilerTest() override { ThreadGroupProfiler::SetClient(nullptr); }

  // Tells the profiler about `worker` from a thread of its own, as a worker does.
  PlatformThreadId StartWorker(const void* worker) {
    PlatformThreadId id = 0;
    std::thread([&] {
      id = PlatformThread::CurrentId();
      profiler_.OnWorkerThreadStarted(worker);
    }).join();
    sequence_->RunUntilIdle();
    return id;
  }
  void Activate(const void* worker) {
    profiler_.OnWorkerThreadActive(worker);
    sequence_->RunUntilIdle();
  }
  void OpenWindow(TimeDelta length) {
    ASSERT_TRUE(profiler_.OpenProfilingWindow(
        7, clock_.now + length, BindOnce([](int* ended) { ++*ended; }, &windows_ended_),
        RecordingFactory(&made_)));
  }

  // Declared first, so it ends the sampling thread after the profilers are gone.
  profiler_test::ScopedSamplingThreadEnd end_sampling_thread_;
  TestClient client_;
  GroupWindowClock clock_;
  ScopedRefPtr<TestSingleThreadTaskRunner> sequence_ = MakeRefCounted<TestSingleThreadTaskRunner>();
  ThreadGroupProfiler profiler_{sequence_, &clock_};
  std::vector<MadeProfiler> made_;
  int windows_ended_ = 0;
};

TEST_F(ThreadGroupProfilerTest, AnActiveWorkerGetsTheSamplesThatFitTheWindow) {
  int worker_a = 0, worker_b = 0, worker_c = 0;
  const PlatformThreadId a = StartWorker(&worker_a);
  StartWorker(&worker_b);
  StartWorker(&worker_c);
  EXPECT_TRUE(profiler_.IsIdle(&worker_a));
  OpenWindow(TimeDelta::FromSeconds(10));

  clock_.now += TimeDelta::FromMilliseconds(8500);  // 1.5 s left.
  Activate(&worker_a);
  EXPECT_FALSE(profiler_.IsIdle(&worker_a));
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_EQ(made_[0].thread_id, a);
  EXPECT_EQ(made_[0].samples, 15);  // floor(1.5 s / 100 ms)

  // Active twice in one window: the first profiler stays.
  profiler_.OnWorkerThreadIdle(&worker_a);
  Activate(&worker_a);
  EXPECT_EQ(made_.size(), 1u);

  clock_.now += TimeDelta::FromMilliseconds(500);  // Exactly 1 s left: still profiled.
  Activate(&worker_b);
  EXPECT_EQ(made_.size(), 2u);
  EXPECT_EQ(made_[1].samples, 10);
  clock_.now += TimeDelta::FromMilliseconds(100);  // 0.9 s left: too late.
  Activate(&worker_c);
  EXPECT_EQ(made_.size(), 2u);
  EXPECT_FALSE(profiler_.HasProfiler(&worker_c));
}

TEST_F(ThreadGroupProfilerTest, TheWindowEndsWhenTheLastProfileCompletes) {
  int worker_a = 0, worker_b = 0;
  StartWorker(&worker_a);
  StartWorker(&worker_b);
  OpenWindow(TimeDelta::FromSeconds(30));
  Activate(&worker_a);
  Activate(&worker_b);
  ASSERT_EQ(client_.builders.size(), 2u);
  std::move(client_.builders[0]->on_done).Run();
  sequence_->RunUntilIdle();
  EXPECT_FALSE(profiler_.HasProfiler(&worker_a));
  EXPECT_EQ(windows_ended_, 0);
  std::move(client_.builders[1]->on_done).Run();
  sequence_->RunUntilIdle();
  EXPECT_EQ(windows_ended_, 1);
  EXPECT_FALSE(profiler_.has_profiling_window());
}

TEST_F(ThreadGroupProfilerTest, AfterTheLastExitTheWindowEndsAtItsEndTime) {
  int worker_a = 0, worker_b = 0;
  StartWorker(&worker_a);
  StartWorker(&worker_b);
  OpenWindow(TimeDelta::FromSeconds(30));
  Activate(&worker_a);
  clock_.now += TimeDelta::FromSeconds(20);  // 10 s before the end.

  std::thread exiting([&] { profiler_.OnWorkerThreadExiting(&worker_a); });
  sequence_->WaitForTask();
  TestSingleThreadTaskRunner::Posted task;
  ASSERT_TRUE(sequence_->TakeNext(&task));
  std::move(task.task).Run();
  exiting.join();  // Released once its task ran.
  EXPECT_FALSE(profiler_.IsRegistered(&worker_a));
  // The completion waits for the end time.
  ASSERT_EQ(sequence_->pending(), 1u);
  EXPECT_EQ(sequence_->delays().back(), TimeDelta::FromSeconds(10));

  // A worker that becomes active meanwhile cancels it (the queue runs in posting order, so
  // the completion is held back until the activation ran).
  TestSingleThreadTaskRunner::Posted end_of_window;
  ASSERT_TRUE(sequence_->TakeNext(&end_of_window));
  Activate(&worker_b);
  EXPECT_TRUE(profiler_.HasProfiler(&worker_b));
  std::move(end_of_window.task).Run();
  EXPECT_EQ(windows_ended_, 0);
  EXPECT_TRUE(profiler_.has_profiling_window());

  // Without a newcomer, the posted completion ends the window.
  std::thread last_exit([&] { profiler_.OnWorkerThreadExiting(&worker_b); });
  sequence_->WaitForTask();
  ASSERT_TRUE(sequence_->TakeNext(&task));
  std::move(task.task).Run();
  last_exit.join();
  EXPECT_EQ(windows_ended_, 0);
  EXPECT_EQ(sequence_->RunUntilIdle(), 1u);
  EXPECT_EQ(windows_ended_, 1);
}

TEST_F(ThreadGroupProfilerTest, AWorkerThatWasNeverActiveExitsAtOnce) {
  int worker = 0;
  StartWorker(&worker);
  OpenWindow(TimeDelta::FromSeconds(30));
  std::thread exiting([&] { profiler_.OnWorkerThreadExiting(&worker); });
  sequence_->WaitForTask();
  EXPECT_EQ(sequence_->RunUntilIdle(), 1u);
  exiting.join();
  EXPECT_FALSE(profiler_.IsRegistered(&worker));
  EXPECT_EQ(profiler_.profiler_count(), 0u);
  EXPECT_EQ(sequence_->pending(), 0u);

  // When the sequence no longer runs tasks, the shutdown event releases an exiting worker.
  StartWorker(&worker);
  std::thread stuck([&] { profiler_.OnWorkerThreadExiting(&worker); });
  sequence_->WaitForTask();
  profiler_.SignalShutdown();
  stuck.join();
  sequence_->DropAll();

  // Nor does a worker wait when its notice cannot be posted at all.
  sequence_->set_refuse_posts(true);
  profiler_.OnWorkerThreadExiting(&worker);
}

TEST_F(ThreadGroupProfilerTest, ProfilesCarryTheThreadGroupType) {
  // A real profiler for the worker's thread that waits an hour before sampling, so that its
  // collection runs while the metadata arrives.
  std::vector<PlatformThreadId> sampled;
  WaitableEvent release;
  PlatformThreadId worker_thread = 0;
  int worker = 0;
  std::thread worker_body([&] {
    worker_thread = PlatformThread::CurrentId();
    profiler_.OnWorkerThreadStarted(&worker);
    release.Wait();
  });
  sequence_->WaitForTask();
  sequence_->RunUntilIdle();
  ASSERT_TRUE(profiler_.OpenProfilingWindow(
      3, clock_.now + TimeDelta::FromSeconds(5), DoNothing(),
      BindRepeating([](PlatformThreadId thread_id,
                       const StackSamplingProfiler::SamplingParams& params, ProfileBuilder* builder,
                       StackSampler::UnwindersFactory unwinders) {
        StackSamplingProfiler::SamplingParams waiting = params;
        waiting.initial_delay = TimeDelta::FromHours(1);
        return std::make_unique<StackSamplingProfiler>(
            thread_id, waiting, StackSampler::Create(thread_id, std::move(unwinders), builder));
      })));
  Activate(&worker);
  ASSERT_EQ(client_.builders.size(), 1u);
  RecordingBuilder* builder = client_.builders[0];
  std::vector<MetadataRecord> metadata;
  for (int i = 0; i < 3000 && metadata.empty(); ++i) {
    ::Sleep(1);
    AutoLock hold(builder->lock);
    metadata = builder->metadata;
  }
  EXPECT_EQ(metadata, (std::vector<MetadataRecord>{
                          {HashMetricName("ThreadGroupType"), std::nullopt, 3, worker_thread}}));
  // Exiting stops the profiler; the worker is released.
  release.Signal();
  std::thread exiting([&] { profiler_.OnWorkerThreadExiting(&worker); });
  sequence_->WaitForTask();
  sequence_->RunUntilIdle();
  exiting.join();
  worker_body.join();
  EXPECT_EQ(profiler_.profiler_count(), 0u);
}

}  // namespace
}  // namespace base
