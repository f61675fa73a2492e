/*
 * Tests the tracker's admission, shutdown, flush, run-policy and tracing behaviour, both through a
 * started pool with real worker threads and through a bare tracker driven by hand. Pool tests
 * block a worker on events so that shutdown starts while chosen tasks are running or queued.
 * Hand-driven tests push a task into a Sequence, register it and run it on the test thread as a
 * worker would. Trace tests record chosen categories and decode the run-task slices, checking
 * flows and field layout.
 */
#include "base/task/thread_pool/task_tracker.h"

#include <atomic>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/running_task_priority.h"
#include "base/task/thread_pool/sequence.h"
#include "base/task/thread_pool/thread_pool_core.h"
#include "base/threading/platform_thread.h"
#include "testing/base_trace_recorder.h"
#include "tracing/encoding/proto_decoder.h"

namespace base {
namespace internal {
namespace {

TaskTraits Traits(TaskShutdownBehavior behavior,
                  TaskPriority priority = TaskPriority::kUserVisible) {
  TaskTraits traits;
  traits.shutdown_behavior = behavior;
  traits.priority = priority;
  return traits;
}

Task MakeTrackerTask(OnceClosure closure, TimeDelta delay = TimeDelta()) {
  return Task(FROM_HERE, std::move(closure), TimeTicks::Now(), delay);
}

// Counts destructions of its bound closures, to tell "destroyed unrun" from "run".
struct TrackerProbe {
  std::atomic<int> ran{0};
  std::atomic<int> destroyed{0};
  OnceClosure Closure() {
    struct Marker {
      TrackerProbe* probe;
      explicit Marker(TrackerProbe* p) : probe(p) {}
      // The move leaves the source empty, so only the closure's final copy counts a destruction;
      // each closure adds exactly one to `destroyed`, whether or not it ran.
      Marker(Marker&& other) noexcept : probe(std::exchange(other.probe, nullptr)) {}
      ~Marker() {
        if (probe)
          probe->destroyed++;
      }
    };
    return BindOnce([](TrackerProbe* probe, Marker) { probe->ran++; }, this, Marker(this));
  }
};

// A started pool with real workers; shut down and joined by the test or on teardown.
class PoolTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_unique<ThreadPoolCore>("Test");
    ThreadPoolCore::InitParams params;
    // Four foreground workers let a blocked task and other tasks run at once.
    params.max_foreground_tasks = 4;
    pool_->Start(params);
  }
  void TearDown() override { pool_.reset(); }
  bool Post(TaskShutdownBehavior behavior, OnceClosure closure, TimeDelta delay = TimeDelta()) {
    return pool_->PostDelayedTask(FROM_HERE, Traits(behavior), std::move(closure), delay);
  }
  std::unique_ptr<ThreadPoolCore> pool_;
};

struct AfterShutdownCase {
  TaskShutdownBehavior behavior;
  bool delayed;
  bool inside_continue_task;
  bool accepted;
};

TEST_F(PoolTest, PostsAfterShutdownStartedAreRefusedExceptImmediateBlockShutdown) {
  const AfterShutdownCase cases[] = {
      {TaskShutdownBehavior::kContinueOnShutdown, false, false, false},
      {TaskShutdownBehavior::kSkipOnShutdown, false, false, false},
      {TaskShutdownBehavior::kBlockShutdown, false, false, true},
      {TaskShutdownBehavior::kBlockShutdown, true, false, false},
      {TaskShutdownBehavior::kBlockShutdown, false, true, false},
  };
  TaskTracker* tracker = pool_->task_tracker();
  tracker->StartShutdown();
  for (const AfterShutdownCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.behavior));
    Task task =
        MakeTrackerTask(BindOnce([] {}), c.delayed ? TimeDelta::FromSeconds(1) : TimeDelta());
    // -5 is a sentinel, so the check below shows WillPostTask wrote a number even when it refused
    // the post.
    task.sequence_num = -5;
    // Marks the test thread as running a continue-on-shutdown task, as RunTaskWithShutdownBehavior
    // would.
    if (c.inside_continue_task)
      BeginDroppingBlockShutdownTasksOnThread();
    EXPECT_EQ(tracker->WillPostTask(task, c.behavior), c.accepted);
    if (c.inside_continue_task)
      EndDroppingBlockShutdownTasksOnThread();
    EXPECT_NE(task.sequence_num, -5);  // Numbered even when refused.
  }
}

