/*
 * Each test runs on a fresh std::thread, so it gets a brand-new tracker from the thread-local
 * slot, untouched by other tests. The threads are joined before any shared state is checked. The
 * last test turns the process-wide capture mode on and restores it to disabled before it returns.
 */
#include "base/trace_event/heap_profiler_allocation_context_tracker.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/metrics/thread_name_capture.h"

namespace base {
namespace {

// The entries are copied into strings, so EXPECT_EQ compares their text rather than their
// pointers.
std::vector<std::string> Contexts(const AllocationContextTracker& tracker) {
  return std::vector<std::string>(tracker.task_contexts().begin(), tracker.task_contexts().end());
}

TEST(AllocationContextTrackerTest, TaskContextsNestOverUntrackedTask) {
  std::thread([] {
    AllocationContextTracker* tracker = AllocationContextTracker::GetInstanceForCurrentThread();
    ASSERT_NE(tracker, nullptr);
    // A second request on the same thread returns the same tracker instead of building another.
    EXPECT_EQ(tracker, AllocationContextTracker::GetInstanceForCurrentThread());
    // A new tracker already holds the bottom entry.
    EXPECT_EQ(Contexts(*tracker), std::vector<std::string>{"UntrackedTask"});
    tracker->PushCurrentTaskContext("Outer");
    tracker->PushCurrentTaskContext("Inner");
    EXPECT_EQ(Contexts(*tracker), (std::vector<std::string>{"UntrackedTask", "Outer", "Inner"}));
    tracker->PopCurrentTaskContext();
    tracker->PopCurrentTaskContext();
    // The bottom entry stays, however often it is popped.
    tracker->PopCurrentTaskContext();
    tracker->PopCurrentTaskContext();
    EXPECT_EQ(Contexts(*tracker), std::vector<std::string>{"UntrackedTask"});
  }).join();
}

TEST(AllocationContextTrackerTest, PushesBeyondSixteenArePairedWithTheirPops) {
  std::thread([] {
    AllocationContextTracker* tracker = AllocationContextTracker::GetInstanceForCurrentThread();
    // These 15 names plus the bottom entry make 16 entries, exactly kMaxTaskDepth, so the next
    // push is refused.
    static const char* const kNames[] = {"t1", "t2",  "t3",  "t4",  "t5",  "t6",  "t7", "t8",
                                         "t9", "t10", "t11", "t12", "t13", "t14", "t15"};
    for (const char* name : kNames)
      tracker->PushCurrentTaskContext(name);
    ASSERT_EQ(tracker->task_contexts().size(), 16u);
    // Both of these pushes are refused, which leaves the count of dropped pushes at 2.
    tracker->PushCurrentTaskContext("overflow-a");
    tracker->PushCurrentTaskContext("overflow-b");
    EXPECT_EQ(tracker->task_contexts().size(), 16u);
    EXPECT_STREQ(tracker->task_contexts().back(), "t15");
    // The two pops of the refused pushes leave the stack alone; the next removes "t15".
    tracker->PopCurrentTaskContext();
    tracker->PopCurrentTaskContext();
    EXPECT_STREQ(tracker->task_contexts().back(), "t15");
    // With the count back at 0, this pop removes a stored entry.
    tracker->PopCurrentTaskContext();
    EXPECT_STREQ(tracker->task_contexts().back(), "t14");
  }).join();
}

TEST(AllocationContextTrackerTest, ThreadNamesAreKeptOnlyWhileCaptureIsOn) {
  // The test needs capture off at the start, so that the first name is ignored.
  ASSERT_EQ(AllocationContextTracker::capture_mode(), 0);
  std::thread([] {
    AllocationContextTracker::SetCurrentThreadName("Ignored");
    // GetInstanceForCurrentThread builds a tracker whatever the mode is. Only the name was
    // skipped, so the name stays null.
    EXPECT_EQ(AllocationContextTracker::GetInstanceForCurrentThread()->thread_name(), nullptr);
  }).join();
  // Any nonzero mode turns capture on.
  AllocationContextTracker::SetCaptureMode(1);
  const char* seen = nullptr;
  const char* through_hook = nullptr;
  std::thread([&] {
    AllocationContextTracker::SetCurrentThreadName("Worker");
    AllocationContextTracker::SetCurrentThreadName(nullptr);  // Keeps the name.
    // `seen` is written on the worker thread and read only after join.
    seen = AllocationContextTracker::GetInstanceForCurrentThread()->thread_name();
    // The platform's thread-naming hook lands in the same tracker.
    SetThreadNameForAllocationContext("Renamed");
    through_hook = GetThreadNameForAllocationContext();
  }).join();
  // The mode is reset before the checks, so the global state is restored even when an expectation
  // fails. The last check expects the thread-name capture side to report disabled after this
  // reset.
  AllocationContextTracker::SetCaptureMode(AllocationContextTracker::kCaptureModeDisabled);
  EXPECT_STREQ(seen, "Worker");
  EXPECT_STREQ(through_hook, "Renamed");
  EXPECT_FALSE(IsThreadNameCaptureEnabled());
}

}  // namespace
}  // namespace base
