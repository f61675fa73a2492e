// WorkerThread: one thread of the thread pool and the loop it runs: wait for work, ask the
// owner's delegate for a task source, have the task tracker run one task of it, hand it back,
// until told to exit (Cleanup), joined, or the tracker's shutdown is complete. Policy lives in
// the delegate: thread groups and the single-thread runner manager each bring their own.
//
//   auto worker = MakeRefCounted<WorkerThread>(ThreadType::kDefault, std::move(delegate),
//                                              &tracker, /*sequence_num=*/0);
//   worker->Start();  worker->WakeUp();  ...  worker->Cleanup();
//
// Thread-safety: WakeUp and Cleanup may be called from any thread; spare-period times are
// guarded by the thread lock (owners take their own lock first).

#ifndef BASE_TASK_THREAD_POOL_WORKER_THREAD_H_
#define BASE_TASK_THREAD_POOL_WORKER_THREAD_H_

#include <windows.h>

#include <atomic>
#include <memory>

#include "base/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/task_source.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/threading/platform_thread.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace base {
namespace internal {

class TaskTracker;
class WorkerThread;

// Which kind of worker a thread is (crash stacks name it): 0 for thread-group workers, 1-4
// for the single-thread runner manager's shared, dedicated, shared COM and dedicated COM ones.
enum class ThreadLabel : int32_t {
  kPooled = 0,
  kShared = 1,
  kDedicated = 2,
  kSharedCom = 3,
  kDedicatedCom = 4,
};

class WorkerThreadObserver {
 public:
  virtual ~WorkerThreadObserver() = default;
  virtual void OnWorkerMainEntry() = 0;
  virtual void OnWorkerMainExit() = 0;
};

class WorkerThread : public RefCountedThreadSafe<WorkerThread>, public PlatformThread::Delegate {
 public:
  class Delegate {
   public:
    Delegate();
    virtual ~Delegate();
    virtual ThreadLabel GetThreadLabel() const { return ThreadLabel::kPooled; }
    virtual void OnMainEntry(WorkerThread* worker) = 0;
    virtual AdmittedTaskSource GetWork(WorkerThread* worker) = 0;
    // Called after each task with what RunAndPopNextTask gave back; returns the next source.
    virtual AdmittedTaskSource SwapProcessedTask(AdmittedTaskSource source,
                                                 WorkerThread* worker) = 0;
    virtual TimeDelta GetSleepTimeout() = 0;
    // Sleeps until woken or the sleep timeout passes.
    virtual void WaitForWork();
    virtual void OnMainExit(WorkerThread* /*worker*/) {}
    virtual void RecordUnnecessaryWakeup() {}
    // Whether the wake-up event was signaled within `timeout`.
    virtual bool TimedWait(TimeDelta timeout);
    // Time until the next whole second at least 60 s (in the first minute after the first
    // sleep of the process, or of `first_sleep_override`) or 1 s ahead of `now`.
    TimeDelta GetSleepDurationBeforePurge(TimeTicks now);

    WaitableEvent& wake_up_event() { return wake_up_event_; }
    void set_first_sleep_override(TimeTicks time) { first_sleep_override_ = time; }
    // Signals the wake-up event and remembers that a signal may be pending.
    void SignalWakeUp();
    // Drops a wake-up that arrived while the worker was busy, so that its next wait sleeps.
    // Only when one may be pending: resetting an event is a system call (a round trip to the
    // Wine server), too dear to pay after every task.
    void ResetWakeUpEvent();

   protected:
    // After a wait that consumed the signal (the event resets itself).
    void OnWakeUpConsumed() { wake_up_signaled_.store(false, std::memory_order_relaxed); }

   private:
    TimeTicks first_sleep_override_;
    std::atomic<bool> wake_up_signaled_{false};
    WaitableEvent wake_up_event_{WaitableEvent::ResetPolicy::kAutomatic,
                                 WaitableEvent::InitialState::kNotSignaled};
  };

  // `tracker` and `delegate` are required; `clock` (null: the default) stamps spare periods.
  WorkerThread(ThreadType thread_type_hint, std::unique_ptr<Delegate> delegate,
               TrackedReference<TaskTracker> tracker, size_t sequence_num,
               const TickClock* clock = nullptr);

  // Creates the thread; true (and no thread) after Cleanup or join. False when the thread
  // could not be created.
  bool Start(WorkerThreadObserver* observer = nullptr);
  void WakeUp();
  // Makes the loop exit at its next check.
  void Cleanup();
  // Stops the loop and waits for the thread to end (tests and pool teardown).
  void JoinForTesting();
  void BeginSparePeriod();
  void EndSparePeriod();
  TimeTicks GetLastUsedTime();
  void UpdateThreadType();

  Delegate* delegate() const { return delegate_.get(); }
  size_t sequence_num() const { return sequence_num_; }
  bool ShouldExit() const;
  ThreadType current_thread_type() const { return current_thread_type_; }

 private:
  friend class RefCountedThreadSafe<WorkerThread>;
  ~WorkerThread() override;
  void ThreadMain() override;
  void RunWorker();
  // Whether the hang watcher should watch this worker: a registry exists, pool threads are
  // watched, and the worker is not a background one (unless shutdown has started).
  bool ShouldWatchForHangs() const;

  ScopedRefPtr<WorkerThread> self_;
  Lock thread_lock_;
  HANDLE thread_handle_ = nullptr;
  TimeTicks last_used_time_;
  std::atomic<bool> should_exit_{false};
  const TrackedReference<TaskTracker> task_tracker_;
  WorkerThreadObserver* observer_ = nullptr;
  const ThreadType thread_type_hint_;
  ThreadType current_thread_type_;
  const size_t sequence_num_;
  const TickClock* const clock_;
  std::unique_ptr<Delegate> delegate_;
  std::atomic<bool> join_called_{false};
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_WORKER_THREAD_H_
