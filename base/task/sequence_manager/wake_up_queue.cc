/*
 * Keeps one wake-up entry per task queue in an intrusive min-heap keyed on each wake-up's latest
 * allowed time, so the top entry is the one that must fire first. SetNextWakeUpForQueue is the
 * only way entries are added, replaced or erased, and it compares the top before and after the
 * edit so that OnNextWakeUpChanged runs only when the earliest wake-up really changed.
 * MoveReadyDelayedTasksToWorkQueues and RemoveAllCanceledDelayedTasksFromFront loop on the top
 * entry and rely on the task queue they call to re-register or drop that entry, which reshapes the
 * heap between iterations. The two subclasses differ only in whether a change reaches the sequence
 * manager.
 */
#include "base/task/sequence_manager/wake_up_queue.h"

#include <utility>

#include "base/json/values.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager::internal {

// Stores the entry's heap position in its task queue, which is how SetNextWakeUpForQueue later
// finds the slot for ReplaceAt or EraseAt without a search.
void WakeUpQueue::ScheduledWakeUpIndex::Set(ScheduledWakeUp& e, size_t index) {
  e.queue->set_wake_up_heap_index(index);
}

WakeUpQueue::WakeUpQueue(ScopedRefPtr<ThreadBinding> thread_binding)
    : thread_binding_(std::move(thread_binding)) {}

// Resets every still-registered queue's index to kNoIndex so no queue keeps a position into a heap
// that no longer exists.
WakeUpQueue::~WakeUpQueue() {
  for (const ScheduledWakeUp& e : heap_.data()) {
    thread_binding_->CheckValidSequence();
    e.queue->set_wake_up_heap_index(internal::kNoIndex);
  }
}

void WakeUpQueue::SetNextWakeUpForQueue(TaskQueueImpl* queue, CachedNow* lazy_now,
                                        std::optional<WakeUp> wake_up) {
  thread_binding_->CheckValidSequence();
  // Taken before the edit so the change test below covers replacement, insertion and removal
  // alike; operator== compares time, leeway and policy, so a leeway-only change is still reported.
  const std::optional<WakeUp> previous = GetNextDelayedWakeUp();
  const size_t index = queue->wake_up_heap_index();
  if (wake_up) {
    if (index != internal::kNoIndex)
      heap_.ReplaceAt(index, {*wake_up, queue});
    else
      heap_.Insert({*wake_up, queue});
  } else if (index != internal::kNoIndex) {
    heap_.EraseAt(index);
  }
  const std::optional<WakeUp> next = GetNextDelayedWakeUp();
  if (previous != next)
    OnNextWakeUpChanged(lazy_now, next);
}

void WakeUpQueue::MoveReadyDelayedTasksToWorkQueues(CachedNow* lazy_now,
                                                    EnqueueOrder enqueue_order) {
  if (heap_.empty())
    return;
  bool woke_any = false;
  // Each OnWakeUp must remove or replace the top entry, or this loop would not end.
  while (!heap_.empty() && heap_.top().wake_up.earliest_time() <= lazy_now->Now()) {
    thread_binding_->CheckValidSequence();
    heap_.top().queue->OnWakeUp(lazy_now, enqueue_order);
    woke_any = true;
  }
  if (!woke_any)
    return;
  // Lets the top queue recompute its wake-up until the top entry stays the same queue after the
  // update.
  while (!heap_.empty()) {
    TaskQueueImpl* before = heap_.top().queue;
    before->UpdateWakeUp(lazy_now);
    if (heap_.empty() || heap_.top().queue == before)
      break;
  }
}

std::optional<WakeUp> WakeUpQueue::GetNextDelayedWakeUp() const {
  if (heap_.empty())
    return std::nullopt;
  return heap_.top().wake_up;
}

bool WakeUpQueue::has_pending_high_resolution_tasks() const {
  return !heap_.empty() && heap_.top().wake_up.delay_policy == DelayPolicy::kPrecise;
}

void WakeUpQueue::RemoveAllCanceledDelayedTasksFromFront(CachedNow* lazy_now) {
  while (!heap_.empty()) {
    thread_binding_->CheckValidSequence();
    if (!heap_.top().queue->TrimCancelledDelayedTasks(lazy_now))
      break;
  }
}

ValueDict WakeUpQueue::AsValue(TimeTicks now) const {
  ValueDict dict;
  dict.Set("name", GetName());
  dict.Set("registered_delay_count", static_cast<int>(heap_.size()));
  if (!heap_.empty()) {
    // Measured from the wake-up's nominal time, so an overdue wake-up gives a negative delay.
    const TimeDelta delay = heap_.top().wake_up.time - now;
    dict.Set("next_delay_ms", delay.InMillisecondsF());
  }
  return dict;
}

DefaultWakeUpQueue::DefaultWakeUpQueue(ScopedRefPtr<ThreadBinding> thread_binding,
                                       SequenceManagerImpl* sequence_manager)
    : WakeUpQueue(std::move(thread_binding)), sequence_manager_(sequence_manager) {}

DefaultWakeUpQueue::~DefaultWakeUpQueue() = default;

void DefaultWakeUpQueue::UnregisterQueue(TaskQueueImpl* queue) {
  // The clock is read only if something below asks for the time.
  CachedNow lazy_now(sequence_manager_->main_thread_clock());
  SetNextWakeUpForQueue(queue, &lazy_now, std::nullopt);
}

void DefaultWakeUpQueue::OnNextWakeUpChanged(CachedNow* lazy_now, std::optional<WakeUp> wake_up) {
  sequence_manager_->SetNextWakeUp(lazy_now, wake_up);
}

NonWakingWakeUpQueue::NonWakingWakeUpQueue(ScopedRefPtr<ThreadBinding> thread_binding)
    : WakeUpQueue(std::move(thread_binding)) {}

NonWakingWakeUpQueue::~NonWakingWakeUpQueue() = default;

void NonWakingWakeUpQueue::UnregisterQueue(TaskQueueImpl* queue) {
  // A null lazy_now is enough here because this class's OnNextWakeUpChanged ignores it.
  SetNextWakeUpForQueue(queue, nullptr, std::nullopt);
}

void NonWakingWakeUpQueue::OnNextWakeUpChanged(CachedNow*, std::optional<WakeUp>) {}

}  // namespace base::sequence_manager::internal
