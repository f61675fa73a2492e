/*
 * Drives StackSampler through fake and real threads. A fake delegate whose stack is a test vector
 * checks the order of unwinder calls and the empty sample after a failed suspension. A real thread
 * spinning in the test module checks frames, module records and the metadata taken with each
 * sample. A hand-run pool checks that walks move to the pool sequence once it has replied and that
 * Stop waits for them. MetadataRecorder's slot rules close the file.
 */
#include "base/profiler/stack_sampler.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/metrics/metrics_hashes.h"
#include "base/profiler/metadata_recorder.h"
#include "base/profiler/test/sampling_test_support.h"
#include "base/task/test/test_single_thread_task_runner.h"
#include "base/task/thread_pool.h"

namespace base {
namespace {

using profiler_test::FileDebugId;
using profiler_test::kTestModule;
using profiler_test::ModuleDirectory;
using profiler_test::ParseFileDebugId;
using profiler_test::SamplingTestModule;
using profiler_test::SpinningThread;
using profiler_test::TableUnwinder;

// Keeps every sample and the metadata each one saw.
class RecordingProfileBuilder : public ProfileBuilder {
 public:
  ModuleCache* GetModuleCache() override { return &module_cache; }
  // Keeps only a count and copies into a fixed array, which RecordStackFrames creates with the
  // builder before the suspension.
  void RecordMetadata(const MetadataRecorder::MetadataProvider& provider) override {
    // Runs while the thread is stopped: only copies into storage that exists already.
    metadata_count_ = provider.GetItems(&metadata_);
  }
  void OnSampleCompleted(std::vector<Frame> frames, TimeTicks timestamp) override {
    samples.push_back(std::move(frames));
    timestamps.push_back(timestamp);
    // Pairs each sample with the metadata of its own copy, then resets the count, so a sample
    // without a copy carries none.
    sample_metadata.emplace_back(metadata_.begin(), metadata_.begin() + metadata_count_);
    metadata_count_ = 0;
  }
  void OnProfileCompleted(TimeDelta, TimeDelta) override {}

  ModuleCache module_cache;
  std::vector<std::vector<Frame>> samples;
  std::vector<TimeTicks> timestamps;
  std::vector<std::vector<MetadataRecord>> sample_metadata;

 private:
  MetadataRecorder::ItemArray metadata_;
  size_t metadata_count_ = 0;
};

// A thread that is not there: its "stack" is an array of the test, its registers chosen.
class FakeThreadDelegate : public SuspendableThreadDelegate {
 public:
  // The stack vector is borrowed. suspends decides what the suspension reports, so a failed
  // suspension can be tested.
  FakeThreadDelegate(std::vector<uintptr_t>* stack, bool suspends)
      : stack_(stack), suspends_(suspends) {}
  uint32_t GetThreadId() const override { return 4321; }
  uintptr_t GetStackBaseAddress() const override {
    // The base is one past the last element, and Rsp is set to data() below, so the whole vector
    // is the live stack: 32 words, 256 bytes, in these tests.
    return reinterpret_cast<uintptr_t>(stack_->data() + stack_->size());
  }
  std::vector<uintptr_t*> GetRegistersToRewrite(CONTEXT* context) override {
    // Only these three registers are candidates for rewriting into the copy.
    return {reinterpret_cast<uintptr_t*>(&context->Rbx),
            reinterpret_cast<uintptr_t*>(&context->Rbp),
            reinterpret_cast<uintptr_t*>(&context->Rsp)};
  }
  std::unique_ptr<ScopedSuspendThread> CreateScopedSuspendThread() override {
    class Suspension : public ScopedSuspendThread {
     public:
      explicit Suspension(bool ok) : ok_(ok) {}
      bool WasSuccessful() const override { return ok_; }

     private:
      bool ok_;
    };
    return std::make_unique<Suspension>(suspends_);
  }
  bool GetThreadContext(CONTEXT* context) override {
    memset(context, 0, sizeof(*context));
    // Rip 0x7000 becomes the first frame of the sample, as the first test checks.
    context->Rip = 0x7000;
    context->Rsp = reinterpret_cast<uintptr_t>(stack_->data());
    return true;
  }
  bool CanCopyStack(uintptr_t) override { return true; }

