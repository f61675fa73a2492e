/*
 * Tests the thread controller through a sequence manager attached to a scripted pump and a fake
 * clock. Most tests call DoWork and DoIdleWork directly and check which tasks ran, how often the
 * pump was woken and the reported next wake-up. Others drive a RunLoop, whose Run goes through the
 * controller into the pump's Run. The tracing tests record events and decode their bytes to check
 * slice nesting, flow ids, field order and that nothing is written with categories off.
 */
#include "base/task/sequence_manager/thread_controller_impl.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/message_loop/run_loop.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/test/sequence_manager_harness.h"
#include "testing/base_trace_recorder.h"
#include "testing/native_protoc.h"
#include "tracing/client/track.h"

namespace base::sequence_manager::internal {
namespace {

// A pump the test drives: Run calls DoWork / DoIdleWork like a real pump, but instead of
// sleeping it jumps the fake clock to the reported wake-up, and it stops when there is
// nothing left to wait for.
class ScriptedPump : public MessagePump {
 public:
  explicit ScriptedPump(FakeTickClock* clock) : clock_(clock) {}

  void Run(MessagePumpDelegate* delegate) override {
    // Saved and restored so a nested Run's quit leaves the outer loop running.
    const bool saved = keep_running_;
    keep_running_ = true;
    // The step limit ends a run that would otherwise loop for ever.
    for (int steps = 0; steps < 10000; ++steps) {
      NextWorkReport next = delegate->DoWork();
      if (!keep_running_)
        break;
      // Immediate means more tasks are ready, so idle work and waiting are skipped.
      if (next.is_immediate())
        continue;
      delegate->DoIdleWork();
      if (!keep_running_)
        break;
      // A ScheduleWork since the last check stands for a wake-up: it is consumed once and DoWork
      // runs again instead of waiting.
      if (schedule_work_calls_ > consumed_schedule_work_) {
        consumed_schedule_work_ = schedule_work_calls_.load();
        continue;
      }
      // Max with no pending wake-up is where a real pump would sleep until woken; with nothing to
      // wake it, the scripted run ends.
      if (next.delayed_run_time.is_max())
        break;  // would sleep for ever
      delegate->BeforeWait();
      // The clock only moves forward, to the wake-up, so delayed tasks become due at once.
      if (clock_->NowTicks() < next.delayed_run_time)
        clock_->SetNow(next.delayed_run_time);
    }
    keep_running_ = saved;
  }
  void Quit() override { keep_running_ = false; }
  // Atomic because posts from other threads reach ScheduleWork through the controller.
  void ScheduleWork() override { ++schedule_work_calls_; }
  // Delayed requests are only recorded; Run relies on DoWork's reports instead.
  void ScheduleDelayedWork(const NextWorkReport& next) override { delayed.push_back(next); }

  std::atomic<int> schedule_work_calls_{0};
  int consumed_schedule_work_ = 0;
  std::vector<NextWorkReport> delayed;

 private:
  FakeTickClock* const clock_;
  bool keep_running_ = true;
};

// Runs a fresh loop until the manager reports idle.
void RunUntilIdle() {
  RunLoop loop;
  loop.QuitWhenIdle();
  loop.Run();
}

class ThreadControllerTest : public testing::Test {
 protected:
  // The manager is created detached, then attached to the pump, which binds the controller to the
  // test thread; the queue's runner becomes the thread's current default.
  ThreadControllerTest() {
    SequenceManagerSettings settings;
    settings.clock = &clock_;
    auto pump = std::make_unique<ScriptedPump>(&clock_);
    pump_ = pump.get();
    manager_ = SequenceManagerImpl::CreateDetached(settings);
    manager_->AttachToMessagePump(std::move(pump));
    queue_ = manager_->NewTaskQueue(TaskQueueOptions());
    manager_->SetDefaultRunnerFromQueue(queue_.get());
    runner_ = queue_->GetDefaultTaskRunner();
    // The tests rely on the attached manager's controller being a ThreadControllerImpl.
    controller_ = static_cast<ThreadControllerImpl*>(manager_->controller());
  }

