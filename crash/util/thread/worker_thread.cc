/*
 * WorkerThreadImpl is the SnagwellThread behind SnagwellWorkerThread. As a friend, its loop reads
 * the owner's running_, do_work_now_, work_interval_ and delegate_, and it sleeps on its own
 * semaphore, which Stop and DoWorkNow signal to cut a wait short.
 */
#include "crash/util/thread/worker_thread.h"

#include "crash/util/thread/semaphore.h"
#include "crash/util/thread/thread.h"

namespace snagwell {

class WorkerThreadImpl final : public SnagwellThread {
 public:
  WorkerThreadImpl(SnagwellWorkerThread* worker, double initial_work_delay)
      : semaphore_(0), initial_work_delay_(initial_work_delay), worker_(worker) {}

  void ThreadMain() override {
    if (initial_work_delay_ > 0)
      semaphore_.TimedWait(initial_work_delay_);
    // Testing do_work_now_ as well lets a DoWorkNow that raced a Stop still get one more run
    // before the thread ends.
    while (worker_->running_ || worker_->do_work_now_) {
      worker_->delegate_->DoWork(worker_);
      worker_->do_work_now_.exchange(false);
      semaphore_.TimedWait(worker_->work_interval_);
    }
  }

  Semaphore semaphore_;

 private:
  double initial_work_delay_;
  SnagwellWorkerThread* worker_;
};

SnagwellWorkerThread::SnagwellWorkerThread(double work_interval, Delegate* delegate)
    : work_interval_(work_interval), delegate_(delegate) {}

SnagwellWorkerThread::~SnagwellWorkerThread() = default;

void SnagwellWorkerThread::Start(double initial_work_delay) {
  running_.exchange(true);
  thread_ = std::make_unique<WorkerThreadImpl>(this, initial_work_delay);
  thread_->Start();
}

void SnagwellWorkerThread::Stop() {
  if (!running_)
    return;
  running_.exchange(false);
  // The signal ends the wait of the initial delay or the interval, so Join returns without waiting
  // that time out. Stop during the initial delay therefore runs nothing.
  thread_->semaphore_.Signal();
  thread_->Join();
  thread_.reset();
}

void SnagwellWorkerThread::DoWorkNow() {
  do_work_now_.exchange(true);
  thread_->semaphore_.Signal();
}

}  // namespace snagwell
