/*
 * Checks the filter's state word and decisions step by step along the sequences the controller
 * goes through. One test has four threads post while the test thread plays the bound thread. Other
 * tests check that WorkUnitCounter skips 0 when it wraps and is separate per thread.
 */
#include "base/task/sequence_manager/schedule_work_filter.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base::sequence_manager::internal {
namespace {

constexpr ScheduleDecision kNow = ScheduleDecision::kScheduleNow;
constexpr ScheduleDecision kNotNeeded = ScheduleDecision::kNotNeeded;

class ScheduleWorkFilterTest : public testing::Test {
 protected:
  // Each test gets a fresh filter, unbound with state 0.
  ScheduleWorkFilter filter_{MakeRefCounted<ThreadBinding>()};
};

TEST_F(ScheduleWorkFilterTest, OnlyTheFirstRequestOnAnIdleBoundFilterSchedules) {
  EXPECT_EQ(filter_.BindToCurrentThread(), kNotNeeded);
  EXPECT_EQ(filter_.state_for_testing(), ScheduleWorkFilter::kIdle);
  EXPECT_EQ(filter_.OnWorkRequested(), kNow);
  EXPECT_EQ(filter_.OnWorkRequested(), kNotNeeded);
  // The second request found pending already set, so the state stays at 6, pending and bound.
  EXPECT_EQ(filter_.state_for_testing(), ScheduleWorkFilter::kWorkPending);
}

TEST_F(ScheduleWorkFilterTest, RequestsBeforeBindingAreAnsweredAtBinding) {
  // Unbound, so requests only set pending, and the first wake-up comes from binding.
  EXPECT_EQ(filter_.OnWorkRequested(), kNotNeeded);
  EXPECT_EQ(filter_.OnWorkRequested(), kNotNeeded);
  EXPECT_EQ(filter_.BindToCurrentThread(), kNow);
}

TEST_F(ScheduleWorkFilterTest, RequestDuringWorkIsSeenWhenTheCallbackEnds) {
  filter_.BindToCurrentThread();
  filter_.OnWorkStarted();
  EXPECT_EQ(filter_.state_for_testing(), ScheduleWorkFilter::kInWorkState);
  // The running callback will see the request: no pump wake-up now.
  EXPECT_EQ(filter_.OnWorkRequested(), kNotNeeded);
  // The request set pending during the callback, so clearing in-work answers ScheduleNow instead
  // of dropping it.
  EXPECT_EQ(filter_.DidCheckForMoreWork(/*next_work=*/1), kNow);
}

TEST_F(ScheduleWorkFilterTest, CallbackWithoutRequestsReturnsToIdle) {
  filter_.BindToCurrentThread();
  filter_.OnWorkStarted();
  EXPECT_EQ(filter_.DidCheckForMoreWork(/*next_work=*/1), kNotNeeded);
  EXPECT_EQ(filter_.state_for_testing(), ScheduleWorkFilter::kIdle);
  EXPECT_EQ(filter_.OnWorkRequested(), kNow);
}

TEST_F(ScheduleWorkFilterTest, ImmediateWorkLeavesWorkPending) {
  filter_.BindToCurrentThread();
  filter_.OnWorkStarted();
  EXPECT_EQ(filter_.DidCheckForMoreWork(/*next_work=*/0), kNow);
  EXPECT_EQ(filter_.state_for_testing(), ScheduleWorkFilter::kWorkPending);
  EXPECT_EQ(filter_.OnWorkRequested(), kNotNeeded);
}

TEST_F(ScheduleWorkFilterTest, OnWorkStartedClearsPendingRequests) {
  filter_.BindToCurrentThread();
  EXPECT_EQ(filter_.OnWorkRequested(), kNow);
  filter_.OnWorkStarted();
  // OnWorkStarted wiped the pending flag from the earlier request, so the callback ends without
  // asking for another wake-up.
  EXPECT_EQ(filter_.DidCheckForMoreWork(1), kNotNeeded);
}

TEST_F(ScheduleWorkFilterTest, DelayedRequestsScheduleOnlyWhenIdle) {
  EXPECT_EQ(filter_.OnDelayedWorkRequested(), kNotNeeded);  // unbound
  filter_.BindToCurrentThread();
  EXPECT_EQ(filter_.OnDelayedWorkRequested(), kNow);  // idle
  filter_.OnWorkRequested();
  EXPECT_EQ(filter_.OnDelayedWorkRequested(), kNotNeeded);  // work pending (6)
  filter_.OnWorkStarted();
  EXPECT_EQ(filter_.OnDelayedWorkRequested(), kNotNeeded);  // in work (5)
}

// Requests from many threads while the bound thread runs callbacks: every request is either
// answered with a wake-up or seen by the callback that is running, never lost.
TEST_F(ScheduleWorkFilterTest, ConcurrentRequestsAreNeverLost) {
  filter_.BindToCurrentThread();
  // Four threads make 2000 requests each; wakeups counts ScheduleNow answers not yet served by a
  // callback.
  constexpr int kPosters = 4;
  std::atomic<int> wakeups{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < kPosters; ++i) {
    posters.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        if (filter_.OnWorkRequested() == kNow)
          wakeups.fetch_add(1);
      }
      finished.fetch_add(1);
    });
  }
  int callbacks = 0;
  for (;;) {
    // Serving one wake-up runs a callback, and a ScheduleNow at its end becomes another wake-up to
    // serve.
    if (wakeups.load() > 0) {
      wakeups.fetch_sub(1);
      ++callbacks;
      filter_.OnWorkStarted();
      if (filter_.DidCheckForMoreWork(1) == kNow)
        wakeups.fetch_add(1);
      continue;
    }
    // Each poster bumps finished after its last request, so once all four have finished, every
    // ScheduleNow they received is already in wakeups.
    if (finished.load() == kPosters && wakeups.load() == 0)
      break;
    std::this_thread::yield();
  }
  for (auto& t : posters)
    t.join();
  // Every request either woke the bound thread or was seen by the callback that ran: the
  // filter ends idle, with no request left pending.
  EXPECT_EQ(filter_.state_for_testing(), ScheduleWorkFilter::kIdle);
  EXPECT_GE(callbacks, 1);
}

TEST(WorkUnitCounterTest, IdNeverWrapsToZero) {
  WorkUnitCounter* counter = WorkUnitCounter::GetForCurrentThread();
  EXPECT_EQ(counter, WorkUnitCounter::GetForCurrentThread());
  // 0xFFFFFFFE steps to 0xFFFFFFFF and then to 1, skipping 0.
  counter->set_work_id_for_testing(0xFFFFFFFEu);
  counter->IncrementWorkId();
  EXPECT_EQ(counter->work_id(), 0xFFFFFFFFu);
  counter->IncrementWorkId();
  EXPECT_EQ(counter->work_id(), 1u);
}

TEST(WorkUnitCounterTest, EachThreadHasItsOwnCounter) {
  WorkUnitCounter* mine = WorkUnitCounter::GetForCurrentThread();
  WorkUnitCounter* other = nullptr;
  // Starting at 1234 shows the other thread really read its id, which is 0 on a fresh counter.
  uint32_t other_id = 1234;
  std::thread t([&] {
    other = WorkUnitCounter::GetForCurrentThread();
    other_id = other->work_id();
  });
  t.join();
  EXPECT_NE(mine, other);
  EXPECT_EQ(other_id, 0u);
}

}  // namespace
}  // namespace base::sequence_manager::internal
