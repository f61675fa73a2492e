// TaskAnnotator: the bookkeeping every posted task passes through twice. When it is queued
// (on the posting thread) it records the chain of posting sites that led to it and the IPC
// context of the posting thread; when it runs it becomes the thread's current task, leaves a
// marked snapshot of that provenance on the stack for crash dumps and runs its callback.
// LongTaskTracker marks tasks of 4 ms or more in traces. The small thread-local scopes of a
// running task's environment (IPC hash, sequence-local values, task priority) live here too.
//
//   annotator.WillQueueTask("SequenceManager PostTask", task);  // Posting thread.
//   annotator.RunTask(task);                                     // Running thread.
//
// Thread-safety: the annotator holds no state; everything it touches is the calling thread's.

#ifndef BASE_TASK_COMMON_TASK_ANNOTATOR_H_
#define BASE_TASK_COMMON_TASK_ANNOTATOR_H_

#include <stdint.h>

#include <vector>

#include "base/task/pending_task.h"
#include "base/task/thread_pool.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace lumetra {
class EventContext;
}  // namespace lumetra

namespace base {

class TaskAnnotator {
 public:
  TaskAnnotator() = default;
  TaskAnnotator(const TaskAnnotator&) = delete;
  TaskAnnotator& operator=(const TaskAnnotator&) = delete;

  // Records the task's provenance (once: a task annotated before only gets the trace event).
  // Called after the task got its sequence number and before another thread can see it.
  void WillQueueTask(const char* trace_event_name, PendingTask& task);
  // Runs and consumes the task's callback as the thread's current task. An empty callback
  // ends the process.
  void RunTask(PendingTask& task);

  // The task's flow id: the sequence number in the upper half, the annotator's address in the
  // lower, mixed with the process track's uuid (the posting and the running side agree).
  uint64_t GetTaskTraceId(const PendingTask& task) const;
  // Writes the task's fields into the open run-task event: field 5 (posted-from), field 1002
  // (a delayed task's delay and delay policy), field 47 (the task flow, when "toplevel.flow"
  // is on) and field 1002 (the IPC hash, 0 included, when "disabled-by-default-toplevel.ipc"
  // is on).
  void WriteRunTaskFields(lumetra::EventContext& context, const PendingTask& task) const;

  // The task the calling thread runs now, or null.
  static const PendingTask* CurrentTaskForThread();
};

// A stack scope around one task run of the thread controller: when tracing of long tasks is
// on, a task of 4 ms or more (by `clock`) is reported.
class LongTaskTracker {
 public:
  LongTaskTracker(const TickClock* clock, PendingTask& task, TaskAnnotator* annotator,
                  TimeTicks start_time);
  LongTaskTracker(const LongTaskTracker&) = delete;
  LongTaskTracker& operator=(const LongTaskTracker&) = delete;
  ~LongTaskTracker();

  // The innermost tracker of the calling thread, or null; code inside the task marks it.
  static LongTaskTracker* Current();

  // Marks the task as one of interest, with its IPC data; |ipc_method| is the code address of
  // the IPC method (null when unknown).
  void SetInteresting(const char* ipc_interface_name, uint32_t ipc_hash, bool is_reply,
                      const void* ipc_method = nullptr) {
    interesting_ = true;
    ipc_interface_name_ = ipc_interface_name;
    ipc_hash_ = ipc_hash;
    is_reply_ = is_reply;
    ipc_method_ = ipc_method;
  }
  TimeTicks end_time() const { return end_time_; }
  // Whether the tracker reported the task as long (for tests).
  bool reported_long() const { return reported_long_; }

 private:
  bool interesting_ = false;
  LongTaskTracker* const previous_;
  const TickClock* const clock_;
  const TimeTicks start_time_;
  TimeTicks end_time_;
  const char* ipc_interface_name_ = nullptr;
  uint32_t ipc_hash_ = 0;
  bool is_reply_ = false;
  const void* ipc_method_ = nullptr;
  PendingTask& pending_task_;
  TaskAnnotator* const annotator_;
  bool reported_long_ = false;
};

// The IPC context of the calling thread while it posts a watcher's notification: tasks posted
// inside the scope carry the interface name.
class IpcHashScope {
 public:
  explicit IpcHashScope(const char* ipc_interface_name);
  IpcHashScope(const IpcHashScope&) = delete;
  IpcHashScope& operator=(const IpcHashScope&) = delete;
  ~IpcHashScope();

  uint32_t ipc_hash() const { return ipc_hash_; }
  const char* ipc_interface_name() const { return ipc_interface_name_; }

 private:
  IpcHashScope* const previous_;
  const uint32_t ipc_hash_ = 0;
  const char* const ipc_interface_name_;
};

// Values stored per sequence; each destroyed (last first) with the owning sequence.
class SequenceLocalValues {
 public:
  using DestroyFunction = void (*)(void* storage);
  SequenceLocalValues() = default;
  SequenceLocalValues(const SequenceLocalValues&) = delete;
  SequenceLocalValues& operator=(const SequenceLocalValues&) = delete;
  ~SequenceLocalValues();

  // Stores `value` under `slot_id`, replacing (and destroying) an earlier one.
  void Set(int slot_id, void* value, DestroyFunction destroy);
  // The value under `slot_id`, or null.
  void* Get(int slot_id) const;

 private:
  struct Entry {
    int slot_id;
    void* value;
    DestroyFunction destroy;
  };
  std::vector<Entry> entries_;
};

// Makes `values` the calling thread's sequence-local values for the scope.
class SequenceLocalValuesScope {
 public:
  explicit SequenceLocalValuesScope(SequenceLocalValues* values);
  SequenceLocalValuesScope(const SequenceLocalValuesScope&) = delete;
  SequenceLocalValuesScope& operator=(const SequenceLocalValuesScope&) = delete;
  ~SequenceLocalValuesScope();

  // The running sequence's values, or null.
  static SequenceLocalValues* Current();

 private:
  SequenceLocalValues* const previous_;
};

// TaskPriorityScope, CurrentThreadTaskPriority and the thread-type answers are declared with
// the task priorities in base/task/thread_pool.h.

}  // namespace base

#endif  // BASE_TASK_COMMON_TASK_ANNOTATOR_H_
