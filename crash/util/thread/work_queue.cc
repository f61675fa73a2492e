#include "crash/util/thread/work_queue.h"

#include <utility>

#include "base/check.h"
#include "base/logging.h"

namespace snagwell {

WorkQueue::WorkQueue(int max_threads) : max_threads_(max_threads) {
  CHECK(max_threads >= 1);
}

WorkQueue::~WorkQueue() {
  std::vector<HANDLE> threads;
  {
    base::AutoLock hold(lock_);
    stopping_ = true;
    work_or_stop_.Broadcast();
    threads.swap(threads_);
  }
  // A thread ends only once the queue is empty.
  for (HANDLE thread : threads) {
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
  }
  base::AutoLock hold(lock_);
  CHECK(threads_.empty() && queue_.empty() && running_ == 0);
}

void WorkQueue::Post(std::function<void()> work) {
  {
    base::AutoLock hold(lock_);
    // Once destruction began, only running work may post (its thread drains the queue).
    CHECK(!stopping_ || running_ > 0);
    queue_.push_back(std::move(work));
    if (waiting_threads_ > static_cast<int>(queue_.size()) - 1) {
      work_or_stop_.Signal();
      return;
    }
    // Once destruction began, the thread posting this drains the queue before it ends; a
    // thread started now would outlive the destructor, which waits only for those it took.
    if (stopping_ || static_cast<int>(threads_.size()) >= max_threads_)
      return;  // Taken once a thread is done with what it runs.
    HANDLE thread = ::CreateThread(nullptr, 0, &ThreadMain, this, 0, nullptr);
    if (thread) {
      threads_.push_back(thread);
      return;
    }
    PLOG(ERROR) << "CreateThread";
    if (!threads_.empty())
      return;  // The threads there are take it.
    work = std::move(queue_.back());
    queue_.pop_back();
    ++running_;
  }
  work();
  base::AutoLock hold(lock_);
  if (--running_ == 0 && queue_.empty())
    idle_.Broadcast();
}

void WorkQueue::WaitUntilIdle() {
  base::AutoLock hold(lock_);
  while (running_ > 0 || !queue_.empty())
    idle_.Wait();
}

int WorkQueue::threads() const {
  base::AutoLock hold(lock_);
  return static_cast<int>(threads_.size());
}

int WorkQueue::queued() const {
  base::AutoLock hold(lock_);
  return static_cast<int>(queue_.size());
}

int WorkQueue::running() const {
  base::AutoLock hold(lock_);
  return running_;
}

DWORD WINAPI WorkQueue::ThreadMain(void* self) {
  static_cast<WorkQueue*>(self)->RunWork();
  return 0;
}

void WorkQueue::RunWork() {
  base::AutoLock hold(lock_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++waiting_threads_;
      work_or_stop_.Wait();
      --waiting_threads_;
    }
    if (queue_.empty())
      return;  // Stopping, and nothing left to run.
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    {
      base::AutoUnlock unlock(lock_);
      work();
      work = nullptr;  // What the work holds goes before the queue counts it done.
    }
    if (--running_ == 0 && queue_.empty())
      idle_.Broadcast();
  }
}

}  // namespace snagwell
