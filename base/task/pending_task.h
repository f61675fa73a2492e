// The record of one posted task and the keys that order tasks. A task runner describes a post
// as a `PostRequest`; the task queue turns it into a `PendingTask`, which the work queues and
// the delayed heap hold until the sequence manager runs it. `EnqueueOrder` numbers order the
// tasks of one sequence manager; `QueueOrderKey` compares two queued tasks.
//
//   PendingTask task(std::move(request), sequence_order, enqueue_order, now, TimeDelta());
//   if (task.WillRunTask()) std::move(task.task).Run();
//
// Thread-safety: records are moved between threads, never shared; a record is used by one
// thread at a time.

#ifndef BASE_TASK_PENDING_TASK_H_
#define BASE_TASK_PENDING_TASK_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <atomic>

#include "base/callback.h"
#include "base/location.h"
#include "base/scoped_refptr.h"
#include "base/task/delayed_task_handle.h"
#include "base/time/time.h"
#include "base/weak_ptr.h"

namespace base {

class TaskRunner;
class ValueDict;

// How a delayed task's run time may move within its leeway.
enum class DelayPolicy : int32_t {
  kFlexibleNoSooner = 0,     // Not before the run time; up to leeway later.
  kFlexiblePreferEarly = 1,  // Up to leeway before the run time; not later.
  kPrecise = 2,              // At the run time; the leeway counts as 0.
};

// The window a delayed task may run in under `delay_policy`: delayed_run_time - leeway for a
// prefer-early task (an infinite leeway saturates to the earliest time), delayed_run_time +
// leeway for a no-sooner task, else delayed_run_time.
TimeTicks EarliestRunTime(TimeTicks delayed_run_time, TimeDelta leeway, DelayPolicy delay_policy);
TimeTicks LatestRunTime(TimeTicks delayed_run_time, TimeDelta leeway, DelayPolicy delay_policy);

// Orders the tasks posted to one sequence manager. Generated values start at 2 and only grow;
// 0 means "no order yet" and 1 is the fence that blocks every task.
class EnqueueOrder {
 public:
  constexpr EnqueueOrder() = default;
  static constexpr EnqueueOrder none() { return EnqueueOrder(0); }
  static constexpr EnqueueOrder blocking_fence() { return EnqueueOrder(1); }
  static constexpr EnqueueOrder FromIntForTesting(uint64_t value) { return EnqueueOrder(value); }
  // The first value a generator hands out.
  static constexpr uint64_t kFirst = 2;

  constexpr operator uint64_t() const { return value_; }  // NOLINT: an order is a number.

 private:
  friend class EnqueueOrderGenerator;
  constexpr explicit EnqueueOrder(uint64_t value) : value_(value) {}
  uint64_t value_ = 0;
};

// Hands out strictly increasing enqueue orders, starting at EnqueueOrder::kFirst. Thread-safe.
class EnqueueOrderGenerator {
 public:
  EnqueueOrderGenerator() = default;
  EnqueueOrderGenerator(const EnqueueOrderGenerator&) = delete;
  EnqueueOrderGenerator& operator=(const EnqueueOrderGenerator&) = delete;
  EnqueueOrder GenerateNext() {
    return EnqueueOrder(counter_.fetch_add(1, std::memory_order_relaxed));
  }

 private:
  std::atomic<uint64_t> counter_{EnqueueOrder::kFirst};
};

// The key by which work queues and fences compare queued tasks: the enqueue order, then the
// latest allowed run time (0 for immediate tasks), then the posting sequence number compared
// with wrap-around.
struct QueueOrderKey {
  uint64_t enqueue_order = 0;
  TimeTicks delayed_run_time;
  int32_t sequence_num = 0;

  bool operator<(const QueueOrderKey& other) const;
  bool operator>(const QueueOrderKey& other) const { return other < *this; }
  bool operator>=(const QueueOrderKey& other) const { return !(*this < other); }
};

// The cancellation side of a cancelable delayed task as its task record sees it: the task
// queue's handle delegate keeps the task's delayed-heap position and is told when the task is
// about to run.
class PendingTaskHandleDelegate : public DelayedTaskHandleDelegate {
 public:
  static constexpr size_t kInvalidHeapIndex = static_cast<size_t>(-1);
  virtual void SetHeapIndex(size_t heap_index) = 0;
  virtual void ClearHeapIndex() = 0;
  virtual size_t GetHeapIndex() const = 0;
  // The task is about to run: the handle can no longer cancel it.
  virtual void WillRunTask() = 0;
};

// A post as a task runner describes it. The delay value is a relative delay (kind 0) or an
// absolute run time (kind 1); a post is delayed when that value is not 0, whatever its kind.
struct PostRequest {
  enum Kind : uint8_t { kRelativeDelay = 0, kAbsoluteRunTime = 1 };

