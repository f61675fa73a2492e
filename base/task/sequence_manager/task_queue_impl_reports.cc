// Whole-queue operations of a task queue: the state dump and the early removal of cancelled
// tasks (from the delayed heap's top, from the whole heap, from the immediate queues).

#include <algorithm>
#include <string>
#include <utility>

#include "absl/container/inlined_vector.h"

#include "base/check.h"
#include "base/crash_key.h"
#include "base/json/values.h"
#include "base/strings/number_conversions.h"
#include "base/strings/string_printf.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "tracing/client/track_event_category_registry.h"

namespace base::sequence_manager::internal {

namespace {

// Six crash keys that hold the sizes of the three immediate-side containers before and after
// RemoveCancelledTasks.
struct RemovalCrashKeys {
  CrashKey pre_incoming;
  CrashKey post_incoming;
  CrashKey pre_immediate;
  CrashKey post_immediate;
  CrashKey pre_delayed;
  CrashKey post_delayed;
};

const RemovalCrashKeys& GetRemovalCrashKeys() {
  // As a function-local static, the keys are allocated once, on first use, and C++ makes that
  // initialization thread-safe.
  static const RemovalCrashKeys keys = {
      AllocateCrashKey("pre_rct_immediate_incoming_queue_size", 32),
      AllocateCrashKey("post_rct_immediate_incoming_queue_size", 32),
      AllocateCrashKey("pre_rct_immediate_work_queue_size", 32),
      AllocateCrashKey("post_rct_immediate_work_queue_size", 32),
      AllocateCrashKey("pre_rct_delayed_work_queue_size", 32),
      AllocateCrashKey("post_rct_delayed_work_queue_size", 32),
  };
  return keys;
}

void SetSizeKey(CrashKey key, size_t size) {
  // The size is stored as a decimal string.
  SetCrashKeyValue(key, Uint64ToString(size));
}

}  // namespace

// Holds the lock for the whole dump because it reads the incoming queue. An unregistered queue
// reports only its name and that flag. The queue's address, printed in hex, serves as its id.
ValueDict TaskQueueImpl::AsValue(TimeTicks now, bool force_verbose) const {
  AutoLock hold(any_thread_lock_);
  ValueDict state;
  state.Set("name", GetName());
  if (any_thread_.unregistered) {
    state.Set("unregistered", true);
    return state;
  }
  state.Set(
      "task_queue_id",
      StringPrintf("0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this))));
  state.Set("enabled", IsQueueEnabled());
  state.Set("any_thread_.immediate_incoming_queuesize",
            static_cast<int>(any_thread_.immediate_incoming_queue.size()));
  const DelayedTaskHeap& heap = main_thread_state_.delayed_incoming_queue;
  state.Set("delayed_incoming_queue_size", static_cast<int>(heap.size()));
  state.Set("immediate_work_queue_size",
            static_cast<int>(main_thread_state_.immediate_work_queue->Size()));
  state.Set("delayed_work_queue_size",
            static_cast<int>(main_thread_state_.delayed_work_queue->Size()));
  if (!heap.empty()) {
    // The delay is measured against NowTicks rather than the now argument, and it is negative when
    // the top task is already due.
    const TimeDelta delay = heap.top().delayed_run_time - NowTicks();
    state.Set("delay_to_next_task_ms", delay.InMillisecondsF());
  }
  if (main_thread_state_.current_fence) {
    ValueDict fence;
    fence.Set(
        "enqueue_order",
        static_cast<int>(static_cast<uint32_t>(main_thread_state_.current_fence->enqueue_order)));
    // A fence that carries a run time came from a delayed fence activated during a wake-up.
    fence.Set("activated_in_wake_up",
              !main_thread_state_.current_fence->delayed_run_time.is_null());
    state.SetDict("current_fence", std::move(fence));
  }
  if (main_thread_state_.delayed_fence) {
    state.Set("delayed_fence_seconds_from_now",
              (*main_thread_state_.delayed_fence - now).InSecondsF());
  }
  // Full task lists are added only when forced or when the verbose-snapshot tracing category is
  // on; heap tasks are listed in storage order, not in run order.
  if (force_verbose || lumetra::IsCategoryEnabled(
                           lumetra::kCategoryDisabledByDefaultSequenceManagerVerboseSnapshots)) {
    ValueList incoming;
    for (const PendingTask& task : any_thread_.immediate_incoming_queue)
      incoming.Append(task.AsValue(now));
    state.Set("immediate_incoming_queue", std::move(incoming));
    state.Set("delayed_work_queue", main_thread_state_.delayed_work_queue->AsValue(now));
    state.Set("immediate_work_queue", main_thread_state_.immediate_work_queue->AsValue(now));
    ValueList delayed;
    for (const PendingTask& task : heap.data())
      delayed.Append(task.AsValue(now));
    state.Set("delayed_incoming_queue", std::move(delayed));
  }
  state.Set("priority", static_cast<int>(GetQueuePriority()));
  return state;
}

// Looks only at the heap top and stops at the first live task, so cancelled tasks deeper in the
// heap remain. Returns whether anything was removed, and recomputes the wake-up before the removed
// tasks are destroyed.
bool TaskQueueImpl::TrimCancelledDelayedTasks(CachedNow* lazy_now) {
  DelayedTaskHeap& heap = main_thread_state_.delayed_incoming_queue;
  absl::InlinedVector<PendingTask, 8> removed;
  while (!heap.empty()) {
    const PendingTask& top = heap.top();
    CHECK(!top.task.is_null());
    if (!top.task.IsCancelled())
      break;
    removed.push_back(heap.TakeTop());
  }
  if (removed.empty())
    return false;
  UpdateWakeUp(lazy_now);
  while (!removed.empty())
    removed.pop_back();
  return true;
}

// Removes cancelled tasks from anywhere in the heap. stable_partition keeps the live tasks'
// relative order but breaks the heap property, so the heap is rebuilt afterwards. Each removed
// task's heap index is cleared so it no longer refers to a slot.
void TaskQueueImpl::EraseCancelledFromDelayedHeap() {
  std::vector<PendingTask>& tasks = main_thread_state_.delayed_incoming_queue.mutable_data();
  // std::stable_partition asks for a temporary buffer without throwing, halving the request
  // after each failure, and falls back to rotations in place.
  auto split = std::stable_partition(
      tasks.begin(), tasks.end(), [](const PendingTask& task) { return !task.task.IsCancelled(); });
  absl::InlinedVector<PendingTask, 8> removed;
  for (auto it = split; it != tasks.end(); ++it) {
    it->ClearHeapIndex();
    removed.push_back(std::move(*it));
  }
  tasks.erase(split, tasks.end());
  if (removed.empty())
    return;
  main_thread_state_.delayed_incoming_queue.Rebuild();
  // Task destructors run only when the heap is whole again.
  while (!removed.empty())
    removed.pop_back();
}

void TaskQueueImpl::ReclaimMemory(TimeTicks now) {
  // An empty heap has nothing to reclaim and no wake-up to change.
  if (main_thread_state_.delayed_incoming_queue.empty())
    return;
  EraseCancelledFromDelayedHeap();
  // A destroyed task may have caused this queue to be unregistered.
  if (!main_thread_state_.delayed_work_queue)
    return;
  CachedNow lazy_now(now);
  UpdateWakeUp(&lazy_now);
}

// In the incoming queue, cancelled tasks give up only their closures under the lock. Entries with
// a null closure are then compacted away, and that also drops any entry whose closure was null
// before. The crash keys bracket each step with before and after sizes.
void TaskQueueImpl::RemoveCancelledTasks() {
  const RemovalCrashKeys& keys = GetRemovalCrashKeys();
  absl::InlinedVector<OnceClosure, 8> removed;
  {
    AutoLock hold(any_thread_lock_);
    WorkQueue::TaskDeque& incoming = any_thread_.immediate_incoming_queue;
    SetSizeKey(keys.pre_incoming, incoming.size());
    for (PendingTask& task : incoming) {
      if (task.task.IsCancelled())
        removed.push_back(std::move(task.task));
    }
    if (!removed.empty()) {
      // Compaction keeps the order of the remaining tasks; for example, A, B (cancelled), C
      // becomes A, C.
      auto out = incoming.begin();
      for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        if (it->task.is_null())
          continue;
        if (out != it)
          *out = std::move(*it);
        ++out;
      }
      incoming.erase(out, incoming.end());
    }
    SetSizeKey(keys.post_incoming, incoming.size());
  }
  // The work queues are cleaned outside the lock, since posting threads never touch them.
  WorkQueue* immediate = main_thread_state_.immediate_work_queue.get();
  SetSizeKey(keys.pre_immediate, immediate->Size());
  immediate->RemoveCancelledTasks(/*whole_queue=*/true);
  SetSizeKey(keys.post_immediate, immediate->Size());
  WorkQueue* delayed = main_thread_state_.delayed_work_queue.get();
  SetSizeKey(keys.pre_delayed, delayed->Size());
  delayed->RemoveCancelledTasks(/*whole_queue=*/true);
  SetSizeKey(keys.post_delayed, delayed->Size());
  // The collected closures are destroyed last, outside the lock.
}

}  // namespace base::sequence_manager::internal