 private:
  std::vector<uintptr_t>* const stack_;
  const bool suspends_;
};

// Records the order in which it was asked and what the sampler told it.
class LoggingUnwinder : public Unwinder {
 public:
  LoggingUnwinder(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}
  std::unique_ptr<UnwinderStateCapture> CreateUnwinderStateCapture() override {
    log_->push_back(name_ + ":capture");
    return std::make_unique<UnwinderStateCapture>();
  }
  void OnStackCapture(UnwinderStateCapture* capture) override {
    // A null capture is logged under its own name, so the log shows whether each unwinder got its
    // own capture.
    log_->push_back(name_ + (capture ? ":on-copy" : ":on-copy-without-capture"));
  }
  void UpdateModules(UnwinderStateCapture*) override { log_->push_back(name_ + ":update"); }
  bool CanUnwindFrom(const Frame&) const override {
    log_->push_back(name_ + ":asked");
    // Always accepts, so the first unwinder asked does the whole walk and any later one is never
    // asked.
    return true;
  }
  UnwindResult TryUnwind(UnwinderStateCapture* capture, CONTEXT*, uintptr_t,
                         std::vector<Frame>* stack) override {
    log_->push_back(name_ + (capture ? ":unwind" : ":unwind-without-capture"));
    stack->emplace_back(0x9000, nullptr);
    // Adds one frame at 0x9000 and completes, so each walk ends with two frames.
    return UnwindResult::kCompleted;
  }
  void InitializeModules() override {
    log_->push_back(name_ + (module_cache() ? ":init" : ":init-without-cache"));
  }