TEST_F(PoolTest, BlockShutdownTaskPostedFromRunningContinueTaskIsRefused) {
  WaitableEvent started, release, done;
  // -1 means "not posted yet"; after the post it holds the result as 0 or 1.
  std::atomic<int> inner_posted{-1};
  ASSERT_TRUE(Post(TaskShutdownBehavior::kBlockShutdown, BindOnce([] {})));
  ASSERT_TRUE(Post(TaskShutdownBehavior::kContinueOnShutdown,
                   BindOnce(
                       [](ThreadPoolCore* pool, WaitableEvent* started, WaitableEvent* release,
                          std::atomic<int>* inner, WaitableEvent* done) {
                         started->Signal();
                         release->Wait();
                         inner->store(pool->PostDelayedTask(
                             FROM_HERE, Traits(TaskShutdownBehavior::kBlockShutdown),
                             BindOnce([] {}), TimeDelta()));
                         done->Signal();
                       },
                       pool_.get(), &started, &release, &inner_posted, &done)));
  started.Wait();
  pool_->task_tracker()->StartShutdown();
  // Outside a continue-on-shutdown task the same post is still accepted.
  EXPECT_TRUE(Post(TaskShutdownBehavior::kBlockShutdown, BindOnce([] {})));
  release.Signal();
  done.Wait();
  // 0 means the block-shutdown post made from inside the continue-on-shutdown task was refused.
  EXPECT_EQ(inner_posted.load(), 0);
  pool_->Shutdown();
  // Waits for every source, so the events on this stack outlive their last use in tasks.
  pool_->FlushForTesting();
}

TEST_F(PoolTest, RunningSkipOnShutdownTaskDelaysShutdownUntilItReturns) {
  WaitableEvent started, release;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(Post(TaskShutdownBehavior::kSkipOnShutdown,
                   BindOnce(
                       [](WaitableEvent* started, WaitableEvent* release, std::atomic<bool>* f) {
                         started->Signal();
                         release->Wait();
                         PlatformThread::Sleep(TimeDelta::FromMilliseconds(20));
                         f->store(true);
                       },
                       &started, &release, &finished)));
  started.Wait();
  TaskTracker* tracker = pool_->task_tracker();
  tracker->StartShutdown();
  // 3 is bit 0 (started) plus one blocking item counted as 2: the running skip task.
  EXPECT_EQ(tracker->shutdown_state_for_testing(), 3);  // Started, one blocking item.
  EXPECT_FALSE(tracker->IsShutdownComplete());
  release.Signal();
  // Shutdown can only return once the task has finished and the last item has signalled.
  pool_->Shutdown();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(tracker->IsShutdownComplete());
  // Only the started bit remains once the skip task has given back its item.
  EXPECT_EQ(tracker->shutdown_state_for_testing(), 1);
}

TEST_F(PoolTest, ShutdownWaitsForQueuedBlockShutdownTasks) {
  // One worker busy on a gate keeps the block-shutdown tasks queued when shutdown starts.
  WaitableEvent started, release;
  std::atomic<int> ran{0};
  // One runner keeps all eleven tasks on one sequence, so the ten counters wait behind the gate.
  auto runner = pool_->CreateTaskRunner(Traits(TaskShutdownBehavior::kBlockShutdown));
  runner->PostTask(FROM_HERE, BindOnce(
                                  [](WaitableEvent* s, WaitableEvent* r) {
                                    s->Signal();
                                    r->Wait();
                                  },
                                  &started, &release));
  for (int i = 0; i < 10; ++i)
    runner->PostTask(FROM_HERE, BindOnce([](std::atomic<int>* n) { ++*n; }, &ran));
  started.Wait();
  pool_->task_tracker()->StartShutdown();
  // The sequence still holds block-shutdown tasks, so it keeps its blocking item.
  EXPECT_FALSE(pool_->task_tracker()->IsShutdownComplete());
  release.Signal();
  pool_->Shutdown();
  // All ten queued block-shutdown tasks ran before Shutdown returned.
  EXPECT_EQ(ran.load(), 10);
}

