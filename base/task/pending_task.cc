/*
 * Represents posted tasks and their order. PostRequest carries a task as posted, with either a
 * relative delay or an absolute run time packed into one int64 and tagged by kind. A PendingTask
 * is built from the request once the queue supplies its sequence and enqueue orders, and
 * QueueOrderKey orders tasks by these. Free helpers turn a run time, leeway and delay policy into
 * earliest and latest run times. The heap-index calls forward to the handle delegate, and AsValue
 * dumps a task as a dictionary.
 */
#include "base/task/pending_task.h"

#include <limits>

#include "base/check.h"
#include "base/json/values.h"
#include "base/task/task_runner.h"

namespace base {

namespace {

// Milliseconds since the clock's origin, with the saturated extremes as infinities.
double ToMillisecondsD(TimeDelta delta) {
  return delta.InMillisecondsF();
}

}  // namespace

// Orders by enqueue order, then by delayed run time, and then by sequence number. Example:
// 2147483647 against -2147483648 differs by 0xffffffff as uint32, which is -1 as int32, so the
// first sorts earlier.
bool QueueOrderKey::operator<(const QueueOrderKey& other) const {
  if (enqueue_order != other.enqueue_order)
    return enqueue_order < other.enqueue_order;
  if (delayed_run_time != other.delayed_run_time)
    return delayed_run_time < other.delayed_run_time;
  // Sequence numbers wrap: compare by the sign of the wrapping difference.
  return static_cast<int32_t>(static_cast<uint32_t>(sequence_num) -
                              static_cast<uint32_t>(other.sequence_num)) < 0;
}

PostRequest::PostRequest(ScopedRefPtr<TaskRunner> runner, OnceClosure task_in, const Location& from,
                         TimeDelta delay_in, bool nestable_in, uint8_t task_type_in,
                         WeakPtr<PendingTaskHandleDelegate> handle)
    : task(std::move(task_in)),
      posted_from(from),
      nestable(nestable_in ? 1 : 0),
      task_type(task_type_in),
      delay_value(delay_in.InMicroseconds()),
      kind(kRelativeDelay),
      delay_policy(DelayPolicy::kFlexibleNoSooner),
      task_runner(std::move(runner)),
      delayed_task_handle(std::move(handle)) {}

PostRequest::PostRequest(ScopedRefPtr<TaskRunner> runner, OnceClosure task_in, const Location& from,
                         TimeTicks run_time, DelayPolicy policy, bool nestable_in,
                         uint8_t task_type_in, WeakPtr<PendingTaskHandleDelegate> handle)
    : task(std::move(task_in)),
      posted_from(from),
      nestable(nestable_in ? 1 : 0),
      task_type(task_type_in),
      delay_value(run_time.ToInternalValue()),
      kind(kAbsoluteRunTime),
      delay_policy(policy),
      task_runner(std::move(runner)),
      delayed_task_handle(std::move(handle)) {}

PostRequest::PostRequest(PostRequest&&) noexcept = default;
PostRequest& PostRequest::operator=(PostRequest&&) noexcept = default;
PostRequest::~PostRequest() = default;

TimeTicks PostRequest::delayed_run_time() const {
  // Reading the encoding that kind does not name ends the process.
  CHECK_EQ(kind, kAbsoluteRunTime);
  return TimeTicks::FromInternalValue(delay_value);
}

TimeDelta PostRequest::delay() const {
  CHECK_EQ(kind, kRelativeDelay);
  return TimeDelta::FromMicroseconds(delay_value);
}

PendingTask::PendingTask() = default;

PendingTask::PendingTask(const Location& from, OnceClosure task_in, TimeTicks queue_time_in,
                         TimeTicks delayed_run_time_in, TimeDelta leeway_in,
                         DelayPolicy delay_policy_in)
    : posted_from(from),
      queue_time(queue_time_in),
      delayed_run_time(delayed_run_time_in),
      leeway(leeway_in),
      delay_policy(delay_policy_in),
      task(std::move(task_in)) {}

PendingTask::PendingTask(PostRequest&& request, EnqueueOrder sequence_order,
                         EnqueueOrder enqueue_order_in, TimeTicks queue_time_in,
                         TimeDelta leeway_in)
    : posted_from(request.posted_from),
      queue_time(queue_time_in),
      leeway(leeway_in),
      delay_policy(request.delay_policy),
      sequence_num(static_cast<int32_t>(static_cast<uint64_t>(sequence_order))),
      task(std::move(request.task)),
      nestable(request.nestable),
      task_type(request.task_type),
      task_runner(std::move(request.task_runner)),
      enqueue_order(enqueue_order_in),
      delayed_task_handle(std::move(request.delayed_task_handle)) {
  // Only an absolute-run-time request sets delayed_run_time here.
  if (request.kind == PostRequest::kAbsoluteRunTime) {
    delayed_run_time = TimeTicks::FromInternalValue(request.delay_value);
  } else if (request.kind != PostRequest::kRelativeDelay) {
    NOTREACHED();
  }
}

PendingTask::PendingTask(PendingTask&& other) noexcept
    : task(std::move(other.task)),
      task_runner(std::move(other.task_runner)),
      delayed_task_handle(std::move(other.delayed_task_handle)) {
  // The owning members are moved and the rest are copied, so a new plain field has to be added to
  // CopyPlainFields or it is lost on move.
  CopyPlainFields(other);
}

PendingTask& PendingTask::operator=(PendingTask&& other) noexcept {
  if (this == &other)
    return *this;
  task = std::move(other.task);
  task_runner = std::move(other.task_runner);
  delayed_task_handle = std::move(other.delayed_task_handle);
  CopyPlainFields(other);
  return *this;
}

PendingTask::~PendingTask() = default;

void PendingTask::CopyPlainFields(const PendingTask& other) {
  posted_from = other.posted_from;
  queue_time = other.queue_time;
  delayed_run_time = other.delayed_run_time;
  leeway = other.leeway;
  delay_policy = other.delay_policy;
  task_backtrace = other.task_backtrace;
  ipc_hash = other.ipc_hash;
  ipc_interface_name = other.ipc_interface_name;
  sequence_num = other.sequence_num;
  task_backtrace_overflow = other.task_backtrace_overflow;
  nestable = other.nestable;
  task_type = other.task_type;
  enqueue_order = other.enqueue_order;
}

TimeTicks EarliestRunTime(TimeTicks delayed_run_time, TimeDelta leeway, DelayPolicy delay_policy) {
  // Only kFlexiblePreferEarly may run early. Example: run time 100 ms and leeway 20 ms give 80 ms
  // as the earliest time; under any other policy the earliest is 100 ms.
  if (delay_policy != DelayPolicy::kFlexiblePreferEarly)
    return delayed_run_time;
  // An infinite leeway saturates to the earliest time.
  if (leeway.is_max())
    return TimeTicks::Min();
  return delayed_run_time - leeway;
}

TimeTicks LatestRunTime(TimeTicks delayed_run_time, TimeDelta leeway, DelayPolicy delay_policy) {
  // kFlexibleNoSooner may run late: 100 ms and 20 ms give 120 ms. Every other policy's latest is
  // the run time itself.
  if (delay_policy == DelayPolicy::kFlexibleNoSooner)
    return delayed_run_time + leeway;
  return delayed_run_time;
}

TimeTicks PendingTask::earliest_run_time() const {
  return EarliestRunTime(delayed_run_time, leeway, delay_policy);
}

TimeTicks PendingTask::latest_run_time() const {
  return LatestRunTime(delayed_run_time, leeway, delay_policy);
}

QueueOrderKey PendingTask::task_order() const {
  // A task with a null run time keys on a null time, so among such tasks the enqueue and sequence
  // orders decide.
  return QueueOrderKey{enqueue_order, delayed_run_time.is_null() ? TimeTicks() : latest_run_time(),
                       sequence_num};
}

void PendingTask::SetHeapIndex(size_t heap_index) {
  // This does nothing when the weak handle gives no delegate.
  if (PendingTaskHandleDelegate* delegate = delayed_task_handle.get())
    delegate->SetHeapIndex(heap_index);
}

void PendingTask::ClearHeapIndex() {
  if (PendingTaskHandleDelegate* delegate = delayed_task_handle.get())
    delegate->ClearHeapIndex();
}

size_t PendingTask::GetHeapIndex() const {
  if (PendingTaskHandleDelegate* delegate = delayed_task_handle.get())
    return delegate->GetHeapIndex();
  return PendingTaskHandleDelegate::kInvalidHeapIndex;
}

bool PendingTask::WillRunTask() {
  // A handle that was invalidated means the task must not run. A handle that was never set is not
  // invalidated, so such a task runs.
  if (delayed_task_handle.WasInvalidated())
    return false;
  if (PendingTaskHandleDelegate* delegate = delayed_task_handle.get())
    delegate->WillRunTask();
  return true;
}

ValueDict PendingTask::AsValue(TimeTicks now) const {
  ValueDict state;
  state.Set("posted_from", posted_from.ToString());
  // A zero enqueue order is left out; the value is cast down to int.
  if (enqueue_order != 0)
    state.Set("enqueue_order", static_cast<int>(static_cast<uint64_t>(enqueue_order)));
  state.Set("sequence_num", static_cast<int>(sequence_num));
  state.Set("nestable", nestable == 1);
  state.Set("is_cancelled", task.IsCancelled());
  state.Set("delayed_run_time", ToMillisecondsD(delayed_run_time - TimeTicks()));
  state.Set("delayed_run_time_milliseconds_from_now",
            delayed_run_time.is_null() ? 0.0 : ToMillisecondsD(delayed_run_time - now));
  return state;
}

}  // namespace base
