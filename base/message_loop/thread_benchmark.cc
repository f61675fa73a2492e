// Post-and-run throughput of a thread's run loop: posters on other threads post small tasks
// to a Thread's task runner and the thread runs them. The yardstick, in the same run, is a
// plain queue under std::mutex with a std::condition_variable that one consumer thread
// drains. Reported as items per second; one and four posters.

#include "base/message_loop/thread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"

namespace base {
namespace {

constexpr int kTasksPerIteration = 20000;

// Runs `posters` threads that each call post(i) for their share of the tasks.
void RunPosters(int posters, const std::function<void(int)>& post) {
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      for (int i = p; i < kTasksPerIteration; i += posters)
        post(i);
    });
  }
  for (auto& t : threads)
    t.join();
}

void BM_ThreadRunLoopPostAndRun(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  Thread thread("BenchmarkThread");
  thread.Start();
  thread.WaitUntilThreadStarted();
  ScopedRefPtr<SingleThreadTaskRunner> runner = thread.GetTaskRunner();
  std::atomic<int> ran{0};
  WaitableEvent done(WaitableEvent::ResetPolicy::kAutomatic,
                     WaitableEvent::InitialState::kNotSignaled);
  for (auto _ : state) {
    ran = 0;
    RunPosters(posters, [&](int) {
      runner->PostTask(FROM_HERE, BindOnce(
                                      [](std::atomic<int>* ran, WaitableEvent* done) {
                                        if (ran->fetch_add(1) + 1 == kTasksPerIteration)
                                          done->Signal();
                                      },
                                      &ran, &done));
    });
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasksPerIteration);
  thread.Stop();
}
BENCHMARK(BM_ThreadRunLoopPostAndRun)->Arg(1)->Arg(4)->UseRealTime();

// The yardstick: a deque of std::function under a mutex, drained by one thread.
class MutexQueue {
 public:
  MutexQueue() : consumer_([this] { Drain(); }) {}
  ~MutexQueue() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    ready_.notify_one();
    consumer_.join();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void Drain() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      ready_.wait(hold, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty())
        return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      hold.unlock();
      task();
      hold.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread consumer_;
};

void BM_MutexCondvarQueuePostAndRun(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  MutexQueue queue;
  std::atomic<int> ran{0};
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  for (auto _ : state) {
    ran = 0;
    done = false;
    RunPosters(posters, [&](int) {
      queue.Post([&] {
        if (ran.fetch_add(1) + 1 == kTasksPerIteration) {
          std::lock_guard<std::mutex> hold(done_mutex);
          done = true;
          done_cv.notify_one();
        }
      });
    });
    std::unique_lock<std::mutex> hold(done_mutex);
    done_cv.wait(hold, [&] { return done; });
  }
  state.SetItemsProcessed(state.iterations() * kTasksPerIteration);
}
BENCHMARK(BM_MutexCondvarQueuePostAndRun)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
}  // namespace base
