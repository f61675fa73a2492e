// Task sources: what the thread pool queues instead of tasks. A TaskSource is a unit of
// schedulable work with one set of traits: a Sequence (tasks run one at a time, in order) or a
// ParallelJobSource (one closure many workers run at once). The task tracker admits a source
// as an AdmittedTaskSource; a priority queue holds admitted sources under their sort keys; a
// worker takes one, has one task run and hands it back.
//
// Thread-safety: a source's reference count is atomic; its mutable state is guarded by its
// lock, held through a Transaction. The lock is taken before a thread group's lock.

#ifndef BASE_TASK_THREAD_POOL_TASK_SOURCE_H_
#define BASE_TASK_THREAD_POOL_TASK_SOURCE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <optional>

#include "base/scoped_refptr.h"
#include "base/sequence_token.h"
#include "base/synchronization/lock.h"
#include "base/task/common/task_annotator.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/task.h"
#include "base/time/time.h"

namespace base {

class SequencedTaskRunner;
class SingleThreadTaskRunner;

namespace internal {

class TaskTracker;

enum class TaskSourceExecutionMode : int32_t { kParallel = 0, kSequenced = 1, kSingleThread = 2 };

// Position of a source in a priority queue; kInvalidHeapHandle when in none.
using HeapHandle = size_t;
inline constexpr HeapHandle kInvalidHeapHandle = static_cast<size_t>(-1);

struct TaskSourceSortKey {
  int32_t priority = 0;
  uint8_t worker_count = 0;
  TimeTicks ready_time;
  // Whether this key ranks below `other`: lower priority, then more workers, then a later
  // ready time.
  bool RanksBelow(const TaskSourceSortKey& other) const {
    if (priority != other.priority)
      return priority < other.priority;
    if (worker_count != other.worker_count)
      return worker_count > other.worker_count;
    return ready_time > other.ready_time;
  }
};

enum class RunStatus : int32_t { kDisallowed = 0, kAllowedNotSaturated = 1, kAllowedSaturated = 2 };

struct ExecutionEnvironment {
  SequenceToken token;
  SequenceLocalValues* sequence_local_storage = nullptr;
  SingleThreadTaskRunner* single_thread_task_runner = nullptr;
  SequencedTaskRunner* sequenced_task_runner = nullptr;
};

class TaskSource {
 public:
  // Holds the source's lock for its lifetime.
  class Transaction {
   public:
    explicit Transaction(TaskSource* source) : source_(source) { source_->lock_.Acquire(); }
    Transaction(Transaction&& other) noexcept : source_(other.source_) { other.source_ = nullptr; }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() { Release(); }
    void Release() {
      if (source_)
        source_->lock_.Release();
      source_ = nullptr;
    }
    TaskSource* source() const { return source_; }
    explicit operator bool() const { return source_ != nullptr; }

   private:
    TaskSource* source_;
  };

  void AddRef() const { ref_count_.Increment(); }
  void AddRefOnLiveObject() const { ref_count_.IncrementOnLiveObject(); }
  void Release() const {
    if (ref_count_.Decrement())
      delete this;
  }

  virtual ExecutionEnvironment GetExecutionEnvironment() = 0;
  // How many more workers could run this source now.
  virtual size_t GetRemainingConcurrency() const = 0;
  virtual TaskSourceSortKey GetSortKey() const = 0;
  virtual TimeTicks GetDelayedSortKey() const = 0;
  virtual bool HasReadyTasks(TimeTicks now) const = 0;
  // True for exactly one caller once the source became ready for immediate work.
  virtual bool OnBecomeReady() = 0;
  // Asked (under a thread group's lock, without this source's) before a worker runs it.
  virtual RunStatus WillRunTask() = 0;
  // The next task. `transaction` null: the operation takes the lock itself.
  virtual Task TakeTask(Transaction* transaction) = 0;
  // After a task ran: whether the source must be re-enqueued.
  virtual bool DidProcessTask(Transaction* transaction) = 0;
  // Whether the source has ready work at `now` (else it is not queued again).
  virtual bool WillReEnqueue(TimeTicks now, Transaction* transaction) = 0;
  // Empties the source; the returned task's closure destroys what was removed.
  virtual std::optional<Task> Clear(Transaction* transaction) = 0;

  // Read under the source's transaction when the priority may change (UpdatePriority).
  const TaskTraits& traits() const { return traits_; }
  TaskShutdownBehavior shutdown_behavior() const { return traits_.shutdown_behavior; }
  TaskSourceExecutionMode execution_mode() const { return execution_mode_; }
  int32_t posting_priority() const { return posting_priority_; }
  // The lesser of the posting priority and the cap when bit 7 of the cap is set; else the
  // traits' priority.
  int32_t GetEffectivePriority() const;
  // Gives the source a new declared priority (and with it a new effective priority); the
  // caller holds `transaction` and re-keys the source where it is queued.
  void UpdatePriority(const Transaction& transaction, TaskPriority priority);
  HeapHandle immediate_heap_handle() const { return immediate_heap_handle_; }
  void set_immediate_heap_handle(HeapHandle handle) { immediate_heap_handle_ = handle; }

  Transaction BeginTransaction() { return Transaction(this); }

 protected:
  TaskSource(const TaskTraits& traits, TaskSourceExecutionMode execution_mode,
             int32_t posting_priority);
  virtual ~TaskSource();

  Lock lock_;

 private:
  mutable subtle::AtomicRefCount ref_count_;
  TaskTraits traits_;
  const int32_t posting_priority_;
  std::atomic<int32_t> effective_priority_;
  HeapHandle immediate_heap_handle_ = kInvalidHeapHandle;
  const TaskSourceExecutionMode execution_mode_;
};

// A source admitted by the task tracker. Destroying a non-empty one unregisters the source.
// Move-only.
class AdmittedTaskSource {
 public:
  AdmittedTaskSource() = default;
  AdmittedTaskSource(ScopedRefPtr<TaskSource> source, TaskTracker* tracker);
  AdmittedTaskSource(AdmittedTaskSource&& other) noexcept;
  AdmittedTaskSource& operator=(AdmittedTaskSource&& other) noexcept;
  ~AdmittedTaskSource();

  explicit operator bool() const { return source_ != nullptr; }
  TaskSource* get() const { return source_.get(); }
  TaskSource* operator->() const { return source_.get(); }
  // Unregisters (when non-empty) and becomes empty.
  void Reset();
  // Gives up the source without unregistering it.
  ScopedRefPtr<TaskSource> Unregister();

 private:
  ScopedRefPtr<TaskSource> source_;
  TaskTracker* tracker_ = nullptr;
};

// A registration together with an open transaction on the same source.
struct RegisteredTaskSourceAndTransaction {
  static RegisteredTaskSourceAndTransaction FromAdmitted(AdmittedTaskSource source);
  AdmittedTaskSource task_source;
  TaskSource::Transaction transaction;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_SOURCE_H_