TEST_F(PoolTest, QueuedSkipAndContinueTasksAreDestroyedUnrunAfterShutdown) {
  for (TaskShutdownBehavior behavior :
       {TaskShutdownBehavior::kSkipOnShutdown, TaskShutdownBehavior::kContinueOnShutdown}) {
    SCOPED_TRACE(static_cast<int>(behavior));
    WaitableEvent started, release;
    TrackerProbe probe;
    auto runner = pool_->CreateTaskRunner(Traits(behavior));
    runner->PostTask(FROM_HERE, BindOnce(
                                    [](WaitableEvent* s, WaitableEvent* r) {
                                      s->Signal();
                                      r->Wait();
                                    },
                                    &started, &release));
    for (int i = 0; i < 3; ++i)
      runner->PostTask(FROM_HERE, probe.Closure());
    started.Wait();
    // The first task holds the sequence while shutdown starts; the three behind it are
    // cleared when the sequence comes round again.
    pool_->task_tracker()->StartShutdown();
    release.Signal();
    pool_->Shutdown();
    pool_->FlushForTesting();
    EXPECT_EQ(probe.ran.load(), 0);
    EXPECT_EQ(probe.destroyed.load(), 3);
    // Shutdown cannot be undone, so each behaviour gets a fresh pool; TearDown destroys the last
    // one.
    pool_.reset();
    SetUp();
  }
}

TEST_F(PoolTest, ShutdownDoesNotWaitForRunningContinueOnShutdownTask) {
  WaitableEvent started, release;
  ASSERT_TRUE(
      Post(TaskShutdownBehavior::kContinueOnShutdown, BindOnce(
                                                          [](WaitableEvent* s, WaitableEvent* r) {
                                                            s->Signal();
                                                            r->Wait();
                                                          },
                                                          &started, &release)));
  started.Wait();
  pool_->Shutdown();  // Returns although the task still runs.
  EXPECT_TRUE(pool_->task_tracker()->IsShutdownComplete());
  release.Signal();
  pool_->FlushForTesting();  // The events must outlive the task's last use of them.
}

TEST_F(PoolTest, DelayedTaskThatComesDueDuringShutdownIsDestroyedUnrun) {
  // A bare tracker: the test thread plays the worker.
  TaskTracker tracker;
  TrackerProbe probe;
  auto sequence = MakeRefCounted<Sequence>(Traits(TaskShutdownBehavior::kBlockShutdown), nullptr,
                                           TaskSourceExecutionMode::kParallel, 2);
  Task task = MakeTrackerTask(probe.Closure(), TimeDelta::FromMilliseconds(1));
  ASSERT_TRUE(tracker.WillPostTask(task, TaskShutdownBehavior::kBlockShutdown));
  {
    TaskSource::Transaction transaction(sequence.get());
    // The delayed task is pushed as immediate, so it is ready when the run comes after shutdown
    // has started.
    sequence->PushImmediateTask(&transaction, std::move(task));
  }
  // The block-shutdown registration makes the state 2, so StartShutdown below leaves it at 3 and
  // does not signal.
  AdmittedTaskSource registered = tracker.RegisterTaskSource(sequence);
  tracker.StartShutdown();
  sequence->WillRunTask();
  // The task was the only one, so no registration comes back. Dropping the registration gives back
  // the last blocking item, which completes shutdown.
  EXPECT_FALSE(tracker.RunAndPopNextTask(std::move(registered)));
  EXPECT_EQ(probe.ran.load(), 0);
  EXPECT_EQ(probe.destroyed.load(), 1);
  EXPECT_TRUE(tracker.IsShutdownComplete());
}

TEST(TaskTrackerTest, CanRunPriorityFollowsPolicy) {
  struct Case {
    CanRunPolicy policy;
    bool best_effort, foreground;
  } cases[] = {{CanRunPolicy::kAll, true, true},
               {CanRunPolicy::kForegroundOnly, false, true},
               {CanRunPolicy::kNone, false, false}};
  TaskTracker tracker;
  for (const Case& c : cases) {
    tracker.SetCanRunPolicy(c.policy);
    // 0 is best effort and 1 is a foreground priority for CanRunPriority.
    EXPECT_EQ(tracker.CanRunPriority(0), c.best_effort);
    EXPECT_EQ(tracker.CanRunPriority(1), c.foreground);
  }
}

