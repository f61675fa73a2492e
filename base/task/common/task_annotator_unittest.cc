/*
 * Exercises TaskAnnotator, LongTaskTracker and the thread-local scopes through their public calls
 * only, running each task directly with RunTask on the test thread or on a fresh std::thread.
 * Provenance tests build chains of tasks that post from inside their own runs and then compare
 * backtraces against posting-site program counters. Trace tests record selected categories with a
 * TrackEventRecorder and decode field ids and values from the recorded event bytes. The death
 * tests judge a process's end by its Windows exit code, so the file depends on windows.h.
 */
#include "base/task/common/task_annotator.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/location.h"
#include "base/task/test/default_cached_root.h"
#include "base/time/tick_clock.h"
#include "base/trace_event/heap_profiler_allocation_context_tracker.h"
#include "testing/base_trace_recorder.h"
#include "tracing/client/track.h"
#include "tracing/client/track_event.h"

namespace base {
namespace {

// Each task of a chain posts the next from inside its run; posting sites differ by line.
Location SiteOf(int i) {
  static const char* const kFile = "../../base/task/common/chain.cc";
  // Distinct line numbers give every link of a chain its own Location; the chain tests compare
  // program counters, not lines.
  return Location("Post", kFile, 100 + i);
}

TEST(TaskAnnotatorTest, TaskPostedOutsideAnyTaskKeepsAnEmptyProvenance) {
  TaskAnnotator annotator;
  PendingTask task(FROM_HERE, DoNothing());
  annotator.WillQueueTask("Test PostTask", task);
  // No parent task and no IPC scope, so every provenance field stays at its default.
  for (const void* pc : task.task_backtrace)
    EXPECT_EQ(pc, nullptr);
  EXPECT_FALSE(task.task_backtrace_overflow);
  EXPECT_EQ(task.ipc_hash, 0u);
  EXPECT_EQ(task.ipc_interface_name, nullptr);
}

TEST(TaskAnnotatorTest, BacktraceHoldsTheFourNearestPostingSites) {
  TaskAnnotator annotator;
  std::vector<PendingTask> chain;
  // Reserving room stops the vector from reallocating while chain[i] is running: RunTask holds a
  // reference to it, and WillQueueTask reads it through the current-task pointer as the parent.
  chain.reserve(6);
  chain.emplace_back(SiteOf(0), DoNothing());
  annotator.WillQueueTask("Test PostTask", chain[0]);
  // Task i, while running, posts task i + 1.
  for (int i = 0; i < 5; ++i) {
    chain[i].task = BindOnce(
        [](TaskAnnotator* annotator, std::vector<PendingTask>* chain, int i) {
          chain->emplace_back(SiteOf(i + 1), DoNothing());
          annotator->WillQueueTask("Test PostTask", chain->back());
        },
        &annotator, &chain, i);
    annotator.RunTask(chain[i]);
  }
  const PendingTask& fifth = chain[4];
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(fifth.task_backtrace[k], chain[3 - k].posted_from.program_counter());
  EXPECT_FALSE(fifth.task_backtrace_overflow);
  const PendingTask& sixth = chain[5];
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(sixth.task_backtrace[k], chain[4 - k].posted_from.program_counter());
  // Set because the fifth task's last entry (chain[0]'s site) dropped off when the sixth was
  // queued.
  EXPECT_TRUE(sixth.task_backtrace_overflow);
}

TEST(TaskAnnotatorTest, AnnotatedTaskIsNotAnnotatedAgain) {
  TaskAnnotator annotator;
  PendingTask parent(SiteOf(1), DoNothing());
  PendingTask task(SiteOf(2), DoNothing());
  const void* const marker = &annotator;
  // A non-null entry 0 is all WillQueueTask checks, so the marker makes the call return before it
  // reads the open scope or the parent.
  task.task_backtrace[0] = marker;
  parent.task = BindOnce(
      [](TaskAnnotator* annotator, PendingTask* task) {
        IpcHashScope scope("brelto.pexa.Widget");
        annotator->WillQueueTask("Test PostTask", *task);
      },
      &annotator, &task);
  annotator.RunTask(parent);
  EXPECT_EQ(task.task_backtrace[0], marker);
  EXPECT_EQ(task.ipc_interface_name, nullptr);
}

TEST(TaskAnnotatorTest, IpcContextComesOnlyFromAnOpenScope) {
  TaskAnnotator annotator;
  PendingTask inside(FROM_HERE, DoNothing());
  PendingTask outside(FROM_HERE, DoNothing());
  PendingTask parent(FROM_HERE, DoNothing());
  {
    IpcHashScope scope("brelto.pexa.Widget");
    annotator.WillQueueTask("Test PostTask", inside);
    annotator.WillQueueTask("Test PostTask", parent);
  }
  EXPECT_STREQ(inside.ipc_interface_name, "brelto.pexa.Widget");
  // A child of a task that carried IPC context does not inherit it.
  parent.task = BindOnce([](TaskAnnotator* a, PendingTask* t) { a->WillQueueTask("Post", *t); },
                         &annotator, &outside);
  annotator.RunTask(parent);
  EXPECT_EQ(outside.ipc_interface_name, nullptr);
}

TEST(TaskAnnotatorTest, NestedRunRestoresTheOuterTask) {
  TaskAnnotator annotator;
  PendingTask inner(FROM_HERE, DoNothing());
  PendingTask outer(FROM_HERE, DoNothing());
  const PendingTask* during_inner = nullptr;
  const PendingTask* after_inner = nullptr;
  inner.task =
      BindOnce([](const PendingTask** seen) { *seen = TaskAnnotator::CurrentTaskForThread(); },
               &during_inner);
  outer.task = BindOnce(
      [](TaskAnnotator* a, PendingTask* inner, const PendingTask** after) {
        a->RunTask(*inner);
        *after = TaskAnnotator::CurrentTaskForThread();
      },
      &annotator, &inner, &after_inner);
  annotator.RunTask(outer);
  EXPECT_EQ(during_inner, &inner);
  // The inner run restored the outer task as current; after the outer run nothing is current.
  EXPECT_EQ(after_inner, &outer);
  EXPECT_EQ(TaskAnnotator::CurrentTaskForThread(), nullptr);
  EXPECT_TRUE(outer.task.is_null());  // Consumed.
}

TEST(TaskAnnotatorTest, CapturedAllocationContextIsThePostingFileWhileTheTaskRuns) {
  struct Case {
    int32_t mode;
    bool pushed;
  } cases[] = {{AllocationContextTracker::kCaptureModeDisabled, false}, {1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    AllocationContextTracker::SetCaptureMode(c.mode);
    AllocationContextTracker* tracker = AllocationContextTracker::GetInstanceForCurrentThread();
    ASSERT_NE(tracker, nullptr);
    const std::vector<const char*> before = tracker->task_contexts();
    TaskAnnotator annotator;
    PendingTask task(FROM_HERE, DoNothing());
    std::vector<const char*> during;
    task.task = BindOnce([](AllocationContextTracker* t,
                            std::vector<const char*>* seen) { *seen = t->task_contexts(); },
                         tracker, &during);
    annotator.RunTask(task);
    // Capture is switched off before checking, so later tests start with it disabled.
    AllocationContextTracker::SetCaptureMode(AllocationContextTracker::kCaptureModeDisabled);
    EXPECT_EQ(tracker->task_contexts(), before);  // Popped again.
    if (c.pushed) {
      ASSERT_EQ(during.size(), before.size() + 1);
      EXPECT_STREQ(during.back(), task.posted_from.file_name());
    } else {
      EXPECT_EQ(during, before);
    }
  }
}

// A failed CHECK ends the process with its breakpoint; calling through a null callback would
// end it with an access violation instead.
bool DiedOfBreakpoint(int exit_code) {
  // Both sides are cast to DWORD, so the int exit code and the exception code compare as the same
  // 32 bits.
  return static_cast<DWORD>(exit_code) == static_cast<DWORD>(EXCEPTION_BREAKPOINT);
}

TEST(TaskAnnotatorDeathTest, RunningAnEmptyTaskEndsTheProcess) {
  TaskAnnotator annotator;
  PendingTask task;
  // A default PendingTask has a null callback, which trips RunTask's CHECK.
  EXPECT_EXIT(annotator.RunTask(task), DiedOfBreakpoint, "");
}

slabwick::SchedulerLoopQuarantineBranch& DefaultQuarantineBranch() {
  return slabwick::ThreadCache::GetForDefaultRoot()->quarantine_branch();
}

// The body of an outer task: quarantines a block, runs an inner task that quarantines
// another, and notes how many the thread's branch then holds.
void QuarantineAroundAnInnerTask(TaskAnnotator* annotator, size_t* after_inner) {
  // Quarantined in the outer task before the inner one runs, so after the inner task the branch
  // holds two entries.
  test::QuarantineFreshBlock(1000);
  PendingTask inner(FROM_HERE, BindOnce([] { test::QuarantineFreshBlock(1000); }));
  annotator->RunTask(inner);
  *after_inner = DefaultQuarantineBranch().entry_count();
}

// With the allocator's task-controlled purge on, a thread's quarantined slots stay until its
// outermost task ends, however deeply tasks nest; with it off, tasks leave them alone.
TEST(TaskAnnotatorTest, OutermostTaskReleasesTheThreadsQuarantine) {
  for (const bool purge : {true, false}) {
    SCOPED_TRACE(purge);
    std::optional<test::ScopedTaskControlledQuarantinePurge> scope;
    if (purge)
      scope.emplace();
    size_t after_inner = 0;
    size_t after_outer = 0;
    // A fresh thread: a cache and branch of its own, torn down when it ends.
    std::thread([&] {
      TaskAnnotator annotator;
      PendingTask outer(FROM_HERE,
                        BindOnce(&QuarantineAroundAnInnerTask, &annotator, &after_inner));
      annotator.RunTask(outer);
      after_outer = DefaultQuarantineBranch().entry_count();
      DefaultQuarantineBranch().ReleaseAll();
    }).join();
    // Two in both modes: the nested task's end never purges.
    EXPECT_EQ(2u, after_inner);
    EXPECT_EQ(purge ? 0u : 2u, after_outer);
  }
}

TEST(TaskAnnotatorDeathTest, QuarantineScopeOnATornDownThreadEndsTheProcess) {
  test::ScopedTaskControlledQuarantinePurge scope;
  EXPECT_EXIT(std::thread([] {
                // The cache is created and then destroyed, so RunTask's CHECK on the cache fails
                // instead of a new cache being made.
                slabwick::ThreadCache::GetForDefaultRoot();
                slabwick::DestroyThreadCachesOfCallingThread();
                TaskAnnotator annotator;
                PendingTask task(FROM_HERE, DoNothing());
                annotator.RunTask(task);
              }).join(),
              DiedOfBreakpoint, "");
}

TEST(TaskAnnotatorTest, TraceIdJoinsSequenceNumberAndAnnotator) {
  TaskAnnotator annotator;
  PendingTask task;
  task.sequence_num = -1;
  // The task flow: sequence number and annotator joined, XOR the process track's uuid.
  const uint64_t id = annotator.GetTaskTraceId(task) ^ lumetra::GetProcessTrackUuid();
  EXPECT_EQ(id >> 32, 0xFFFFFFFFu);
  EXPECT_EQ(id & 0xFFFFFFFFu, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&annotator)));
}

TEST(TaskAnnotatorTest, QueueingATaskWritesItsFlowStep) {
  testing_support::TrackEventRecorder recorder({"toplevel.flow"});
  TaskAnnotator annotator;
  PendingTask task(FROM_HERE, DoNothing());
  task.sequence_num = 5;
  annotator.WillQueueTask("SequenceManager PostTask", task);
  const auto& events = recorder.Events();
  // Queueing writes exactly one event, the instant named by the caller, carrying the task's flow
  // id as a step.
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("SequenceManager PostTask", events[0].name);
  EXPECT_EQ(std::vector<uint64_t>{annotator.GetTaskTraceId(task)}, events[0].flow_steps);
}

// The run-task slice's fields as the annotator writes them, with "toplevel" and |categories|
// recorded: the event's field ids in order and each field-1002 message as "id=value" pairs.
struct RunTaskFieldsRead {
  std::vector<uint32_t> ids;
  std::vector<std::string> timing;
};

RunTaskFieldsRead ReadRunTaskFields(const PendingTask& task, std::vector<std::string> categories) {
  // "toplevel" is always added, because the run-task slice is written under that category.
  categories.push_back("toplevel");
  testing_support::TrackEventRecorder recorder(std::move(categories));
  TaskAnnotator annotator;
  lumetra::TrackEventDataSource::TraceEventWith(
      lumetra::CategoryMask(lumetra::kCategoryToplevel), lumetra::kCategoryToplevel,
      "ThreadControllerImpl::RunTask", lumetra::kSliceBegin,
      [&](lumetra::EventContext& context) { annotator.WriteRunTaskFields(context, task); });
  RunTaskFieldsRead read;
  const std::string& bytes = recorder.Events().at(0).event_bytes;
  // Only the fields the annotator writes (the header's name, type and categories are not).
  for (uint32_t id : lumetra::test::FieldIds(bytes)) {
    // Only the ids the annotator writes are kept, in the order they appear.
    if (id == 5 || id == 47 || id == 1002)
      read.ids.push_back(id);
  }
  for (const std::string& timing : lumetra::test::AllBytesOf(bytes, 1002)) {
    std::string text;
    for (uint32_t id : lumetra::test::FieldIds(timing)) {
      if (!text.empty())
        text += ',';
      text += std::to_string(id);
      text += '=';
      text += std::to_string(lumetra::test::IntOf(timing, id));
    }
    read.timing.push_back(text);
  }
  return read;
}

TEST(TaskAnnotatorTest, RunTaskFieldsFollowTheTaskAndTheirCategories) {
  const TimeTicks queued = TimeTicks::FromInternalValue(1'000'000);
  struct Case {
    const char* what;
    int64_t delay_us;  // -1: an immediate task
    DelayPolicy policy;
    uint32_t ipc_hash;
    std::vector<std::string> categories;
    std::vector<uint32_t> ids;
    std::vector<std::string> timing;
  } cases[] = {
      {"immediate", -1, DelayPolicy::kFlexibleNoSooner, 7, {}, {5}, {}},
      {"delayed: delay and policy",
       1'000'000,
       DelayPolicy::kPrecise,
       0,
       {},
       {5, 1002},
       {"2=1000000,3=2"}},
      {"IPC hash 0 is written",
       -1,
       DelayPolicy::kFlexibleNoSooner,
       0,
       {"disabled-by-default-toplevel.ipc"},
       {5, 1002},
       {"1=0"}},
      {"all, in order",
       2500,
       DelayPolicy::kFlexiblePreferEarly,
       9,
       {"toplevel.flow", "disabled-by-default-toplevel.ipc"},
       {5, 1002, 47, 1002},
       {"2=2500,3=1", "1=9"}},
  };
  for (const Case& c : cases) {
    PendingTask task(
        FROM_HERE, DoNothing(), queued,
        c.delay_us < 0 ? TimeTicks() : queued + TimeDelta::FromMicroseconds(c.delay_us),
        TimeDelta(), c.policy);
    task.ipc_hash = c.ipc_hash;
    const RunTaskFieldsRead read = ReadRunTaskFields(task, c.categories);
    EXPECT_EQ(c.ids, read.ids) << c.what;
    EXPECT_EQ(c.timing, read.timing) << c.what;
  }
}

class StepClock : public TickClock {
 public:
  // Returns whatever the test last stored, so the tracker's end time is exactly start plus the
  // chosen duration.
  TimeTicks NowTicks() const override { return now; }
  TimeTicks now;
};

// The events of a task of |duration_us| under a long-task tracker, with "scheduler.long_tasks"
// recorded when |tracing|.
std::vector<lumetra::test::DecodedEvent> LongTaskEventsFor(int64_t duration_us, bool tracing,
                                                           bool interesting = false,
                                                           const void* ipc_method = nullptr) {
  // Recording an unrelated category leaves the long-task mask at zero, so the destructor writes
  // nothing.
  testing_support::TrackEventRecorder recorder({tracing ? "scheduler.long_tasks" : "none"});
  TaskAnnotator annotator;
  PendingTask task(FROM_HERE, DoNothing(), TimeTicks::FromInternalValue(400'000));
  StepClock clock;
  const TimeTicks start = TimeTicks::FromInternalValue(1'000'000);
  {
    LongTaskTracker tracker(&clock, task, &annotator, start);
    EXPECT_EQ(LongTaskTracker::Current(), &tracker);
    if (interesting)
      tracker.SetInteresting("pexa.Interface", 77, false, ipc_method);
    // Set before the tracker's scope ends, because the destructor reads the clock as the end time.
    clock.now = start + TimeDelta::FromMicroseconds(duration_us);
  }
  EXPECT_EQ(LongTaskTracker::Current(), nullptr);
  return recorder.Events();
}

int CountNamed(const std::vector<lumetra::test::DecodedEvent>& events, const char* name) {
  return static_cast<int>(std::count_if(events.begin(), events.end(),
                                        [name](const auto& e) { return e.name == name; }));
}

TEST(LongTaskTrackerTest, ReportsTasksOfFourMillisecondsOrMoreWhileTracing) {
  struct Case {
    int64_t duration_us;
    bool tracing;
    int events;
  } cases[] = {{3999, true, 0}, {4000, true, 1}, {25000, true, 1}, {25000, false, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(CountNamed(LongTaskEventsFor(c.duration_us, c.tracing), "LongTaskTracker"), c.events)
        << c.duration_us;
  }
}

void AnIpcMethodOfThisExecutable() {}

TEST(LongTaskTrackerTest, SlicesCarryTheTasksOwnTimesOnTheQueuesTrack) {
  const auto events =
      LongTaskEventsFor(25000, true, /*interesting=*/true,
                        reinterpret_cast<const void*>(&AnIpcMethodOfThisExecutable));
  // Three events for the interesting task plus the begin and end of the long-task slice.
  ASSERT_EQ(5u, events.size());
  // Queueing instant at the queue time, processing slice, then the long-task slice.
  EXPECT_EQ("InterestingTask_QueueingTime", events[0].name);
  // The queueing instant uses the task's queue time, 400'000 µs, not the tracker's start.
  EXPECT_EQ(400'000'000u, events[0].timestamp);
  EXPECT_EQ("InterestingTask_ProcessingTime", events[1].name);
  EXPECT_EQ(1'000'000'000u, events[1].timestamp);
  // The queueing step and the processing end share one flow id, linking the two events.
  EXPECT_EQ(events[0].flow_steps, events[1].flow_ends);
  EXPECT_EQ(1u, events[0].flow_steps.size());
  // The processing slice names the IPC interface, and nothing else of the IPC details.
  const std::vector<std::string> processing_ipc =
      lumetra::test::AllBytesOf(events[1].event_bytes, lumetra::kIpcEventDetailsFieldId);
  ASSERT_EQ(1u, processing_ipc.size());
  EXPECT_EQ("pexa.Interface", lumetra::test::BytesOf(processing_ipc[0], 3));
  // Only field 3 is present, because the processing slice's lambda writes just the interface name.
  EXPECT_EQ((std::vector<uint32_t>{3}), lumetra::test::FieldIds(processing_ipc[0]));
  EXPECT_FALSE(lumetra::test::Has(events[0].event_bytes, lumetra::kIpcEventDetailsFieldId));
  EXPECT_EQ(2, events[2].type);
  EXPECT_EQ(1'025'000'000u, events[2].timestamp);
  EXPECT_EQ("LongTaskTracker", events[3].name);
  EXPECT_EQ(1'000'000'000u, events[3].timestamp);
  EXPECT_EQ(3u, events[3].clock_id);
  EXPECT_EQ(1'025'000'000u, events[4].timestamp);
  for (const auto& e : events) {
    EXPECT_TRUE(e.has_track);
    EXPECT_EQ(events[0].track_uuid, e.track_uuid);
  }
  // The long-task slice names the task's origin and its IPC interface.
  EXPECT_TRUE(lumetra::test::Has(events[3].event_bytes, 5));
  const std::string ipc = lumetra::test::BytesOf(events[3].event_bytes, 38);
  EXPECT_EQ("pexa.Interface", lumetra::test::BytesOf(ipc, 3));
  EXPECT_EQ(77u, lumetra::test::IntOf(ipc, 2));
  // The order matches the appends: name, hash, reply flag, then method id.
  EXPECT_EQ((std::vector<uint32_t>{3, 2, 5, 4}), lumetra::test::FieldIds(ipc));
}

TEST(LongTaskTrackerTest, IpcMethodIsWrittenAsAnInternedCodeAddress) {
  // The test main installs the metrics library's module lookup.
  const auto events =
      LongTaskEventsFor(25000, true, /*interesting=*/true,
                        reinterpret_cast<const void*>(&AnIpcMethodOfThisExecutable));
  ASSERT_EQ(5u, events.size());
  const std::string ipc = lumetra::test::BytesOf(events[3].event_bytes, 38);
  EXPECT_EQ(1u, lumetra::test::IntOf(ipc, 4));
  // Without a method there are no IPC details on the long-task slice; the processing slice
  // still names the interface.
  const auto without = LongTaskEventsFor(25000, true, /*interesting=*/true);
  ASSERT_EQ(5u, without.size());
  // A null method fails the three-way check, so the long-task slice gets no IPC details at all.
  EXPECT_FALSE(lumetra::test::Has(without[3].event_bytes, 38));
  EXPECT_EQ("pexa.Interface",
            lumetra::test::BytesOf(lumetra::test::BytesOf(without[1].event_bytes, 38), 3));
}

TEST(TaskScopesTest, PriorityScopesNestAndDefaultToUserBlocking) {
  // With no scope open, the thread's priority reads as user blocking.
  EXPECT_EQ(CurrentThreadTaskPriority(), TaskPriority::kUserBlocking);
  {
    TaskPriorityScope outer(TaskPriority::kBestEffort);
    {
      TaskPriorityScope inner(TaskPriority::kUserVisible);
      EXPECT_EQ(CurrentThreadTaskPriority(), TaskPriority::kUserVisible);
    }
    EXPECT_EQ(CurrentThreadTaskPriority(), TaskPriority::kBestEffort);
  }
  EXPECT_EQ(CurrentThreadTaskPriority(), TaskPriority::kUserBlocking);
}

TEST(TaskScopesTest, SequenceLocalValuesAreDestroyedLastFirst) {
  std::vector<int> destroyed;
  // A static lets the captureless lambda below convert to DestroyFunction while still reaching the
  // result vector.
  static std::vector<int>* sink;
  sink = &destroyed;
  auto record = [](void* storage) {
    // storage points at the stored void*, so dereferencing it yields the integer given to Set.
    sink->push_back(static_cast<int>(reinterpret_cast<intptr_t>(*static_cast<void**>(storage))));
  };
  {
    SequenceLocalValues values;
    values.Set(1, reinterpret_cast<void*>(intptr_t{10}), record);
    values.Set(2, reinterpret_cast<void*>(intptr_t{20}), record);
    // A null destroy function is skipped, so 30 never shows up in the result.
    values.Set(3, reinterpret_cast<void*>(intptr_t{30}), nullptr);
    SequenceLocalValuesScope scope(&values);
    EXPECT_EQ(SequenceLocalValuesScope::Current(), &values);
    EXPECT_EQ(values.Get(2), reinterpret_cast<void*>(intptr_t{20}));
  }
  EXPECT_EQ(SequenceLocalValuesScope::Current(), nullptr);
  // The scope is destroyed before the values, clearing Current, and the values are destroyed
  // newest first: 20, then 10.
  EXPECT_EQ(destroyed, (std::vector<int>{20, 10}));
}

}  // namespace
}  // namespace base