  FakeTickClock clock_;
  ScriptedPump* pump_;
  std::unique_ptr<SequenceManagerImpl> manager_;
  TaskQueueHandle queue_;
  ScopedRefPtr<SingleThreadTaskRunner> runner_;
  ThreadControllerImpl* controller_;
  std::vector<int> log_;
};

TEST_F(ThreadControllerTest, BindingInstallsTheDefaultRunnerAndTheCurrentManager) {
  EXPECT_EQ(SingleThreadTaskRunner::GetCurrentDefault(), runner_);
  EXPECT_EQ(SequenceManagerImpl::CurrentForThread(), manager_.get());
  EXPECT_TRUE(runner_->BelongsToCurrentThread());
  EXPECT_TRUE(runner_->RunsTasksInCurrentSequence());
}

TEST_F(ThreadControllerTest, BatchRunsAtMostWorkBatchSizeTasks) {
  // With 3 per batch and 5 tasks, the first DoWork runs 0, 1, 2 and reports immediate; the second
  // runs the last two and, with nothing left, reports Max.
  manager_->SetTasksPerWorkBatch(3);
  for (int i = 0; i < 5; ++i)
    runner_->PostTask(FROM_HERE, Record(&log_, i));
  NextWorkReport next = controller_->DoWork();
  EXPECT_EQ(log_, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(next.is_immediate());
  next = controller_->DoWork();
  EXPECT_EQ(log_.size(), 5u);
  EXPECT_TRUE(next.delayed_run_time.is_max());
}

TEST_F(ThreadControllerTest, RunTaskSliceJoinsThePostsFlowAndCarriesTheTaskFields) {
  testing_support::TrackEventRecorder recorder({"toplevel", "toplevel.flow", "scheduler"});
  const Location from = FROM_HERE;
  runner_->PostTask(from, Record(&log_, 1));
  controller_->DoWork();
  ASSERT_EQ(log_, std::vector<int>{1});

  const lumetra::test::DecodedEvent* post = nullptr;
  const lumetra::test::DecodedEvent* run = nullptr;
  size_t run_index = 0;
  const auto& events = recorder.Events();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].name == "SequenceManager PostTask")
      post = &events[i];
    if (events[i].name == "ThreadControllerImpl::RunTask") {
      run = &events[i];
      run_index = i;
    }
  }
  ASSERT_TRUE(post && run);
  // Both sides of the task compute one flow id.
  ASSERT_EQ(1u, post->flow_steps.size());
  EXPECT_EQ(post->flow_steps, run->flow_steps);
  // Field 5 names the posted-from location; field 1040 is the sequence manager's block.
  const lumetra::test::DecodedLocation location = recorder.readers().front().Location(
      lumetra::test::IntOf(lumetra::test::BytesOf(run->event_bytes, 5), 1));
  EXPECT_EQ(from.file_name(), location.file_name);
  EXPECT_EQ(from.line_number(), location.line);
  EXPECT_TRUE(lumetra::test::Has(run->event_bytes, 1040));
  // The slice ends after the task ran.
  ASSERT_LT(run_index + 1, events.size());
  EXPECT_EQ(lumetra::kSliceEnd, events[run_index + 1].type);
}

TEST_F(ThreadControllerTest, RunTaskSliceWithoutTheFlowCategoryHasNoFlow) {
  // Without the flow and scheduler categories, the run slice still has the location field but no
  // flow and no block 1040.
  testing_support::TrackEventRecorder recorder({"toplevel"});
  runner_->PostTask(FROM_HERE, Record(&log_, 1));
  controller_->DoWork();
  bool found = false;
  for (const lumetra::test::DecodedEvent& event : recorder.Events()) {
    if (event.name != "ThreadControllerImpl::RunTask")
      continue;
    found = true;
    EXPECT_TRUE(event.flow_steps.empty());
    EXPECT_TRUE(lumetra::test::Has(event.event_bytes, 5));
    EXPECT_FALSE(lumetra::test::Has(event.event_bytes, 1040));
  }
  EXPECT_TRUE(found);
}

