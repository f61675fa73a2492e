/*
 * Runs a single-thread task runner on a dedicated Windows thread. Posts push entries onto a heap
 * guarded by `lock_` and signal an auto-reset event. ThreadMain takes one ripe entry at a time
 * under the lock and runs it outside the lock; when no entry is ripe, it sleeps until the earliest
 * run time or the next post. Stop sets the stopping flag, wakes and joins the thread, then drops
 * every remaining entry.
 */
#include "base/task/thread_pool/service_thread.h"

#include <algorithm>
#include <utility>

namespace base {
namespace internal {
namespace {

// With std heap algorithms, this "greater" order keeps the earliest run time at the front; equal
// times pop in posting order.
struct Later {
  template <typename E>
  bool operator()(const E& a, const E& b) const {
    if (a.run_time != b.run_time)
      return a.run_time > b.run_time;
    return a.order > b.order;
  }
};

}  // namespace

ServiceThread::ServiceThread() = default;

ServiceThread::~ServiceThread() {
  if (thread_)
    ::CloseHandle(thread_);
}

bool ServiceThread::Start() {
  return PlatformThread::Create(0, this, &thread_, ThreadType::kDefault);
}

void ServiceThread::Stop() {
  {
    AutoLock lock(lock_);
    stopping_ = true;
  }
  wake_up_.Signal();
  if (thread_)
    ::WaitForSingleObject(thread_, INFINITE);
  // Declared before the lock, so the dropped closures are destroyed after `lock_` is released.
  std::vector<Entry> dropped;
  AutoLock lock(lock_);
  dropped.swap(heap_);
}

bool ServiceThread::PostDelayedTask(const Location&, OnceClosure task, TimeDelta delay) {
  {
    AutoLock lock(lock_);
    if (stopping_)
      return false;
    heap_.push_back(
        {delay.is_zero() ? TimeTicks() : TimeTicks::Now() + delay, next_order_++, std::move(task)});
    std::push_heap(heap_.begin(), heap_.end(), Later());
  }
  wake_up_.Signal();
  return true;
}

bool ServiceThread::RunsTasksInCurrentSequence() const {
  return PlatformThread::CurrentId() == thread_id_;
}

void ServiceThread::ThreadMain() {
  thread_id_ = PlatformThread::CurrentId();
  PlatformThread::SetName("ThreadPoolServiceThread");
  // Holds a reference to itself for the thread's lifetime and becomes the thread's current default
  // runner.
  ScopedRefPtr<SingleThreadTaskRunner> self(this);
  SingleThreadTaskRunner::CurrentDefaultHandle handle(self);
  for (;;) {
    OnceClosure task;
    TimeDelta wait = TimeDelta::Max();
    {
      AutoLock lock(lock_);
      if (stopping_)
        return;
      if (!heap_.empty()) {
        const TimeTicks now = TimeTicks::Now();
        if (heap_.front().run_time <= now) {
          std::pop_heap(heap_.begin(), heap_.end(), Later());
          task = std::move(heap_.back().task);
          heap_.pop_back();
        } else {
          wait = heap_.front().run_time - now;
        }
      }
    }
    if (task) {
      std::move(task).Run();
      continue;
    }
    // With no entries, the wait is unbounded; any post wakes it early, so the front entry is
    // checked again.
    wake_up_.TimedWait(wait);
  }
}

}  // namespace internal
}  // namespace base