 private:
  const std::string name_;
  std::vector<std::string>* const log_;
};

std::unique_ptr<StackSampler> FakeSampler(std::vector<uintptr_t>* stack, bool suspends,
                                          StackSampler::UnwindersFactory factory,
                                          ProfileBuilder* builder) {
  // Built with the constructor rather than Create, so the fake delegate needs no real thread to
  // open.
  return std::make_unique<StackSampler>(
      std::make_unique<StackCopierSuspend>(std::make_unique<FakeThreadDelegate>(stack, suspends)),
      std::move(factory), builder);
}

TEST(StackSamplerTest, UnwindersAreAskedLastFirstWithTheirCaptures) {
  std::vector<uintptr_t> stack(32, 0);
  std::vector<std::string> log;
  RecordingProfileBuilder builder;
  auto sampler =
      FakeSampler(&stack, true,
                  BindOnce(
                      [](std::vector<std::string>* log) {
                        std::vector<std::unique_ptr<Unwinder>> unwinders;
                        unwinders.push_back(std::make_unique<LoggingUnwinder>("first", log));
                        unwinders.push_back(std::make_unique<LoggingUnwinder>("last", log));
                        return unwinders;
                      },
                      &log),
                  &builder);
  sampler->Initialize();
  // Initialize stores the unwinders last first, so "last" is initialized before "first".
  EXPECT_EQ(log, (std::vector<std::string>{"last:init", "first:init"}));
  log.clear();
  StackBuffer buffer(4096);
  bool done = false;
  sampler->RecordStackFrames(&buffer, 4321, BindOnce([](bool* done) { *done = true; }, &done));
  // No pool is installed, so the walk and the delivery happened before RecordStackFrames returned.
  EXPECT_TRUE(done);
  // Captures are made in stored order, on-copy runs during the suspension and updates run after
  // it. In the walk only "last" is asked, because it accepts and completes.
  EXPECT_EQ(log, (std::vector<std::string>{"last:capture", "first:capture", "last:on-copy",
                                           "first:on-copy", "last:update", "first:update",
                                           "last:asked", "last:unwind"}));
  ASSERT_EQ(builder.samples.size(), 1u);
  ASSERT_EQ(builder.samples[0].size(), 2u);
  EXPECT_EQ(builder.samples[0][0].instruction_pointer, 0x7000u);
  EXPECT_EQ(builder.samples[0][1].instruction_pointer, 0x9000u);
}

TEST(StackSamplerTest, AThreadThatCannotBeSuspendedGivesAnEmptySample) {
  std::vector<uintptr_t> stack(32, 0);
  RecordingProfileBuilder builder;
  // The suspension reports failure, and an empty factory leaves the sampler with no unwinders.
  auto sampler = FakeSampler(&stack, false, {}, &builder);
  sampler->Initialize();
  StackBuffer buffer(4096);
  bool done = false;
  const TimeTicks before = TimeTicks::Now();
  sampler->RecordStackFrames(&buffer, 4321, BindOnce([](bool* done) { *done = true; }, &done));
  EXPECT_TRUE(done);
  ASSERT_EQ(builder.samples.size(), 1u);
  EXPECT_TRUE(builder.samples[0].empty());
  // Whether the copier supplied a time or the sampler fell back to Now, the sample's time is no
  // earlier than the call.
  EXPECT_GE(builder.timestamps[0], before);

  // Nor does a thread id that names no thread make a sampler.
  EXPECT_EQ(StackSampler::Create(0, {}, &builder), nullptr);
}

TEST(StackSamplerTest, SamplesARealThreadWithItsMetadataAndModules) {
  SamplingTestModule module;
  ASSERT_NE(module.spin(), nullptr);
  const std::optional<FileDebugId> parsed = ParseFileDebugId(ModuleDirectory() + kTestModule);
  ASSERT_TRUE(parsed);
  SpinningThread thread(module.spin());

  const uint64_t phase = HashMetricName("SamplerTest.Phase");
  const uint64_t other = HashMetricName("SamplerTest.OtherThread");
  // Set takes name, key, thread and value. This record has neither key nor thread, so it applies
  // to every sampled thread.
  ASSERT_TRUE(MetadataRecorder::Get()->Set(phase, std::nullopt, std::nullopt, 3));
  // This one is bound to another thread's ID, so samples of the spinning thread must not carry it.
  ASSERT_TRUE(MetadataRecorder::Get()->Set(other, 5, thread.thread_id() + 1, 9));

  RecordingProfileBuilder builder;
  auto sampler = StackSampler::Create(thread.thread_id(), BindOnce([] {
                                        std::vector<std::unique_ptr<Unwinder>> unwinders;
                                        unwinders.push_back(std::make_unique<TableUnwinder>());
                                        return unwinders;
                                      }),
                                      &builder);
  ASSERT_NE(sampler, nullptr);
  sampler->Initialize();
  EXPECT_FALSE(sampler->thread_pool_ready());  // No pool in this process.
  StackBuffer buffer(StackBuffer::kDefaultSize);
  for (int i = 0; i < 3; ++i)
    sampler->RecordStackFrames(&buffer, thread.thread_id(), DoNothing());
  // The records go to the shared recorder, so they are removed before the next test can see them.
  MetadataRecorder::Get()->Remove(phase, std::nullopt, std::nullopt);
  MetadataRecorder::Get()->Remove(other, 5, thread.thread_id() + 1);
  EXPECT_TRUE(thread.IsRunning());

  const ModuleCache::Module* exe = nullptr;
  ASSERT_EQ(builder.samples.size(), 3u);
  for (size_t i = 0; i < builder.samples.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<Frame>& frames = builder.samples[i];
    ASSERT_GE(frames.size(), 2u);
    ASSERT_NE(frames[0].module, nullptr);
    EXPECT_EQ(frames[0].module->GetBaseAddress(), reinterpret_cast<uintptr_t>(module.handle()));
    EXPECT_EQ(frames[0].module->GetId(), parsed->id);
    ASSERT_NE(frames[1].module, nullptr);
    // The caller is this executable's thread code; every sample maps it to one record.
    if (!exe)
      exe = frames[1].module;
    EXPECT_EQ(frames[1].module, exe);
    EXPECT_LE(frames[1].module->GetBaseAddress(), reinterpret_cast<uintptr_t>(&ModuleDirectory));
    // Only the record of no thread applies to the sampled one.
    EXPECT_EQ(builder.sample_metadata[i],
              (std::vector<MetadataRecord>{{phase, std::nullopt, 3, std::nullopt}}));
  }
}

// A pool whose one sequence the test runs by hand.
class ManualPool : public ThreadPoolInstance {
 public:
  bool PostDelayedTask(const Location&, const TaskTraits&, OnceClosure, TimeDelta) override {
    // Refuses every direct post. The sampler reaches the pool only through the sequence below.
    return false;
  }
  ScopedRefPtr<SequencedTaskRunner> CreateTaskRunner(const TaskTraits&) override {
    return sequence;
  }
  // The same hand-run sequence is returned for every request, so the test can count and run the
  // sampler's tasks.
  ScopedRefPtr<TestSingleThreadTaskRunner> sequence = MakeRefCounted<TestSingleThreadTaskRunner>();
};

class ScopedThreadPool {
 public:
  // Installs the pool globally for the test. The destructor clears it again, so later tests see no
  // pool.
  explicit ScopedThreadPool(ThreadPoolInstance* pool) { ThreadPoolInstance::Set(pool); }
  ~ScopedThreadPool() { ThreadPoolInstance::Set(nullptr); }
};

TEST(StackSamplerTest, WalksMoveToThePoolOnceItsSequenceAnswered) {
  SamplingTestModule module;
  ASSERT_NE(module.spin(), nullptr);
  SpinningThread thread(module.spin());
  ManualPool pool;
  ScopedThreadPool installed(&pool);
  auto sampling = MakeRefCounted<TestSingleThreadTaskRunner>();
  // Makes sampling the current default runner, which is where the pool's replies are posted.
  SingleThreadTaskRunner::CurrentDefaultHandle handle(sampling);

  RecordingProfileBuilder builder;
  auto sampler = StackSampler::Create(thread.thread_id(), BindOnce([] {
                                        std::vector<std::unique_ptr<Unwinder>> unwinders;
                                        unwinders.push_back(std::make_unique<TableUnwinder>());
                                        return unwinders;
                                      }),
                                      &builder);
  ASSERT_NE(sampler, nullptr);
  sampler->Initialize();
  // The one pending task is the empty task from Initialize. Its reply has not run yet.
  EXPECT_EQ(pool.sequence->pending(), 1u);
  // Before the pool answered, a stop completes at once and samples are walked here.
  bool stopped = false;
  sampler->Stop(BindOnce([](bool* stopped) { *stopped = true; }, &stopped));
  EXPECT_TRUE(stopped);
  StackBuffer buffer(StackBuffer::kDefaultSize);
  sampler->RecordStackFrames(&buffer, thread.thread_id(), DoNothing());
  ASSERT_EQ(builder.samples.size(), 1u);

  pool.sequence->RunUntilIdle();
  // Running the pool posts the reply to sampling. Running sampling runs the reply, which sets
  // thread_pool_ready.
  sampling->RunUntilIdle();
  ASSERT_TRUE(sampler->thread_pool_ready());

  bool done = false;
  sampler->RecordStackFrames(&buffer, thread.thread_id(),
                             BindOnce([](bool* done) { *done = true; }, &done));
  // The copy is cloned, so the buffer is free again; the walk waits for the pool.
  sampler->RecordStackFrames(&buffer, thread.thread_id(), DoNothing());
  EXPECT_FALSE(done);
  EXPECT_EQ(builder.samples.size(), 1u);
  stopped = false;
  sampler->Stop(BindOnce([](bool* stopped) { *stopped = true; }, &stopped));
  // Three tasks: two walks, then Stop's empty task behind them.
  EXPECT_EQ(pool.sequence->RunUntilIdle(), 3u);
  EXPECT_FALSE(stopped);  // The reply comes back to the sampling thread.
  sampling->RunUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(stopped);
  ASSERT_EQ(builder.samples.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    ASSERT_GE(builder.samples[i].size(), 2u) << i;
    ASSERT_NE(builder.samples[i][0].module, nullptr);
    EXPECT_EQ(builder.samples[i][0].module->GetBaseAddress(),
              reinterpret_cast<uintptr_t>(module.handle()));
    // Both pooled samples map the caller to the record the in-place sample found.
    EXPECT_EQ(builder.samples[i][1].module, builder.samples[0][1].module);
  }

  // A pool that refuses the stop's post completes it at once.
  pool.sequence->set_refuse_posts(true);
  stopped = false;
  sampler->Stop(BindOnce([](bool* stopped) { *stopped = true; }, &stopped));
  EXPECT_TRUE(stopped);
  // And a refused walk happens on the sampling thread.
  sampler->RecordStackFrames(&buffer, thread.thread_id(), DoNothing());
  // The refused walk was done and delivered in place before RecordStackFrames returned, which
  // makes four samples.
  EXPECT_EQ(builder.samples.size(), 4u);
}

TEST(MetadataRecorderTest, RecordsBySlotAndThread) {
  MetadataRecorder recorder;
  EXPECT_TRUE(recorder.Set(1, std::nullopt, std::nullopt, 10));
  // Same name, key and thread: the record keeps its slot and takes the new value, as the provider
  // shows with 11.
  EXPECT_TRUE(recorder.Set(1, std::nullopt, std::nullopt, 11));  // Same record: new value.
  EXPECT_TRUE(recorder.Set(2, 7, 100, 20));
  EXPECT_TRUE(recorder.Set(2, 7, 200, 30));
  MetadataRecorder::ItemArray items;
  {
    MetadataRecorder::MetadataProvider provider(&recorder, 100);
    ASSERT_EQ(provider.GetItems(&items), 2u);
    EXPECT_EQ(items[0], (MetadataRecord{1, std::nullopt, 11, std::nullopt}));
    // The provider for thread 100 sees the record with no thread and the record for thread 100,
    // but not the one for 200.
    EXPECT_EQ(items[1], (MetadataRecord{2, 7, 20, 100}));
  }
  recorder.Remove(1, std::nullopt, std::nullopt);
  // Name 1 has been removed, so the two name-2 records plus these 48 fill 50 slots.
  for (int i = 0; i < 48; ++i)
    EXPECT_TRUE(recorder.Set(1000 + i, std::nullopt, std::nullopt, i));
  EXPECT_FALSE(recorder.Set(5000, std::nullopt, std::nullopt, 1));  // 50 slots in use.
  recorder.Remove(1000, std::nullopt, std::nullopt);
  // Removing one record frees its slot, so the same Set now succeeds.
  EXPECT_TRUE(recorder.Set(5000, std::nullopt, std::nullopt, 1));
}

}  // namespace
}  // namespace base
