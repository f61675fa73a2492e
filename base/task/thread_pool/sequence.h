// Sequence: a task source whose tasks run one at a time, in posting order. It backs the pooled
// sequenced and parallel runners (a parallel post makes a one-off sequence) and the pool's
// single-thread runners. Immediate tasks wait in an inline slot followed by a ring buffer;
// delayed ones (when pushed directly) in a heap ordered by latest run time, then sequence
// number.
//
// Thread-safety: queues and ready times are guarded by the source's lock (a Transaction);
// `has_worker` is set by WillRunTask under a thread group's lock.

#ifndef BASE_TASK_THREAD_POOL_SEQUENCE_H_
#define BASE_TASK_THREAD_POOL_SEQUENCE_H_

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "base/circular_deque.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/task_source.h"

namespace base {
namespace internal {

// A sequence's immediate tasks in posting order: the front task in an inline slot, the ones
// behind it in a ring buffer. A sequence that never holds more than one immediate task at a
// time (the one-off sequence of a parallel post) allocates no buffer at all.
class SequenceImmediateQueue {
 public:
  bool empty() const { return !front_.has_value(); }
  size_t size() const { return front_ ? 1 + rest_.size() : 0; }
  Task& front() { return *front_; }
  const Task& front() const { return *front_; }
  void push_back(Task task) {
    if (!front_)
      front_.emplace(std::move(task));  // The ring buffer is empty whenever the slot is.
    else
      rest_.push_back(std::move(task));
  }
  void pop_front() {
    if (rest_.empty()) {
      front_.reset();
      return;
    }
    *front_ = std::move(rest_.front());
    rest_.pop_front();
  }

 private:
  std::optional<Task> front_;
  CircularDeque<Task> rest_;
};

class Sequence : public TaskSource {
 public:
  // `task_runner` (may be null) is referenced only while the sequence holds tasks.
  Sequence(const TaskTraits& traits, TaskRunner* task_runner,
           TaskSourceExecutionMode execution_mode, int32_t posting_priority);

  // Appends an immediate task (a task without a closure ends the process).
  void PushImmediateTask(Transaction* transaction, Task task);
  // Adds a task to the delayed heap.
  void PushDelayedTask(Transaction* transaction, Task task);

  ExecutionEnvironment GetExecutionEnvironment() override;
  size_t GetRemainingConcurrency() const override { return 1; }
  TaskSourceSortKey GetSortKey() const override;
  TimeTicks GetDelayedSortKey() const override { return ready_time_; }
  bool HasReadyTasks(TimeTicks now) const override { return now >= earliest_ready_time_; }
  bool OnBecomeReady() override;
  RunStatus WillRunTask() override;
  Task TakeTask(Transaction* transaction) override;
  bool DidProcessTask(Transaction* transaction) override;
  bool WillReEnqueue(TimeTicks now, Transaction* transaction) override;
  std::optional<Task> Clear(Transaction* transaction) override;

  SequenceToken token() const { return token_; }
  bool IsEmptyForTesting();
  bool HoldsTaskRunnerReferenceForTesting() const { return holds_runner_reference_; }

 private:
  ~Sequence() override;
  void UpdateReadyTimes();
  Task TakeEarliestTask();
  Task PopDelayedTop();
  void ReleaseTaskRunner();
  bool IsEmpty() const { return queue_.empty() && delayed_.empty(); }

  const SequenceToken token_;
  TaskRunner* const task_runner_;
  bool holds_runner_reference_ = false;
  SequenceImmediateQueue queue_;
  std::vector<Task> delayed_;  // Min-heap by (latest run time, sequence number).
  TimeTicks ready_time_;
  TimeTicks earliest_ready_time_;
  bool has_worker_ = false;
  std::atomic<bool> is_immediate_{false};
  SequenceLocalValues sequence_local_storage_;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_SEQUENCE_H_
