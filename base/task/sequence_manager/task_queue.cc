/*
 * Maps queue name ids to printable text, records when a task starts and ends running, and defines
 * the constructors and destructors of the two small handles a client holds on a queue. A
 * TaskRunTiming is marked started and then finished, and each step reads wall time and thread time
 * only when the record was built to want them. An OnTaskPostedHandle keeps a raw queue pointer and
 * a thread binding reference. A QueueEnabledVoter casts its one vote at construction, against a
 * queue that must still be alive.
 */
#include "base/task/sequence_manager/task_queue.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/check.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_handle.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/threading/thread_restrictions.h"
#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base::sequence_manager {

namespace {

// Indexed by QueueNameId; GetQueueNameText reads it only for ids below kQueueNameCount.
constexpr const char* kQueueNames[kQueueNameCount] = {
    "UNKNOWN_TQ",
    "DEFAULT_TQ",
    "TASK_ENVIRONMENT_DEFAULT_TQ",
    "TEST2_TQ",
    "TEST_TQ",
    "CONTROL_TQ",
    "SUBTHREAD_CONTROL_TQ",
    "SUBTHREAD_DEFAULT_TQ",
    "SUBTHREAD_INPUT_TQ",
    "UI_BEST_EFFORT_TQ",
    "UI_BOOTSTRAP_TQ",
    "UI_CONTROL_TQ",
    "UI_DEFAULT_TQ",
    "UI_NAVIGATION_NETWORK_RESPONSE_TQ",
    "UI_RUN_ALL_PENDING_TQ",
    "UI_SERVICE_WORKER_STORAGE_CONTROL_RESPONSE_TQ",
    "UI_THREAD_TQ",
    "UI_USER_BLOCKING_TQ",
    "UI_USER_INPUT_TQ",
    "UI_USER_VISIBLE_TQ",
    "IO_BEST_EFFORT_TQ",
    "IO_BOOTSTRAP_TQ",
    "IO_CONTROL_TQ",
    "IO_DEFAULT_TQ",
    "IO_NAVIGATION_NETWORK_RESPONSE_TQ",
    "IO_RUN_ALL_PENDING_TQ",
    "IO_SERVICE_WORKER_STORAGE_CONTROL_RESPONSE_TQ",
    "IO_THREAD_TQ",
    "IO_USER_BLOCKING_TQ",
    "IO_USER_INPUT_TQ",
    "IO_USER_VISIBLE_TQ",
    "COMPOSITOR_TQ",
    "DETACHED_TQ",
    "FRAME_DEFERRABLE_TQ",
    "FRAME_LOADING_CONTROL_TQ",
    "FRAME_LOADING_TQ",
    "FRAME_PAUSABLE_TQ",
    "FRAME_THROTTLEABLE_TQ",
    "FRAME_UNPAUSABLE_TQ",
    "IDLE_TQ",
    "INPUT_TQ",
    "IPC_TRACKING_FOR_CACHED_PAGES_TQ",
    "NON_WAKING_TQ",
    "OTHER_TQ",
    "SCRIPT_ENGINE_TQ",
    "WEB_SCHEDULING_TQ",
    "WORKER_IDLE_TQ",
    "WORKER_PAUSABLE_TQ",
    "WORKER_THREAD_INTERNAL_TQ",
    "WORKER_THROTTLEABLE_TQ",
    "WORKER_UNPAUSABLE_TQ",
    "WORKER_WEB_SCHEDULING_TQ",
    "UI_USER_BLOCKING_DEFERRABLE_TQ",
    "IO_USER_BLOCKING_DEFERRABLE_TQ",
    "UI_BEFORE_UNLOAD_BROWSER_RESPONSE_TQ",
    "IO_BEFORE_UNLOAD_BROWSER_RESPONSE_TQ",
    "SCRIPT_ENGINE_USER_VISIBLE_TQ",
    "SCRIPT_ENGINE_BEST_EFFORT_TQ",
    "NETWORK_SERVICE_THREAD_HIGH_TQ",
    "NETWORK_SERVICE_THREAD_DEFAULT_TQ",
    "UI_STARTUP_TQ",
    "IO_STARTUP_TQ",
    "NETWORK_SERVICE_THREAD_THROTTLED_TQ",
    "NETWORK_SERVICE_THREAD_IDLE_TQ",
    "NETWORK_SERVICE_THREAD_LOWEST_TQ",
    "NETWORK_SERVICE_THREAD_LOW_TQ",
    "NETWORK_SERVICE_THREAD_MEDIUM_TQ",
    "NETWORK_SERVICE_THREAD_HIGHEST_TQ",
};

// The text the tracing client writes for an enumeration value outside its list.
constexpr const char kUnknownEnumValueText[] = "UNKNOWN_ENUM_VALUE";

}  // namespace

const char* GetQueueNameText(QueueNameId id) {
  // Bounds the index before reading. For example, id 1 gives "DEFAULT_TQ", while kQueueNameCount
  // or any larger id gives the unknown-value text instead of reading past the table.
  return id < kQueueNameCount ? kQueueNames[id] : kUnknownEnumValueText;
}

// Moves the record to running. Wall time comes from `lazy_now`, and thread time is read directly
// from ThreadTicks.
void TaskRunTiming::MarkStart(CachedNow* lazy_now) {
  state = State::kRunning;
  if (has_wall_time)
    start_time = lazy_now->Now();
  if (has_thread_time)
    start_thread_time = ThreadTicks::Now();
}

void TaskRunTiming::MarkEnd(CachedNow* lazy_now) {
  // Makes a second MarkEnd a no-op, so the end times first recorded are not overwritten by a later
  // call.
  if (state == State::kFinished)
    return;
  state = State::kFinished;
  if (has_wall_time)
    end_time = lazy_now->Now();
  if (has_thread_time)
    end_thread_time = ThreadTicks::Now();
}

OnTaskPostedHandle::OnTaskPostedHandle(internal::TaskQueueImpl* queue,
                                       ScopedRefPtr<internal::ThreadBinding> thread_binding)
    : queue_(queue), thread_binding_(std::move(thread_binding)) {}

OnTaskPostedHandle::~OnTaskPostedHandle() {
  // Unregisters only while the queue pointer is still set; once the queue has cleared it, there is
  // nothing left to remove.
  if (queue_)
    queue_->RemoveOnTaskPostedHandler(this);
}

QueueEnabledVoter::QueueEnabledVoter(WeakPtr<internal::TaskQueueImpl> queue)
    : queue_(std::move(queue)) {
  internal::TaskQueueImpl* q = queue_.get();
  // The weak pointer must still point at a live queue when the voter is created.
  CHECK(q);
  // Registers this voter's vote as enabled, which matches the `enabled_` default of true.
  q->AddQueueEnabledVoter(true);
}

QueueEnabledVoter::~QueueEnabledVoter() = default;

}  // namespace base::sequence_manager
