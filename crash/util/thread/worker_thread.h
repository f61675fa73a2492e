// SnagwellWorkerThread: runs a delegate's DoWork on its own thread, after an initial delay
// and then once per work interval, until stopped; DoWorkNow wakes it for an extra run.
//
//   class Pruner : public snagwell::SnagwellWorkerThread::Delegate {
//     void DoWork(const snagwell::SnagwellWorkerThread* worker) override { ... }
//   };
//   snagwell::SnagwellWorkerThread worker(24 * 60 * 60, &pruner);
//   worker.Start(10 * 60);
//   ...
//   worker.Stop();  // Required before destruction.
//
// Start, Stop and DoWorkNow are called from the owner's thread; DoWork always runs on the
// worker thread, one run at a time.

#ifndef CRASH_UTIL_THREAD_WORKER_THREAD_H_
#define CRASH_UTIL_THREAD_WORKER_THREAD_H_

#include <atomic>
#include <memory>

namespace snagwell {

class WorkerThreadImpl;

class SnagwellWorkerThread {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void DoWork(const SnagwellWorkerThread* worker) = 0;
  };

  // `delegate` is borrowed and must outlive the running thread.
  SnagwellWorkerThread(double work_interval, Delegate* delegate);
  SnagwellWorkerThread(const SnagwellWorkerThread&) = delete;
  SnagwellWorkerThread& operator=(const SnagwellWorkerThread&) = delete;
  ~SnagwellWorkerThread();

  // Starts the thread; DoWork first runs after `initial_work_delay` seconds (at once for 0).
  void Start(double initial_work_delay);
  // Ends the thread and waits for it; nothing when not running. A started worker can be
  // started again after a stop.
  void Stop();
  // Makes the worker run DoWork once more as soon as it can, even while a Stop races.
  void DoWorkNow();

  bool is_running() const { return running_; }
  double work_interval() const { return work_interval_; }
  void set_work_interval(double seconds) { work_interval_ = seconds; }

 private:
  friend class WorkerThreadImpl;

  double work_interval_;
  Delegate* delegate_;
  std::unique_ptr<WorkerThreadImpl> thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> do_work_now_{false};
};

}  // namespace snagwell

#endif  // CRASH_UTIL_THREAD_WORKER_THREAD_H_
