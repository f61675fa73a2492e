/*
 * Tests AsyncMemoryPressureListenerRegistration together with MemoryPressureListenerRegistry. A
 * registration posts a task to the main thread that enters it in the registry. Each
 * NotifyMemoryPressure posts a call to the listener's sequence, and destruction posts the removal
 * back to the main thread. The fixture installs two hand-run TestSingleThreadTaskRunners as the
 * main-thread default and the current default, so each test decides when posted tasks run and
 * counts them through pending() and RunUntilIdle(). Later tests record traces to check the
 * "AsyncNotify" slices, and the last checks that the LevelDB block caches shrink under pressure.
 */
#include "base/memory/memory_pressure_listener.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "leveldb/cache.h"

#include "base/task/test/test_single_thread_task_runner.h"
#include "base/trace_event/leveldb_memory_dump.h"
#include "testing/base_trace_recorder.h"
#include "tracing/client/trace_site_fields.h"

namespace base {
namespace {

// Keeps every level it receives, in order, so tests can compare the whole series of deliveries
// rather than only the last one.
class RecordingListener : public MemoryPressureListener {
 public:
  void OnMemoryPressure(MemoryPressureLevel level) override { levels.push_back(level); }
  std::vector<MemoryPressureLevel> levels;
};

// A main thread and a listener sequence, both run by hand on the test's thread.
class MemoryPressureListenerTest : public testing::Test {
 protected:
  // Neither runner runs anything until a test calls RunUntilIdle, which returns how many tasks
  // ran; pending() counts what is queued.
  ScopedRefPtr<TestSingleThreadTaskRunner> main_ = MakeRefCounted<TestSingleThreadTaskRunner>();
  ScopedRefPtr<TestSingleThreadTaskRunner> sequence_ = MakeRefCounted<TestSingleThreadTaskRunner>();
  // The handles are declared after the runners, so they are destroyed first and never outlive the
  // runners they install.
  MainThreadDefaultHandle main_handle_{main_};
  SingleThreadTaskRunner::CurrentDefaultHandle sequence_handle_{sequence_};
};

TEST_F(MemoryPressureListenerTest, NotificationsReachTheListenerOnItsSequence) {
  MemoryPressureListenerRegistry registry;
  RecordingListener listener;
  AsyncMemoryPressureListenerRegistration registration(FROM_HERE, 7, &listener, false);
  // The entry joins the registry only when the main thread runs the registration task.
  EXPECT_EQ(main_->pending(), 1u);
  // The registry does not know the listener yet, so this posts nothing; the moderate level is
  // still what the registration later hands on.
  registry.NotifyMemoryPressure(MemoryPressureLevel::kModerate);
  EXPECT_EQ(sequence_->pending(), 0u);
  // Runs the single registration task; the level current at that moment is delivered along with
  // the next notification.
  EXPECT_EQ(main_->RunUntilIdle(), 1u);

  registry.NotifyMemoryPressure(MemoryPressureLevel::kCritical);
  EXPECT_TRUE(listener.levels.empty());  // Not yet: the calls are posted to its sequence.
  EXPECT_EQ(sequence_->RunUntilIdle(), 2u);
  // The moderate level current at registration came first.
  EXPECT_EQ(listener.levels,
            (std::vector{MemoryPressureLevel::kModerate, MemoryPressureLevel::kCritical}));
  // memory_pressure_level() follows the last delivered level, not the first.
  EXPECT_EQ(listener.memory_pressure_level(), MemoryPressureLevel::kCritical);
}

TEST_F(MemoryPressureListenerTest, ARegistrationAtNoPressureIsNotNotifiedAtOnce) {
  MemoryPressureListenerRegistry registry;
  RecordingListener listener;
  AsyncMemoryPressureListenerRegistration registration(FROM_HERE, 1, &listener, false);
  main_->RunUntilIdle();
  // At level kNone the registration queues nothing for the sequence.
  EXPECT_EQ(sequence_->pending(), 0u);
  // An explicit kNone notification is still delivered, unlike the implicit one at registration.
  registry.NotifyMemoryPressure(MemoryPressureLevel::kNone);
  sequence_->RunUntilIdle();
  EXPECT_EQ(listener.levels, (std::vector{MemoryPressureLevel::kNone}));
}

TEST_F(MemoryPressureListenerTest, DestructionLeavesTheRegistryOnTheMainThread) {
  MemoryPressureListenerRegistry registry;
  RecordingListener listener;
  {
    AsyncMemoryPressureListenerRegistration registration(FROM_HERE, 1, &listener, false);
    main_->RunUntilIdle();
    // Posts a moderate call to the sequence; the registration is destroyed before that call runs.
    registry.NotifyMemoryPressure(MemoryPressureLevel::kModerate);
  }
  // The notification posted before the destruction is dropped, and the main thread deletes
  // the entry.
  EXPECT_EQ(sequence_->RunUntilIdle(), 1u);
  EXPECT_TRUE(listener.levels.empty());
  // The removal task; after it the registry posts nothing more to the sequence, as the check on
  // pending() shows.
  EXPECT_EQ(main_->RunUntilIdle(), 1u);
  registry.NotifyMemoryPressure(MemoryPressureLevel::kCritical);
  EXPECT_EQ(sequence_->pending(), 0u);
}

TEST_F(MemoryPressureListenerTest, DestroyedBeforeItsRegistrationRanItIsNeverNotified) {
  MemoryPressureListenerRegistry registry;
  // The registry is already at critical before any registration exists.
  registry.NotifyMemoryPressure(MemoryPressureLevel::kCritical);
  RecordingListener listener;
  { AsyncMemoryPressureListenerRegistration registration(FROM_HERE, 1, &listener, false); }
  // Registration, then deletion, in posting order.
  EXPECT_EQ(main_->RunUntilIdle(), 2u);
  // Whatever the registration task queued runs here, and the listener still receives nothing
  // because the deletion ran in the same pass.
  sequence_->RunUntilIdle();
  // After the deletion the moderate notification reaches no one.
  registry.NotifyMemoryPressure(MemoryPressureLevel::kModerate);
  sequence_->RunUntilIdle();
  EXPECT_TRUE(listener.levels.empty());
}

TEST_F(MemoryPressureListenerTest, WithoutARegistryNothingIsDelivered) {
  RecordingListener listener;
  AsyncMemoryPressureListenerRegistration registration(FROM_HERE, 1, &listener, false);
  // The registration task still runs, but with no registry nothing is posted to the sequence.
  EXPECT_EQ(main_->RunUntilIdle(), 1u);
  EXPECT_EQ(sequence_->pending(), 0u);
  // With nothing delivered, the level the listener reports stays kNone.
  EXPECT_EQ(listener.memory_pressure_level(), MemoryPressureLevel::kNone);
}

// A plain TEST rather than the fixture, because this case must run without a main-thread runner
// installed.
TEST(MemoryPressureListenerInertTest, WithoutAMainThreadRunnerTheRegistrationIsInert) {
  auto sequence = MakeRefCounted<TestSingleThreadTaskRunner>();
  SingleThreadTaskRunner::CurrentDefaultHandle handle(sequence);
  MemoryPressureListenerRegistry registry;
  RecordingListener listener;
  {
    AsyncMemoryPressureListenerRegistration registration(FROM_HERE, 1, &listener, false);
    // Without a main-thread runner the registration never enters the registry, so this
    // notification posts nothing and the destruction posts nothing either.
    registry.NotifyMemoryPressure(MemoryPressureLevel::kCritical);
  }
  EXPECT_EQ(sequence->pending(), 0u);
  EXPECT_TRUE(listener.levels.empty());

  // Nor does a thread without a default sequence register, even with a main thread.
  auto main = MakeRefCounted<TestSingleThreadTaskRunner>();
  MainThreadDefaultHandle main_handle(main);
  // Shadows the current default with null for this scope; MayAlreadyExist permits installing it
  // over the handle above.
  SingleThreadTaskRunner::CurrentDefaultHandle hidden(
      nullptr, SingleThreadTaskRunner::CurrentDefaultHandle::MayAlreadyExist());
  { AsyncMemoryPressureListenerRegistration registration(FROM_HERE, 1, &listener, false); }
  // Lacking a default sequence, the registration sends no task to the main runner.
  EXPECT_EQ(main->pending(), 0u);
}

// The notification is an "AsyncNotify" slice around the listener's handling; its begin
// carries the level and the registration's location (field 1001).
TEST_F(MemoryPressureListenerTest, NotificationIsTracedWithTheLevelAndRegistrationLocation) {
  MemoryPressureListenerRegistry registry;
  RecordingListener listener;
  // The trace stores this file name without its leading "../../", as the check on file_name below
  // shows.
  const Location created("MakeCache", "../../base/memory/cache.cc", 41);
  AsyncMemoryPressureListenerRegistration registration(created, 7, &listener, false);
  main_->RunUntilIdle();
  // Started after registration, so only the two notifications' events are recorded.
  testing_support::BaseTraceRecorder recorder;
  registry.NotifyMemoryPressure(MemoryPressureLevel::kCritical);
  registry.NotifyMemoryPressure(MemoryPressureLevel::kModerate);
  sequence_->RunUntilIdle();
  // Each notification writes a begin named "AsyncNotify" and an unnamed end around the listener's
  // call on the sequence.
  ASSERT_EQ(recorder.Names(), (std::vector<std::string>{"AsyncNotify", "", "AsyncNotify", ""}));
  const auto& events = recorder.Events();
  EXPECT_EQ(1, events[0].type);
  EXPECT_EQ(2, events[1].type);
  const lumetra::test::TraceReader& reader = recorder.readers().front();
  const std::string first =
      lumetra::test::BytesOf(events[0].event_bytes, lumetra::kMemoryPressureNotificationFieldId);
  EXPECT_EQ(2u, lumetra::test::IntOf(first, 1));
  // The id is resolved through the interning data read by the recorder's first reader.
  const lumetra::test::DecodedLocation location = reader.Location(lumetra::test::IntOf(first, 2));
  EXPECT_EQ("MakeCache", location.function_name);
  EXPECT_EQ("base/memory/cache.cc", location.file_name);
  EXPECT_EQ(41, location.line);
  const std::string second =
      lumetra::test::BytesOf(events[2].event_bytes, lumetra::kMemoryPressureNotificationFieldId);
  EXPECT_EQ(1u, lumetra::test::IntOf(second, 1));
  // The location is interned once.
  EXPECT_EQ(lumetra::test::IntOf(first, 2), lumetra::test::IntOf(second, 2));
  // A typed field, not a debug annotation.
  EXPECT_TRUE(events[0].annotations.empty());
  EXPECT_EQ(listener.levels,
            (std::vector{MemoryPressureLevel::kCritical, MemoryPressureLevel::kModerate}));
}

// A listener that ends its own registration from its handler still closes the slice.
TEST_F(MemoryPressureListenerTest, ASliceEndsAfterTheListenerDroppedItsRegistration) {
  MemoryPressureListenerRegistry registry;
  struct SelfDroppingListener : MemoryPressureListener {
    // Destroys its own registration from inside the notification it is handling.
    void OnMemoryPressure(MemoryPressureLevel) override { registration.reset(); }
    std::unique_ptr<AsyncMemoryPressureListenerRegistration> registration;
  } listener;
  listener.registration =
      std::make_unique<AsyncMemoryPressureListenerRegistration>(FROM_HERE, 1, &listener, false);
  main_->RunUntilIdle();
  testing_support::BaseTraceRecorder recorder;
  registry.NotifyMemoryPressure(MemoryPressureLevel::kModerate);
  sequence_->RunUntilIdle();
  // Runs the removal task that the destruction inside the handler posted.
  main_->RunUntilIdle();
  // The end is still written although the registration was gone before the handler returned.
  EXPECT_EQ(recorder.Names(), (std::vector<std::string>{"AsyncNotify", ""}));
}

TEST_F(MemoryPressureListenerTest, WithTheCategoryOffNothingIsWritten) {
  MemoryPressureListenerRegistry registry;
  RecordingListener listener;
  AsyncMemoryPressureListenerRegistration registration(FROM_HERE, 7, &listener, false);
  main_->RunUntilIdle();
  // Enabled only for the "log" category, so the notification events' category is off.
  testing_support::TrackEventRecorder recorder({"log"});
  registry.NotifyMemoryPressure(MemoryPressureLevel::kCritical);
  sequence_->RunUntilIdle();
  EXPECT_EQ(listener.levels, (std::vector{MemoryPressureLevel::kCritical}));
  EXPECT_TRUE(recorder.Events().empty());
  // Not even a trace writer was made for that instance, beyond there being no events.
  EXPECT_EQ(0, recorder.muxer().log(0).writers_created);
}

TEST_F(MemoryPressureListenerTest, PressurePrunesTheLevelDBBlockCaches) {
  MemoryPressureListenerRegistry registry;
  // Constructing Globals registers its own pressure listener, and running main below enters it in
  // the registry.
  leveldb_env::Globals globals(/*low_end_device=*/false, 1 << 20);
  main_->RunUntilIdle();
  leveldb::Cache* caches[] = {globals.browser_block_cache(), globals.web_block_cache()};
  for (leveldb::Cache* cache : caches) {
    // Release drops the handle, so the 4096-charge entry stays cached but unpinned and pruning may
    // evict it.
    cache->Release(cache->Insert("key", nullptr, 4096, [](const leveldb::Slice&, void*) {}));
    ASSERT_EQ(cache->TotalCharge(), 4096u);
  }
  registry.NotifyMemoryPressure(MemoryPressureLevel::kModerate);
  // One sequence task empties both caches, so a single listener serves both.
  EXPECT_EQ(sequence_->RunUntilIdle(), 1u);
  for (leveldb::Cache* cache : caches)
    EXPECT_EQ(cache->TotalCharge(), 0u);
}

}  // namespace
}  // namespace base