TEST_F(ThreadControllerTest, OnlyTheFirstPostAfterIdleWakesThePump) {
  // DoWork with nothing queued leaves the filter idle, so the next post wakes the pump.
  controller_->DoWork();  // idle now
  const int before = pump_->schedule_work_calls_;
  runner_->PostTask(FROM_HERE, Record(&log_, 1));
  runner_->PostTask(FROM_HERE, Record(&log_, 2));
  // A post from another thread is deduplicated too.
  std::thread other([&] { runner_->PostTask(FROM_HERE, Record(&log_, 3)); });
  other.join();
  EXPECT_EQ(pump_->schedule_work_calls_ - before, 1);
}

TEST_F(ThreadControllerTest, PostFromAnotherThreadDuringWorkMakesDoWorkReportImmediate) {
  const int before = pump_->schedule_work_calls_;
  // The task posts from another thread while DoWork is running its batch.
  runner_->PostTask(FROM_HERE,
                    BindOnce(
                        [](ScopedRefPtr<SingleThreadTaskRunner> runner, std::vector<int>* log) {
                          std::thread other([&] { runner->PostTask(FROM_HERE, Record(log, 2)); });
                          other.join();
                        },
                        runner_, &log_));
  const int after_post = pump_->schedule_work_calls_;
  NextWorkReport next = controller_->DoWork();
  // The cross-thread post during work did not wake the pump; DoWork reports immediate instead, and
  // the next DoWork runs it.
  EXPECT_EQ(pump_->schedule_work_calls_, after_post);  // not woken while in work
  EXPECT_GE(after_post - before, 0);
  EXPECT_TRUE(next.is_immediate());
  controller_->DoWork();
  EXPECT_EQ(log_, (std::vector<int>{2}));
}

TEST_F(ThreadControllerTest, DelayedWakeUpIsCappedAtOneDay) {
  // Three days ahead is capped: the report is now plus one day, and recent_now is the unchanged
  // fake clock.
  runner_->PostDelayedTask(FROM_HERE, Record(&log_, 1), Ms(3LL * 24 * 3600 * 1000));
  NextWorkReport next = controller_->DoWork();
  EXPECT_EQ(next.delayed_run_time, clock_.NowTicks() + Ms(24LL * 3600 * 1000));
  EXPECT_EQ(next.recent_now, clock_.NowTicks());
}

TEST_F(ThreadControllerTest, PreciseWakeUpActivatesTheHighResolutionTimerUntilNextWork) {
  // A precise wake-up reports zero leeway; DoIdleWork turns the timer on, and the next DoWork
  // turns it off.
  runner_->PostDelayedTaskAt(FROM_HERE, Record(&log_, 1), clock_.NowTicks() + Ms(20),
                             DelayPolicy::kPrecise);
  NextWorkReport next = controller_->DoWork();
  EXPECT_EQ(next.leeway, TimeDelta());
  controller_->DoIdleWork();
  EXPECT_TRUE(controller_->high_res_timer_active_for_testing());
  controller_->DoWork();
  EXPECT_FALSE(controller_->high_res_timer_active_for_testing());
}

TEST_F(ThreadControllerTest, RunLoopRunsTasksAndDelayedTasksUntilIdle) {
  // The pump jumps the clock to 10, 50 and then 100 ms, where the quit task stops the loop; tasks
  // run in due order, not post order.
  RunLoop run_loop;
  runner_->PostTask(FROM_HERE, Record(&log_, 1));
  runner_->PostDelayedTask(FROM_HERE, Record(&log_, 3), Ms(50));
  runner_->PostDelayedTask(FROM_HERE, Record(&log_, 2), Ms(10));
  runner_->PostDelayedTask(FROM_HERE, BindOnce(&RunLoop::Quit, &run_loop), Ms(100));
  run_loop.Run();
  EXPECT_EQ(log_, (std::vector<int>{1, 2, 3}));
}

TEST_F(ThreadControllerTest, QuitInsideATaskEndsTheBatch) {
  manager_->SetTasksPerWorkBatch(10);
  RunLoop run_loop;
  runner_->PostTask(FROM_HERE, Record(&log_, 1));
  // Batch size 10 would run all three tasks in one DoWork; the quit stops the batch after the
  // second, so task 2 waits for the next loop.
  runner_->PostTask(FROM_HERE, BindOnce(&RunLoop::Quit, &run_loop));
  runner_->PostTask(FROM_HERE, Record(&log_, 2));
  run_loop.Run();
  EXPECT_EQ(log_, (std::vector<int>{1}));
  RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{1, 2}));
}