TEST(TaskTrackerTest, FlushCallbacksRunOnceInOrderWhenLastSourceUnregisters) {
  TaskTracker tracker;
  auto sequence = MakeRefCounted<Sequence>(Traits(TaskShutdownBehavior::kSkipOnShutdown), nullptr,
                                           TaskSourceExecutionMode::kParallel, 2);
  // A skip-on-shutdown source adds no blocking item, only a registered source.
  AdmittedTaskSource registered = tracker.RegisterTaskSource(sequence);
  std::vector<int> order;
  tracker.FlushAsyncForTesting(BindOnce([](std::vector<int>* o) { o->push_back(1); }, &order));
  tracker.FlushAsyncForTesting(BindOnce([](std::vector<int>* o) { o->push_back(2); }, &order));
  EXPECT_TRUE(order.empty());
  // Dropping the only registration takes the count to zero, which runs the queued callbacks in the
  // order they were queued.
  registered.Reset();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // With no source registered, a new callback runs at once.
  tracker.FlushAsyncForTesting(BindOnce([](std::vector<int>* o) { o->push_back(3); }, &order));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TaskTrackerTest, ShutdownWithNothingBlockingCompletesAtOnce) {
  TaskTracker tracker;
  EXPECT_FALSE(tracker.IsShutdownComplete());
  // Nothing blocks, so StartShutdown signals immediately.
  tracker.StartShutdown();
  EXPECT_TRUE(tracker.IsShutdownComplete());
  auto sequence = MakeRefCounted<Sequence>(Traits(TaskShutdownBehavior::kSkipOnShutdown), nullptr,
                                           TaskSourceExecutionMode::kParallel, 2);
  // Non-block-shutdown sources are refused once shutdown has started.
  EXPECT_FALSE(tracker.RegisterTaskSource(sequence));
}

// Posts one task to `sequence` through `tracker` and runs it on this thread as a worker would.
void PostAndRunOnTracker(TaskTracker& tracker, const ScopedRefPtr<Sequence>& sequence,
                         const Location& from, OnceClosure closure) {
  Task task(from, std::move(closure), TimeTicks::Now(), TimeDelta());
  ASSERT_TRUE(tracker.WillPostTask(task, sequence->shutdown_behavior()));
  {
    TaskSource::Transaction transaction(sequence.get());
    sequence->PushImmediateTask(&transaction, std::move(task));
  }
  AdmittedTaskSource registered = tracker.RegisterTaskSource(sequence);
  ASSERT_TRUE(registered);
  // A worker calls WillRunTask before it runs the source.
  sequence->WillRunTask();
  tracker.RunAndPopNextTask(std::move(registered));
}

std::vector<const lumetra::test::DecodedEvent*> EventsNamed(
    const std::vector<lumetra::test::DecodedEvent>& events, const std::string& name) {
  std::vector<const lumetra::test::DecodedEvent*> found;
  for (const lumetra::test::DecodedEvent& event : events) {
    if (event.name == name)
      found.push_back(&event);
  }
  return found;
}

// The ids of a message's fields in the order they were written.
std::vector<uint32_t> FieldIdsInOrder(const std::string& bytes) {
  std::vector<uint32_t> ids;
  lumetra::ProtoDecoder decoder(bytes);
  for (lumetra::Field f = decoder.ReadField(); f.valid(); f = decoder.ReadField())
    ids.push_back(f.id());
  return ids;
}

