// TestSequencedTaskRunner: a sequenced runner for tests whose tasks run on the thread that
// created it, when that thread pumps it. Tasks may be posted from any thread; delayed tasks
// become ready when their delay has passed. Test-only.
//
//   auto runner = MakeScopedRefPtr(new TestSequencedTaskRunner);
//   SequencedTaskRunner::CurrentDefaultHandle handle(runner);
//   ... post ...
//   runner->RunUntilIdle();

#ifndef BASE_TASK_TEST_TEST_SEQUENCED_TASK_RUNNER_H_
#define BASE_TASK_TEST_TEST_SEQUENCED_TASK_RUNNER_H_

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/task/task_runner.h"

namespace base {

class TestSequencedTaskRunner : public SequencedTaskRunner {
 public:
  struct PostedTask {
    Location from_here;
    OnceClosure task;
    TimeDelta delay;
    std::chrono::steady_clock::time_point ready_at;
  };

  TestSequencedTaskRunner() : thread_id_(::GetCurrentThreadId()) {}

  bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (refuse_posts_)
      return false;
    const auto ready =
        std::chrono::steady_clock::now() + std::chrono::microseconds(delay.InMicroseconds());
    queue_.push_back(PostedTask{from_here, std::move(task), delay, ready});
    delays_.push_back(delay);
    posted_from_.push_back(from_here.function_name() ? from_here.function_name() : "");
    ready_.notify_all();
    return true;
  }

  // Tasks here never run inside a nested loop, so non-nestable posts are ordinary posts.
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  TimeDelta delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }

  bool RunsTasksInCurrentSequence() const override { return ::GetCurrentThreadId() == thread_id_; }

  // Runs the tasks that are ready now, and those they post that are ready at once.
  // Returns the number run.
  size_t RunUntilIdle() {
    size_t ran = 0;
    while (OnceClosure task = TakeReady()) {
      std::move(task).Run();
      ++ran;
    }
    return ran;
  }

  // Runs tasks as they become ready until `done` holds or `timeout` passes; returns `done`.
  bool RunUntil(const std::function<bool()>& done, TimeDelta timeout) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(timeout.InMicroseconds());
    while (!done()) {
      if (OnceClosure task = TakeReady()) {
        std::move(task).Run();
        continue;
      }
      std::unique_lock<std::mutex> hold(mutex_);
      if (std::chrono::steady_clock::now() >= deadline)
        return done();
      ready_.wait_for(hold, std::chrono::milliseconds(10));
    }
    return true;
  }

  size_t pending() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return queue_.size();
  }
  // The delays of every post so far, in posting order.
  std::vector<TimeDelta> delays() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return delays_;
  }
  std::vector<std::string> posted_from() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return posted_from_;
  }
  void set_refuse_posts(bool refuse) {
    std::lock_guard<std::mutex> hold(mutex_);
    refuse_posts_ = refuse;
  }

 protected:
  ~TestSequencedTaskRunner() override = default;

 private:
  OnceClosure TakeReady() {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->ready_at <= now) {
        OnceClosure task = std::move(it->task);
        queue_.erase(it);
        return task;
      }
    }
    return OnceClosure();
  }

  const DWORD thread_id_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PostedTask> queue_;
  std::vector<TimeDelta> delays_;
  std::vector<std::string> posted_from_;
  bool refuse_posts_ = false;
};

}  // namespace base

#endif  // BASE_TASK_TEST_TEST_SEQUENCED_TASK_RUNNER_H_