TEST_F(ThreadControllerTest, NestedLoopDefersNonNestableTasks) {
  // The nested loop runs the nestable task 2 and the quit; the non-nestable task 3 is deferred
  // until the outer task has logged 1.
  runner_->PostTask(FROM_HERE,
                    BindOnce(
                        [](ScopedRefPtr<SingleThreadTaskRunner> runner, std::vector<int>* log) {
                          runner->PostNonNestableTask(FROM_HERE, Record(log, 3));
                          runner->PostTask(FROM_HERE, Record(log, 2));
                          RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
                          runner->PostTask(FROM_HERE, BindOnce(&RunLoop::Quit, &nested));
                          nested.Run();
                          log->push_back(1);
                        },
                        runner_, &log_));
  RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<int>{2, 1, 3}));
}

// The timeline's "RunTask" slice wraps the run-task slice; the queue's trace hook writes its
// own typed fields after the task's fields and before the scheduler's block.
TEST_F(ThreadControllerTest, TimelineSliceWrapsTheRunTaskSliceAndTheHookWritesItsFields) {
  testing_support::TrackEventRecorder recorder(
      {"disabled-by-default-devtools.timeline", "toplevel", "scheduler"});
  // The hook writes nested field 38 holding the sequence number plus 1000, so the value read back
  // is at least 1000.
  queue_->SetTaskExecutionTraceLogger(
      BindRepeating([](lumetra::EventContext& context, const PendingTask& task) {
        // The hook sees the task about to run.
        context.event()->BeginNestedMessage(38)->AppendVarInt(2, task.sequence_num + 1000);
      }));
  runner_->PostTask(FROM_HERE, Record(&log_, 1));
  controller_->DoWork();
  ASSERT_EQ(log_, std::vector<int>{1});

  const auto& events = recorder.Events();
  // Four events: the timeline begin, the run-task begin, then their two ends, inner first.
  ASSERT_EQ(4u, events.size());
  EXPECT_EQ("RunTask", events[0].name);
  EXPECT_EQ(std::vector<std::string>{"disabled-by-default-devtools.timeline"},
            events[0].categories);
  EXPECT_EQ(lumetra::kSliceBegin, events[0].type);
  EXPECT_EQ("ThreadControllerImpl::RunTask", events[1].name);
  EXPECT_EQ(lumetra::kSliceEnd, events[2].type);
  EXPECT_EQ(lumetra::kSliceEnd, events[3].type);

  // Keeps the three fields of interest in the order they appear in the run slice's bytes.
  std::vector<uint32_t> order;
  for (uint32_t id : lumetra::test::FieldIds(events[1].event_bytes)) {
    if (id == 5 || id == 38 || id == 1040)
      order.push_back(id);
  }
  EXPECT_EQ((std::vector<uint32_t>{5, 38, 1040}), order);
  EXPECT_GE(lumetra::test::IntOf(lumetra::test::BytesOf(events[1].event_bytes, 38), 2), 1000u);
  EXPECT_TRUE(events[1].annotations.empty());
}

// The host's protoc, an independent reader, sees a delayed task's timing: its delay and its
// delay policy in one field-1002 message.
TEST_F(ThreadControllerTest, DelayedTaskTimingReadsBackWithProtoc) {
  testing_support::TrackEventRecorder recorder({"toplevel"});
  // The task is due after 5 ms; advancing the clock by exactly that makes DoWork run it.
  runner_->PostDelayedTask(FROM_HERE, Record(&log_, 1), Ms(5));
  clock_.Advance(Ms(5));
  controller_->DoWork();
  ASSERT_EQ(log_, std::vector<int>{1});
  const lumetra::test::DecodedEvent* run = nullptr;
  for (const lumetra::test::DecodedEvent& event : recorder.Events()) {
    if (event.name == "ThreadControllerImpl::RunTask")
      run = &event;
  }
  ASSERT_NE(nullptr, run);
  std::string text;
  ASSERT_TRUE(testing_support::RunProtoc("--decode_raw", run->event_bytes, &text));
  // The raw text shows message 1002 with the 5 ms delay as 5000 and the policy field as 0.
  EXPECT_NE(std::string::npos, text.find("1002 {\n  2: 5000\n  3: 0\n}\n")) << text;
}

