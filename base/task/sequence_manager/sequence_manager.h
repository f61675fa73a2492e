// SequenceManager: the scheduler of one thread. It owns the thread's task queues, picks the
// next task by priority and posting order, runs it under observers and timing, defers
// non-nestable tasks while a nested run loop runs, turns delayed tasks into wake-ups of the
// thread's message pump, and reclaims memory of cancelled tasks when the thread is idle.
//
//   std::unique_ptr<SequenceManager> manager =
//       CreateSequenceManagerOnCurrentThreadWithPump(MessagePump::Create(type), settings);
//   TaskQueueHandle queue = manager->NewTaskQueue(TaskQueueOptions());
//   manager->SetDefaultRunnerFromQueue(queue.get());
//
// Thread-safety: created on any thread; after binding, used on the bound thread only (task
// queues' runners post from any thread).

#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/message_loop/message_pump.h"
#include "base/message_loop/message_pump_type.h"
#include "base/scoped_refptr.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_handle.h"
#include "base/task/sequence_manager/task_queue_selector.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/task/single_thread_task_runner.h"
#include "base/time/tick_clock.h"

namespace base {
class ValueDict;
}  // namespace base

namespace base::sequence_manager {

namespace internal {
class SequenceManagerImpl;
class TaskQueueImpl;
}  // namespace internal

// Maps a queue priority to a number (a trace priority or a task priority).
using PriorityMapping = int32_t (*)(QueuePriority priority);
inline int32_t DefaultPriorityMapping(QueuePriority) {
  return 5;
}

struct SequenceManagerSettings {
  MessagePumpType pump_type = MessagePumpType::kDefault;
  // Samples thread time of one task in a thousand (when timing is recorded at all).
  bool sample_thread_time = false;
  const TickClock* clock = DefaultTickClock::GetInstance();
  // Every immediate task gets a queue time.
  bool stamp_queue_time = false;
  // Read by the thread controller: batches limited by time rather than count.
  bool batch_by_time = false;
  uint8_t priority_count = 1;
  uint8_t default_priority = 0;
  PriorityMapping trace_priority_mapping = &DefaultPriorityMapping;
  PriorityMapping task_priority_mapping = &DefaultPriorityMapping;
  // Read by the thread controller.
  bool is_main_thread = false;
  bool record_lock_contention = false;
  bool register_with_execution_fences = false;
};

// A simulated time source that replaces the manager's clock.
class TimeDomain : public TickClock {
 public:
  ~TimeDomain() override = default;
  virtual void AttachedToManager(internal::SequenceManagerImpl* manager) = 0;
  // Called when the thread goes idle; true when it produced work (the thread must not sleep).
  virtual bool FastForwardToWakeUp(std::optional<WakeUp> next_wake_up,
                                   bool quit_when_idle_requested) = 0;
  virtual const char* GetName() const = 0;
  // {"name": GetName()}
  ValueDict AsValue() const;
};

class SequenceManagerObserver {
 public:
  virtual ~SequenceManagerObserver() = default;
  virtual void OnBeginNestedRunLoop() {}
  virtual void NestedLoopStarted() = 0;
  virtual void NestedLoopEnded() = 0;
};

class TaskTimingObserver {
 public:
  virtual ~TaskTimingObserver() = default;
  virtual void OnObserverAdded() {}
  virtual void WillProcessTask(TimeTicks start_time) = 0;
  virtual void DidProcessTask(TimeTicks start_time, TimeTicks end_time) = 0;
};

// Told once, when the manager goes away, that the thread's loop goes away.
class DestructionObserver {
 public:
  virtual ~DestructionObserver() = default;
  virtual void WillDestroyCurrentMessageLoop() = 0;
};

class SequenceManager {
 public:
  virtual ~SequenceManager() = default;

  // Binds to the calling thread without a pump (tests drive selection directly).
  virtual void AttachToCurrentThread() = 0;
  // Binds to the calling thread and the pump, which the controller then owns.
  virtual void AttachToMessagePump(std::unique_ptr<MessagePump> pump) = 0;
  virtual MessagePump* GetBoundPump() const = 0;
  virtual void SetManagerObserver(SequenceManagerObserver* observer) = 0;
  virtual void AddTimingObserver(TaskTimingObserver* observer) = 0;
  virtual void RemoveTimingObserver(TaskTimingObserver* observer) = 0;
  virtual void SetTimeDomain(TimeDomain* time_domain) = 0;
  virtual void ClearTimeDomain() = 0;
  virtual const TickClock* GetClock() const = 0;
  virtual TimeTicks NowTicks() const = 0;
  virtual std::optional<WakeUp> GetNextDelayedWakeUp() const = 0;
  virtual void SetDefaultRunnerFromQueue(internal::TaskQueueImpl* queue) = 0;
  virtual void InstallDefaultTaskRunner(ScopedRefPtr<SingleThreadTaskRunner> runner,
                                        QueuePriority priority) = 0;
  virtual void ReclaimMemory() = 0;
  // True when no task of a quiescence-monitored queue ran since the last call.
  virtual bool TakeQuiescenceBit() = 0;
  virtual void SetTasksPerWorkBatch(int32_t tasks) = 0;
  virtual void EnableAsyncStackCrashKey(const char* async_stack_key) = 0;
  virtual uint8_t PriorityCount() const = 0;
  virtual std::vector<internal::TaskQueueImpl*> GetLowestPriorityQueues() = 0;
  virtual TaskQueueHandle NewTaskQueue(const TaskQueueOptions& options) = 0;
  virtual bool IsIdle() = 0;
  virtual size_t GetPendingTaskCount() const = 0;
  // The state dump as JSON text; empty when writing fails.
  virtual std::string DumpPendingTasksJson() = 0;
  virtual void AddTaskRunObserver(TaskObserver* observer) = 0;
  virtual void RemoveTaskRunObserver(TaskObserver* observer) = 0;
};

// A manager bound to the calling thread and `pump`.
std::unique_ptr<SequenceManager> CreateSequenceManagerOnCurrentThreadWithPump(
    std::unique_ptr<MessagePump> pump, SequenceManagerSettings settings = {});
// An unbound manager; bind it later with AttachToMessagePump or AttachToCurrentThread.
std::unique_ptr<SequenceManager> CreateUnboundSequenceManager(
    SequenceManagerSettings settings = {});

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
