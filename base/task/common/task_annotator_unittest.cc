#include "base/task/common/task_annotator.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/location.h"
#include "base/time/tick_clock.h"
#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base {
namespace {

// Each task of a chain posts the next from inside its run; posting sites differ by line.
Location SiteOf(int i) {
  static const char* const kFile = "../../base/task/common/chain.cc";
  return Location("Post", kFile, 100 + i);
}

TEST(TaskAnnotatorTest, TaskPostedOutsideAnyTaskKeepsAnEmptyProvenance) {
  TaskAnnotator annotator;
  PendingTask task(FROM_HERE, DoNothing());
  annotator.WillQueueTask("Test PostTask", task);
  for (const void* pc : task.task_backtrace)
    EXPECT_EQ(pc, nullptr);
  EXPECT_FALSE(task.task_backtrace_overflow);
  EXPECT_EQ(task.ipc_hash, 0u);
  EXPECT_EQ(task.ipc_interface_name, nullptr);
}

TEST(TaskAnnotatorTest, BacktraceHoldsTheFourNearestPostingSites) {
  TaskAnnotator annotator;
  std::vector<PendingTask> chain;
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
  EXPECT_TRUE(sixth.task_backtrace_overflow);
}

TEST(TaskAnnotatorTest, AnnotatedTaskIsNotAnnotatedAgain) {
  TaskAnnotator annotator;
  PendingTask parent(SiteOf(1), DoNothing());
  PendingTask task(SiteOf(2), DoNothing());
  const void* const marker = &annotator;
  task.task_backtrace[0] = marker;
  parent.task = BindOnce(
      [](TaskAnnotator* annotator, PendingTask* task) {
        IpcHashScope scope("test.mojom.Widget");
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
    IpcHashScope scope("test.mojom.Widget");
    annotator.WillQueueTask("Test PostTask", inside);
    annotator.WillQueueTask("Test PostTask", parent);
  }
  EXPECT_STREQ(inside.ipc_interface_name, "test.mojom.Widget");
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
  EXPECT_EQ(after_inner, &outer);
  EXPECT_EQ(TaskAnnotator::CurrentTaskForThread(), nullptr);
  EXPECT_TRUE(outer.task.is_null());  // Consumed.
}

TEST(TaskAnnotatorDeathTest, RunningAnEmptyTaskEndsTheProcess) {
  TaskAnnotator annotator;
  PendingTask task;
  EXPECT_DEATH(annotator.RunTask(task), "");
}

TEST(TaskAnnotatorTest, TraceIdJoinsSequenceNumberAndAnnotator) {
  TaskAnnotator annotator;
  PendingTask task;
  task.sequence_num = -1;
  const uint64_t id = annotator.GetTaskTraceId(task);
  EXPECT_EQ(id >> 32, 0xFFFFFFFFu);
  EXPECT_EQ(id & 0xFFFFFFFFu, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&annotator)));
}

class StepClock : public TickClock {
 public:
  TimeTicks NowTicks() const override { return now; }
  TimeTicks now;
};

// Collects the names of the events written while it is installed.
class RecordingSink : public lumetra::TrackEventSink {
 public:
  RecordingSink() : previous_(lumetra::SetTrackEventSink(this)) {}
  ~RecordingSink() override { lumetra::SetTrackEventSink(previous_); }
  void OnTrackEvent(const lumetra::TrackEvent& event) override { names.push_back(event.name); }
  std::vector<std::string> names;

 private:
  lumetra::TrackEventSink* previous_;
};

int LongTaskEventsFor(int64_t duration_us, bool tracing) {
  auto& registry = lumetra::TrackEventCategoryRegistry::Get();
  if (tracing)
    registry.EnableCategoryForInstance(lumetra::kCategorySchedulerLongTasks, 0);
  RecordingSink sink;
  TaskAnnotator annotator;
  PendingTask task(FROM_HERE, DoNothing());
  StepClock clock;
  const TimeTicks start = TimeTicks::FromInternalValue(1'000'000);
  {
    LongTaskTracker tracker(&clock, task, &annotator, start);
    EXPECT_EQ(LongTaskTracker::Current(), &tracker);
    clock.now = start + TimeDelta::FromMicroseconds(duration_us);
  }
  EXPECT_EQ(LongTaskTracker::Current(), nullptr);
  if (tracing)
    registry.DisableCategoryForInstance(lumetra::kCategorySchedulerLongTasks, 0);
  return static_cast<int>(std::count(sink.names.begin(), sink.names.end(), "LongTaskTracker"));
}

TEST(LongTaskTrackerTest, ReportsTasksOfFourMillisecondsOrMoreWhileTracing) {
  struct Case {
    int64_t duration_us;
    bool tracing;
    int events;
  } cases[] = {{3999, true, 0}, {4000, true, 1}, {25000, true, 1}, {25000, false, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(LongTaskEventsFor(c.duration_us, c.tracing), c.events) << c.duration_us;
}

TEST(TaskScopesTest, PriorityScopesNestAndDefaultToUserBlocking) {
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
  static std::vector<int>* sink;
  sink = &destroyed;
  auto record = [](void* storage) {
    sink->push_back(static_cast<int>(reinterpret_cast<intptr_t>(*static_cast<void**>(storage))));
  };
  {
    SequenceLocalValues values;
    values.Set(1, reinterpret_cast<void*>(intptr_t{10}), record);
    values.Set(2, reinterpret_cast<void*>(intptr_t{20}), record);
    values.Set(3, reinterpret_cast<void*>(intptr_t{30}), nullptr);
    SequenceLocalValuesScope scope(&values);
    EXPECT_EQ(SequenceLocalValuesScope::Current(), &values);
    EXPECT_EQ(values.Get(2), reinterpret_cast<void*>(intptr_t{20}));
  }
  EXPECT_EQ(SequenceLocalValuesScope::Current(), nullptr);
  EXPECT_EQ(destroyed, (std::vector<int>{20, 10}));
}

}  // namespace
}  // namespace base