TEST_F(ThreadControllerTest, NestedLoopWithoutApplicationTasksIsTracedAsDisallowed) {
  testing_support::BaseTraceRecorder recorder;
  runner_->PostTask(FROM_HERE, BindOnce([] {
                      // A default nested loop disallows application tasks, so DoWorkImpl takes the
                      // disallowed path and writes that slice.
                      RunLoop nested;  // application tasks are not allowed inside
                      nested.QuitWhenIdle();
                      nested.Run();
                    }));
  RunUntilIdle();
  const std::vector<std::string> names = recorder.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "ThreadController: application tasks disallowed"),
            names.end());
}

// With the power-suspend switch on, a suspension is a slice on the observer's own child track
// of the thread; with it off (as in this program) nothing is written.
TEST_F(ThreadControllerTest, SuspensionIsASliceOnTheObserversTrack) {
  testing_support::BaseTraceRecorder recorder;
  PowerSuspendObserver& observer = controller_->power_observer_for_testing();
  // With the switch off, neither call writes anything.
  observer.OnSuspend();
  observer.OnResume();
  EXPECT_TRUE(recorder.Events().empty());

  ThreadControllerImpl::SetPowerSuspendTrackingForTesting(true);
  observer.OnSuspend();
  observer.OnResume();
  observer.OnResume();  // not suspended: nothing
  ThreadControllerImpl::SetPowerSuspendTrackingForTesting(false);
  const auto& events = recorder.Events();
  // Only the first resume ends the slice, so there are two events in total.
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("ThreadController::Suspended", events[0].name);
  EXPECT_EQ(lumetra::kSliceEnd, events[1].type);
  const uint64_t track =
      lumetra::TrackChildUuid(reinterpret_cast<uintptr_t>(&observer), lumetra::Track::Default())
          .uuid;
  EXPECT_EQ(track, events[0].track_uuid);
  EXPECT_EQ(track, events[1].track_uuid);
  // The track is described once, as a child of the thread's track.
  const std::string descriptor = recorder.readers().front().descriptors().at(track);
  EXPECT_EQ(lumetra::ThreadTrack::Current().uuid, lumetra::test::IntOf(descriptor, 5));
}

// With every category off the controller's sites write nothing, not even a writer is made.
// The run loop's own slice has a dynamic category, which every running instance judges for
// itself, so the controller is driven here without a run loop.
TEST_F(ThreadControllerTest, EveryCategoryOffWritesNothing) {
  testing_support::TrackEventRecorder recorder({"log"});
  queue_->SetTaskExecutionTraceLogger(
      BindRepeating([](lumetra::EventContext&, const PendingTask&) { ADD_FAILURE(); }));
  // The cross-thread post, the delayed task and the disallowed-then-allowed steps exercise the
  // posting, delayed and disallowed paths.
  std::thread([this] { runner_->PostTask(FROM_HERE, Record(&log_, 1)); }).join();
  runner_->PostDelayedTask(FROM_HERE, Record(&log_, 2), Ms(5));
  controller_->DoWork();
  clock_.Advance(Ms(5));
  controller_->DoWork();
  // Application tasks disallowed, then allowed again.
  runner_->PostTask(FROM_HERE, Record(&log_, 3));
  controller_->SetTaskExecutionAllowedInNativeNestedLoop(false);
  // With execution disallowed, this DoWork runs nothing; task 3 runs once tasks are allowed again.
  controller_->DoWork();
  controller_->SetTaskExecutionAllowedInNativeNestedLoop(true);
  controller_->DoWork();
  EXPECT_EQ(log_, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(recorder.Events().empty());
  // The muxer's first log shows that no trace writer was created.
  EXPECT_EQ(0, recorder.muxer().log(0).writers_created);
}

}  // namespace
}  // namespace base::sequence_manager::internal