TEST(TaskTrackerTraceTest, RunTaskSliceContinuesThePostsFlowAndCarriesTheSequenceAndTraits) {
  // Both flow categories and the scheduler category are on, so each slice carries two flow steps
  // and field 1029.
  testing_support::TrackEventRecorder recorder(
      {"toplevel", "toplevel.flow", "scheduler", "scheduler.flow"});
  TaskTracker tracker;
  auto sequence = MakeRefCounted<Sequence>(
      Traits(TaskShutdownBehavior::kBlockShutdown, TaskPriority::kBestEffort), nullptr,
      TaskSourceExecutionMode::kSequenced, 2);
  const Location from = FROM_HERE;
  int runs = 0;
  for (int i = 0; i < 2; ++i)
    PostAndRunOnTracker(tracker, sequence, from, BindOnce([](int* r) { ++*r; }, &runs));
  ASSERT_EQ(runs, 2);

  const auto& events = recorder.Events();
  const auto posts = EventsNamed(events, "ThreadPool_PostTask");
  const auto slices = EventsNamed(events, "ThreadPool_RunTask");
  ASSERT_EQ(posts.size(), 2u);
  ASSERT_EQ(slices.size(), 2u);
  // Computed here the same way as SequenceFlowId, from the tracker's address and the sequence's
  // token.
  const uint64_t sequence_flow =
      reinterpret_cast<uintptr_t>(&tracker) ^
      static_cast<uint64_t>(static_cast<int64_t>(sequence->token().ToInternalValue()));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const lumetra::test::DecodedEvent& run = *slices[i];
    // The post's flow first (the run continues it), then the sequence's flow.
    ASSERT_EQ(1u, posts[i]->flow_steps.size());
    ASSERT_EQ(2u, run.flow_steps.size());
    EXPECT_EQ(posts[i]->flow_steps[0], run.flow_steps[0]);
    EXPECT_EQ(sequence_flow, run.flow_steps[1]);
    EXPECT_TRUE(run.flow_ends.empty());
    // Field 5 names where the task was posted from.
    const lumetra::test::DecodedLocation location = recorder.readers().front().Location(
        lumetra::test::IntOf(lumetra::test::BytesOf(run.event_bytes, 5), 1));
    EXPECT_EQ(from.file_name(), location.file_name);
    EXPECT_EQ(from.line_number(), location.line);
    // Field 1029: priority + 1, execution mode + 1, shutdown behaviour + 1, then the token.
    const std::string pool_task = lumetra::test::BytesOf(run.event_bytes, 1029);
    // Fields are written in the order 1, 2, 4, 3, with the token last.
    EXPECT_EQ(FieldIdsInOrder(pool_task), (std::vector<uint32_t>{1, 2, 4, 3}));
    EXPECT_EQ(1u, lumetra::test::IntOf(pool_task, 1));  // Best effort.
    // kSequenced is written as 2, its value plus one.
    EXPECT_EQ(2u, lumetra::test::IntOf(pool_task, 2));  // Sequenced.
    EXPECT_EQ(3u, lumetra::test::IntOf(pool_task, 4));  // Block shutdown.
    EXPECT_EQ(static_cast<uint64_t>(sequence->token().ToInternalValue()),
              lumetra::test::IntOf(pool_task, 3));
  }
  // Two tasks get two different post flows; each slice is closed by the next event.
  EXPECT_NE(slices[0]->flow_steps[0], slices[1]->flow_steps[0]);
  for (const lumetra::test::DecodedEvent* slice : slices) {
    const size_t index = static_cast<size_t>(slice - events.data());
    ASSERT_LT(index + 1, events.size());
    // The slice's end follows right after it, because the task writes no events of its own.
    EXPECT_EQ(lumetra::kSliceEnd, events[index + 1].type);
  }
}

TEST(TaskTrackerTest, PostsRecordTheIpcContextAndTheRunningParentAsTheirBacktrace) {
  TaskTracker tracker;
  Task outside(FROM_HERE, BindOnce([] {}), TimeTicks::Now(), TimeDelta());
  {
    // The scope provides the IPC context that WillPostTask copies into the task.
    IpcHashScope ipc("brelto.pexa.Installer");
    ASSERT_TRUE(tracker.WillPostTask(outside, TaskShutdownBehavior::kSkipOnShutdown));
  }
  EXPECT_STREQ(outside.ipc_interface_name, "brelto.pexa.Installer");
  // Posted outside any task, so the backtrace's first slot stays empty.
  EXPECT_EQ(outside.task_backtrace[0], nullptr);

  // A task posted from inside a pool task: the running task is the thread's current task,
  // and its posting site leads the child's backtrace.
  auto sequence = MakeRefCounted<Sequence>(Traits(TaskShutdownBehavior::kSkipOnShutdown), nullptr,
                                           TaskSourceExecutionMode::kSequenced, 2);
  const Location parent_from = FROM_HERE;
  // The check below needs a non-null program counter, so that it cannot pass trivially.
  ASSERT_NE(parent_from.program_counter(), nullptr);
  Task child(FROM_HERE, BindOnce([] {}), TimeTicks::Now(), TimeDelta());
  const void* current_from = nullptr;
  PostAndRunOnTracker(tracker, sequence, parent_from,
                      BindOnce(
                          [](TaskTracker* tracker, Task* child, const void** current_from) {
                            const PendingTask* current = TaskAnnotator::CurrentTaskForThread();
                            *current_from =
                                current ? current->posted_from.program_counter() : nullptr;
                            tracker->WillPostTask(*child, TaskShutdownBehavior::kSkipOnShutdown);
                          },
                          &tracker, &child, &current_from));
  EXPECT_EQ(current_from, parent_from.program_counter());
  // The parent stops being the thread's current task once its run ends.
  EXPECT_EQ(TaskAnnotator::CurrentTaskForThread(), nullptr);
  EXPECT_EQ(child.task_backtrace[0], parent_from.program_counter());
  // Only one task ran above the child, so just the first slot is filled and no overflow is
  // flagged.
  EXPECT_EQ(child.task_backtrace[1], nullptr);
  EXPECT_FALSE(child.task_backtrace_overflow);
}