  PostRequest(ScopedRefPtr<TaskRunner> task_runner, OnceClosure task, const Location& posted_from,
              TimeDelta delay, bool nestable, uint8_t task_type,
              WeakPtr<PendingTaskHandleDelegate> delayed_task_handle = {});
  PostRequest(ScopedRefPtr<TaskRunner> task_runner, OnceClosure task, const Location& posted_from,
              TimeTicks delayed_run_time, DelayPolicy delay_policy, bool nestable,
              uint8_t task_type, WeakPtr<PendingTaskHandleDelegate> delayed_task_handle = {});
  PostRequest(PostRequest&&) noexcept;
  PostRequest& operator=(PostRequest&&) noexcept;
  ~PostRequest();

  bool is_delayed() const { return delay_value != 0; }
  // The run time of a kind-1 request; a fatal error for any other kind.
  TimeTicks delayed_run_time() const;
  // The delay of a kind-0 request; a fatal error for any other kind.
  TimeDelta delay() const;

  OnceClosure task;
  Location posted_from;
  uint8_t nestable = 1;
  uint8_t task_type = 0;
  int64_t delay_value = 0;  // Microseconds: a TimeDelta or a TimeTicks, as `kind` says.
  uint8_t kind = kRelativeDelay;
  DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner;
  ScopedRefPtr<TaskRunner> task_runner;
  WeakPtr<PendingTaskHandleDelegate> delayed_task_handle;
};

// One task on its way through a sequence manager (or, its leading fields, the thread pool).
// Move-only.
struct PendingTask {
  PendingTask();
  // The thread pool's record: the leading fields, zeroing the annotation fields.
  PendingTask(const Location& posted_from, OnceClosure task, TimeTicks queue_time = TimeTicks(),
              TimeTicks delayed_run_time = TimeTicks(), TimeDelta leeway = TimeDelta(),
              DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner);
  // A task-queue record: `sequence_num` is the low 32 bits of `sequence_order`; the run time is
  // the request's only when it carries an absolute run time.
  PendingTask(PostRequest&& request, EnqueueOrder sequence_order, EnqueueOrder enqueue_order,
              TimeTicks queue_time, TimeDelta leeway);
  PendingTask(PendingTask&& other) noexcept;
  PendingTask& operator=(PendingTask&& other) noexcept;
  ~PendingTask();

  // delayed_run_time - leeway for a prefer-early task, else delayed_run_time (saturating).
  TimeTicks earliest_run_time() const;
  // delayed_run_time + leeway for a no-sooner task, else delayed_run_time (saturating).
  TimeTicks latest_run_time() const;
  QueueOrderKey task_order() const;

  // Forwarded to the cancellation delegate while it is alive; otherwise nothing happens and
  // the read gives kInvalidHeapIndex.
  void SetHeapIndex(size_t heap_index);
  void ClearHeapIndex();
  size_t GetHeapIndex() const;

  // False when the task's cancellation handle was cancelled (the task must not run); else tells
  // a live delegate that the task runs now and returns true.
  bool WillRunTask();

  bool is_delayed() const { return !delayed_run_time.is_null(); }

  // The per-task dump of queue state reports.
  ValueDict AsValue(TimeTicks now) const;

  // Leading fields: the thread pool's task record.
  Location posted_from;
  TimeTicks queue_time;
  TimeTicks delayed_run_time;
  TimeDelta leeway;
  DelayPolicy delay_policy = DelayPolicy::kFlexibleNoSooner;
  std::array<const void*, 4> task_backtrace = {};
  uint32_t ipc_hash = 0;
  const char* ipc_interface_name = nullptr;
  int32_t sequence_num = 0;
  uint8_t task_backtrace_overflow = 0;
  OnceClosure task;

  // Sequence-manager fields.
  uint8_t nestable = 1;
  uint8_t task_type = 0;
  ScopedRefPtr<TaskRunner> task_runner;
  EnqueueOrder enqueue_order;
  WeakPtr<PendingTaskHandleDelegate> delayed_task_handle;

 private:
  void CopyPlainFields(const PendingTask& other);
};

}  // namespace base

#endif  // BASE_TASK_PENDING_TASK_H_
