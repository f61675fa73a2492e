/*
 * Picks the work queue the sequence manager runs next. Every added task queue puts its delayed and
 * its immediate work queue into two WorkQueueSets indexed by priority. The sets report when a
 * priority's set becomes empty or non-empty, and the selector keeps a count per priority plus a
 * 64-bit mask of the priorities that have work. A choice takes the lowest set bit, which is the
 * highest priority, then the older task of the two kinds at that priority. After
 * kMaxDelayedStarvationTasks delayed picks in a row while immediate work waited, an immediate
 * queue is chosen.
 */
#include "base/task/sequence_manager/task_queue_selector.h"

#include <utility>

#include "base/check.h"
#include "base/json/values.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager::internal {

TaskQueueSelector::TaskQueueSelector(ScopedRefPtr<ThreadBinding> thread_binding,
                                     size_t priority_count)
    : thread_binding_(std::move(thread_binding)),
      non_empty_set_counts_(priority_count, 0),
      delayed_work_queue_sets_("delayed", this, priority_count),
      immediate_work_queue_sets_("immediate", this, priority_count) {
  // The limit of 64 comes from the single bit per priority in the 64-bit active_priorities_ mask.
  CHECK(priority_count >= 1 && priority_count <= 64);
}

TaskQueueSelector::~TaskQueueSelector() = default;

void TaskQueueSelector::AddQueue(TaskQueueImpl* queue, QueuePriority priority) {
  thread_binding_->CheckValidSequence();
  delayed_work_queue_sets_.AddQueue(queue->delayed_work_queue(), priority);
  immediate_work_queue_sets_.AddQueue(queue->immediate_work_queue(), priority);
}

void TaskQueueSelector::RemoveQueue(TaskQueueImpl* queue) {
  thread_binding_->CheckValidSequence();
  // A disabled queue was already taken out of both sets by DisableQueue, so there is nothing to
  // remove.
  if (!queue->IsQueueEnabled())
    return;
  delayed_work_queue_sets_.RemoveQueue(queue->delayed_work_queue());
  immediate_work_queue_sets_.RemoveQueue(queue->immediate_work_queue());
}

void TaskQueueSelector::SetQueuePriority(TaskQueueImpl* queue, QueuePriority priority) {
  CHECK_LT(priority, priority_count());
  thread_binding_->CheckValidSequence();
  if (queue->IsQueueEnabled()) {
    delayed_work_queue_sets_.ChangeSetIndex(queue->delayed_work_queue(), priority);
    immediate_work_queue_sets_.ChangeSetIndex(queue->immediate_work_queue(), priority);
  } else {
    // A disabled queue is in no set, so only the work queues' stored set index changes.
    queue->delayed_work_queue()->AssignSetIndex(priority);
    queue->immediate_work_queue()->AssignSetIndex(priority);
  }
}

void TaskQueueSelector::EnableQueue(TaskQueueImpl* queue) {
  thread_binding_->CheckValidSequence();
  const QueuePriority priority = queue->GetQueuePriority();
  delayed_work_queue_sets_.AddQueue(queue->delayed_work_queue(), priority);
  immediate_work_queue_sets_.AddQueue(queue->immediate_work_queue(), priority);
  if (observer_)
    observer_->QueueEnabled(queue);
}

void TaskQueueSelector::DisableQueue(TaskQueueImpl* queue) {
  thread_binding_->CheckValidSequence();
  delayed_work_queue_sets_.RemoveQueue(queue->delayed_work_queue());
  immediate_work_queue_sets_.RemoveQueue(queue->immediate_work_queue());
}

void TaskQueueSelector::WorkQueueSetBecameEmpty(size_t set_index) {
  CHECK_LT(set_index, non_empty_set_counts_.size());
  // Each priority's count covers both the delayed and the immediate set, so its bit clears only
  // when both sets are empty.
  if (--non_empty_set_counts_[set_index] == 0)
    active_priorities_ &= ~(uint64_t{1} << set_index);
}

void TaskQueueSelector::WorkQueueSetBecameNonEmpty(size_t set_index) {
  CHECK_LT(set_index, non_empty_set_counts_.size());
  if (++non_empty_set_counts_[set_index] == 1) {
    const bool was_idle = active_priorities_ == 0;
    active_priorities_ |= uint64_t{1} << set_index;
    // WorkAvailable fires only on the change from no work at any priority to some work.
    if (was_idle && observer_)
      observer_->WorkAvailable();
  }
}

std::optional<QueuePriority> TaskQueueSelector::HighestPendingPriority(
    SelectionOption option) const {
  if (active_priorities_ == 0)
    return std::nullopt;
  // The lowest set bit is the highest pending priority; for example, a mask of 0b0110 gives
  // priority 1.
  const size_t first = static_cast<size_t>(__builtin_ctzll(active_priorities_));
  if (option == SelectionOption::kDefault)
    return static_cast<QueuePriority>(first);
  // Without kDefault, priorities that have only delayed work are skipped in favour of the highest
  // priority with immediate work.
  for (size_t q = first; q < priority_count(); ++q) {
    if ((active_priorities_ >> q) & 1 && !immediate_work_queue_sets_.IsSetEmpty(q))
      return static_cast<QueuePriority>(q);
  }
  return std::nullopt;
}

WorkQueue* TaskQueueSelector::ChooseWorkQueue(SelectionOption option) {
  if (active_priorities_ == 0)
    return nullptr;
  const size_t p = static_cast<size_t>(__builtin_ctzll(active_priorities_));
  // kSkipDelayed ignores delayed work entirely and returns the oldest immediate queue at the
  // highest priority that has one.
  if (option == SelectionOption::kSkipDelayed) {
    for (size_t q = p; q < priority_count(); ++q) {
      if (!((active_priorities_ >> q) & 1))
        continue;
      if (auto top = immediate_work_queue_sets_.GetOldestQueueAndTaskOrderInSet(q))
        return top->first;
    }
    return nullptr;
  }
  auto immediate = immediate_work_queue_sets_.GetOldestQueueAndTaskOrderInSet(p);
  WorkQueue* chosen = nullptr;
  if (immediate_starvation_count_ >= kMaxDelayedStarvationTasks && immediate) {
    chosen = immediate->first;
  } else {
    auto delayed = delayed_work_queue_sets_.GetOldestQueueAndTaskOrderInSet(p);
    if (!immediate) {
      chosen = delayed ? delayed->first : nullptr;
    } else if (!delayed) {
      chosen = immediate->first;
    } else {
      // The older task order wins; on a tie, the delayed queue is chosen.
      chosen = immediate->second < delayed->second ? immediate->first : delayed->first;
    }
  }
  // The chosen priority's bit is set, so at least one of the two sets has a queue.
  CHECK(chosen);
  // The counter grows only when a delayed queue wins while immediate work waits at the same
  // priority; any other choice resets it to zero.
  if (chosen->queue_type() == WorkQueue::QueueType::kDelayed &&
      !immediate_work_queue_sets_.IsSetEmpty(p)) {
    ++immediate_starvation_count_;
  } else {
    immediate_starvation_count_ = 0;
  }
  return chosen;
}

ValueDict TaskQueueSelector::AsValue() const {
  ValueDict dict;
  dict.Set("immediate_starvation_count", static_cast<int>(immediate_starvation_count_));
  return dict;
}

}  // namespace base::sequence_manager::internal