TEST(TaskTrackerTraceTest, TasksOfDifferentSequencesHaveDifferentSequenceFlows) {
  // Only the sequence flow is recorded (toplevel.flow is off), so each slice has exactly one flow
  // step.
  testing_support::TrackEventRecorder recorder({"toplevel", "scheduler.flow"});
  TaskTracker tracker;
  ScopedRefPtr<Sequence> sequences[] = {
      MakeRefCounted<Sequence>(Traits(TaskShutdownBehavior::kSkipOnShutdown), nullptr,
                               TaskSourceExecutionMode::kParallel, 2),
      MakeRefCounted<Sequence>(Traits(TaskShutdownBehavior::kSkipOnShutdown), nullptr,
                               TaskSourceExecutionMode::kParallel, 2)};
  for (const auto& sequence : sequences)
    PostAndRunOnTracker(tracker, sequence, FROM_HERE, BindOnce([] {}));
  const auto slices = EventsNamed(recorder.Events(), "ThreadPool_RunTask");
  ASSERT_EQ(slices.size(), 2u);
  ASSERT_EQ(slices[0]->flow_steps.size(), 1u);
  ASSERT_EQ(slices[1]->flow_steps.size(), 1u);
  // Two sequences have different tokens, so their flow ids differ.
  EXPECT_NE(slices[0]->flow_steps[0], slices[1]->flow_steps[0]);
}

TEST(TaskTrackerTraceTest, EachBlockOfTheRunTaskSliceFollowsItsOwnCategory) {
  struct Case {
    std::vector<std::string> categories;
    size_t slices;      // Run-task slices written.
    size_t flow_steps;  // Flow ids on the slice.
    bool pool_block;    // Field 1029.
  } cases[] = {
      {{"toplevel"}, 1, 0, false},
      {{"toplevel", "scheduler"}, 1, 0, true},
      {{"toplevel", "scheduler.flow"}, 1, 1, false},
      {{"toplevel", "toplevel.flow"}, 1, 1, false},
      {{"toplevel.flow", "scheduler", "scheduler.flow"}, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.categories.front() + " +" + std::to_string(c.categories.size() - 1));
    testing_support::TrackEventRecorder recorder(c.categories);
    TaskTracker tracker;
    auto sequence = MakeRefCounted<Sequence>(Traits(TaskShutdownBehavior::kContinueOnShutdown),
                                             nullptr, TaskSourceExecutionMode::kSequenced, 2);
    bool ran = false;
    // The task runs whichever categories are on.
    PostAndRunOnTracker(tracker, sequence, FROM_HERE, BindOnce([](bool* r) { *r = true; }, &ran));
    EXPECT_TRUE(ran);
    const auto slices = EventsNamed(recorder.Events(), "ThreadPool_RunTask");
    ASSERT_EQ(slices.size(), c.slices);
    if (slices.empty())
      continue;
    EXPECT_EQ(slices[0]->flow_steps.size(), c.flow_steps);
    EXPECT_EQ(lumetra::test::Has(slices[0]->event_bytes, 1029), c.pool_block);
    // The task's own fields, including the location in field 5, are written whenever the slice is.
    EXPECT_TRUE(lumetra::test::Has(slices[0]->event_bytes, 5));
  }
}

}  // namespace
}  // namespace internal
}  // namespace base
