// TestSingleThreadTaskRunner: a single-thread runner for tests whose tasks run, in posting
// order and without regard to their delays, on the thread that created it when that thread
// takes them. Posts may come from any thread. Test-only.
//
//   auto runner = MakeRefCounted<TestSingleThreadTaskRunner>();
//   SingleThreadTaskRunner::CurrentDefaultHandle handle(runner);
//   ... post ...
//   runner->RunUntilIdle();

#ifndef BASE_TASK_TEST_TEST_SINGLE_THREAD_TASK_RUNNER_H_
#define BASE_TASK_TEST_TEST_SINGLE_THREAD_TASK_RUNNER_H_

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "base/task/single_thread_task_runner.h"

namespace base {

class TestSingleThreadTaskRunner : public SingleThreadTaskRunner {
 public:
  struct Posted {
    OnceClosure task;
    TimeDelta delay;
    bool nestable = true;
  };

  TestSingleThreadTaskRunner() : thread_id_(::GetCurrentThreadId()) {}

  bool PostDelayedTask(const Location&, OnceClosure task, TimeDelta delay) override {
    return Add(std::move(task), delay, true);
  }
  bool PostNonNestableDelayedTask(const Location&, OnceClosure task, TimeDelta delay) override {
    return Add(std::move(task), delay, false);
  }
  bool RunsTasksInCurrentSequence() const override { return ::GetCurrentThreadId() == thread_id_; }

  // Takes the first task (the first nestable one when `nestable_only`); false when none.
  bool TakeNext(Posted* out, bool nestable_only = false) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (nestable_only && !it->nestable)
        continue;
      *out = std::move(*it);
      queue_.erase(it);
      return true;
    }
    return false;
  }
  // Runs tasks until none is left; returns the number run.
  size_t RunUntilIdle() {
    size_t ran = 0;
    Posted next;
    while (TakeNext(&next)) {
      std::move(next.task).Run();
      ++ran;
    }
    return ran;
  }
  // Blocks until a task is queued.
  void WaitForTask() {
    std::unique_lock<std::mutex> hold(mutex_);
    posted_.wait(hold, [&] { return !queue_.empty(); });
  }
  size_t pending() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return queue_.size();
  }
  std::vector<TimeDelta> delays() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return delays_;
  }
  void set_refuse_posts(bool refuse) {
    std::lock_guard<std::mutex> hold(mutex_);
    refuse_posts_ = refuse;
  }
  // Drops every queued task without running it.
  void DropAll() {
    std::deque<Posted> dropped;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      dropped.swap(queue_);
    }
  }

 private:
  ~TestSingleThreadTaskRunner() override = default;

  bool Add(OnceClosure task, TimeDelta delay, bool nestable) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!refuse_posts_) {
        queue_.push_back(Posted{std::move(task), delay, nestable});
        delays_.push_back(delay);
        posted_.notify_all();
        return true;
      }
    }
    return false;  // The refused task is destroyed outside the lock.
  }

  const DWORD thread_id_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Posted> queue_;
  std::vector<TimeDelta> delays_;
  bool refuse_posts_ = false;
};

}  // namespace base

#endif  // BASE_TASK_TEST_TEST_SINGLE_THREAD_TASK_RUNNER_H_
