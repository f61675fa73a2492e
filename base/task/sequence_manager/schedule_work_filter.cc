/*
 * Keeps the pump wake-up decision in one atomic word of three flags (in-work 1, pending 2 and
 * bound 4). Each method changes the word with a single read-modify-write and answers from the
 * value it replaced. WorkUnitCounter keeps a per-thread id in a thread-local slot, created on
 * first use.
 */
#include "base/task/sequence_manager/schedule_work_filter.h"

#include <utility>

#include "base/threading/thread_local_storage.h"

namespace base::sequence_manager::internal {

ScheduleWorkFilter::ScheduleWorkFilter(ScopedRefPtr<ThreadBinding> thread_binding)
    : thread_binding_(std::move(thread_binding)) {}

ScheduleWorkFilter::~ScheduleWorkFilter() = default;

ScheduleDecision ScheduleWorkFilter::BindToCurrentThread() {
  const uint32_t previous = state_.fetch_or(kBound);
  return (previous & kPending) ? ScheduleDecision::kScheduleNow : ScheduleDecision::kNotNeeded;
}

ScheduleDecision ScheduleWorkFilter::OnWorkRequested() {
  const uint32_t previous = state_.fetch_or(kPending);
  // Only a previous value of exactly 4 wakes the pump: unbound (0), or already pending or in work
  // (6, 5), leaves the request to binding or to the running callback.
  return previous == kIdle ? ScheduleDecision::kScheduleNow : ScheduleDecision::kNotNeeded;
}

ScheduleDecision ScheduleWorkFilter::OnDelayedWorkRequested() {
  return state_.load() == kIdle ? ScheduleDecision::kScheduleNow : ScheduleDecision::kNotNeeded;
}

void ScheduleWorkFilter::OnWorkStarted() {
  state_.exchange(kInWorkState);
}

ScheduleDecision ScheduleWorkFilter::DidCheckForMoreWork(int64_t next_work) {
  if (next_work == 0) {
    state_.store(kWorkPending);
    return ScheduleDecision::kScheduleNow;
  }
  // Clearing in-work keeps any pending flag, so a request that arrived during the callback leaves
  // the state at 6 and the answer ScheduleNow.
  const uint32_t previous = state_.fetch_and(~kInWork);
  return (previous & kPending) ? ScheduleDecision::kScheduleNow : ScheduleDecision::kNotNeeded;
}

namespace {
void DeleteCounter(void* value) {
  delete static_cast<WorkUnitCounter*>(value);
}
ThreadLocalStorage::Slot& CounterSlot() {
  static ThreadLocalStorage::Slot* slot = new ThreadLocalStorage::Slot(&DeleteCounter);
  return *slot;
}
}  // namespace

WorkUnitCounter* WorkUnitCounter::GetForCurrentThread() {
  ThreadLocalStorage::Slot& slot = CounterSlot();
  auto* counter = static_cast<WorkUnitCounter*>(slot.Get());
  if (!counter) {
    counter = new WorkUnitCounter;
    slot.Set(counter);
  }
  return counter;
}

void WorkUnitCounter::IncrementWorkId() {
  uint32_t next = work_id_.load(std::memory_order_relaxed) + 1;
  if (next == 0)
    next = 1;
  work_id_.store(next, std::memory_order_release);
}

}  // namespace base::sequence_manager::internal
