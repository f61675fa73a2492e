// File: tracing/service/test/thread_task_runner.h
//
// A tracing task runner on a thread of its own, for tests that run the muxer and the service
// as a program does: posted tasks run in order, delayed ones when due. Header-only; for tests.

#ifndef TRACING_SERVICE_TEST_THREAD_TASK_RUNNER_H_
#define TRACING_SERVICE_TEST_THREAD_TASK_RUNNER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "tracing/base/task_runner.h"

namespace lumetra::testing {

class ThreadTaskRunner : public TracingTaskRunner {
 public:
  // The worker starts here, but thread_ is declared last, so the lock, queue and quit flag already
  // exist when Run begins.
  ThreadTaskRunner() : thread_([this] { Run(); }) {}
  ~ThreadTaskRunner() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
      cv_.notify_all();
    }
    // If the destructor runs inside a task on the worker thread, join would wait on itself, so the
    // thread is detached instead.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }

  void PostTask(std::function<void()> task) override { PostDelayedTask(std::move(task), 0); }
  void PostDelayedTask(std::function<void()> task, uint32_t delay_ms) override {
    std::lock_guard<std::mutex> hold(lock_);
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    // The sequence number breaks ties between equal due times, so tasks due at the same instant
    // run in the order they were posted.
    tasks_.emplace(std::make_pair(due, next_seq_++), std::move(task));
    cv_.notify_all();
  }
  void AddHandleWatch(void*, std::function<void()>) override {}
  void RemoveHandleWatch(void*) override {}
  bool RunsTasksOnCurrentThread() const override {
    return std::this_thread::get_id() == thread_.get_id();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!quit_) {
      if (tasks_.empty()) {
        cv_.wait(hold);
        continue;
      }
      const auto due = tasks_.begin()->first.first;
      // The earliest task is not due yet: wait until its time or a new post, then re-check, since
      // a newly posted task may be due sooner.
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(hold, due);
        continue;
      }
      auto node = tasks_.extract(tasks_.begin());
      // The lock is released while the task runs, so the task can post more tasks without blocking
      // on lock_.
      hold.unlock();
      node.mapped()();
      hold.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable cv_;
  bool quit_ = false;
  uint64_t next_seq_ = 0;
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>>
      tasks_;
  std::thread thread_;
};

}  // namespace lumetra::testing

#endif  // TRACING_SERVICE_TEST_THREAD_TASK_RUNNER_H_
