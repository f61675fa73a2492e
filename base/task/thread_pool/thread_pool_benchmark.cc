// Throughput and wake-up cost of the thread pool, with a plain std::thread worker pool of
// the same size (one mutex, one condition variable, one std::deque of std::function) as the
// yardstick, in the same run:
//   - 100,000 tiny tasks posted from 4 threads, each to its own parallel one-off sequence
//     (the facade's PostTask) or all to one sequenced runner, until the last has run;
//   - the time from posting one task to an idle pool until it runs.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/thread_pool_core.h"
#include "base/threading/platform_thread.h"

namespace base::internal {
namespace {

// Both kinds of pool get 4 workers. 4 posters share 100,000 tasks, 25,000 each, which divides
// exactly so the target count is reached.
constexpr int kWorkers = 4;
constexpr int kPosters = 4;
constexpr int kTasks = 100000;

// The yardstick: N threads draining one locked FIFO.
class PlainPool {
 public:
  // Threads start at construction and wait on the condition variable for work.
  explicit PlainPool(int workers) {
    for (int i = 0; i < workers; ++i)
      threads_.emplace_back([this] { Run(); });
  }
  ~PlainPool() {
    {
      // `stop_` is set under the lock, so a worker between its predicate check and its wait cannot
      // miss the wake-up.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      t.join();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  // The wait ends on stop or on a non-empty queue. A worker returns only when the queue is empty,
  // so tasks posted before destruction still run. Each task runs outside the lock so other workers
  // can dequeue meanwhile.
  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty())
          return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Spins with yields instead of blocking, so the end of a round is seen without the cost of waking
// a waiter.
void WaitFor(std::atomic<int>& done, int target) {
  while (done.load(std::memory_order_acquire) < target)
    PlatformThread::YieldCurrentThread();
}

template <typename PostOne>
void PostFromPosters(PostOne post_one) {
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&] {
      for (int i = 0; i < kTasks / kPosters; ++i)
        post_one();
    });
  for (auto& t : posters)
    t.join();
}

void BM_PoolParallelTinyTasks(benchmark::State& state) {
  ThreadPoolCore pool("Bench");
  ThreadPoolCore::InitParams params;
  params.max_foreground_tasks = kWorkers;
  pool.Start(params);
  for (auto _ : state) {
    std::atomic<int> done{0};
    PostFromPosters([&] {
      // Each post builds a new parallel sequence, so tasks spread over all 4 workers.
      pool.PostDelayedTask(FROM_HERE, TaskTraits(),
                           BindOnce([](std::atomic<int>* d) { d->fetch_add(1); }, &done),
                           TimeDelta());
    });
    WaitFor(done, kTasks);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_PoolParallelTinyTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PoolSequencedTinyTasks(benchmark::State& state) {
  ThreadPoolCore pool("Bench");
  ThreadPoolCore::InitParams params;
  params.max_foreground_tasks = kWorkers;
  pool.Start(params);
  // All tasks share one sequenced runner, so they run one at a time in posting order even though
  // the group has 4 workers.
  auto runner = pool.CreateTaskRunner(TaskTraits());
  for (auto _ : state) {
    std::atomic<int> done{0};
    PostFromPosters([&] {
      runner->PostTask(FROM_HERE, BindOnce([](std::atomic<int>* d) { d->fetch_add(1); }, &done));
    });
    WaitFor(done, kTasks);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_PoolSequencedTinyTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainThreadsTinyTasks(benchmark::State& state) {
  PlainPool pool(kWorkers);
  for (auto _ : state) {
    std::atomic<int> done{0};
    PostFromPosters([&] { pool.Post([&done] { done.fetch_add(1); }); });
    WaitFor(done, kTasks);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_PlainThreadsTinyTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PoolIdleWakeUp(benchmark::State& state) {
  ThreadPoolCore pool("Bench");
  ThreadPoolCore::InitParams params;
  params.max_foreground_tasks = kWorkers;
  pool.Start(params);
  // Automatic reset, so each Wait consumes exactly the signal from that round's task.
  WaitableEvent ran(WaitableEvent::ResetPolicy::kAutomatic);
  for (auto _ : state) {
    pool.PostDelayedTask(FROM_HERE, TaskTraits(),
                         BindOnce([](WaitableEvent* e) { e->Signal(); }, &ran), TimeDelta());
    ran.Wait();
    // The flush is kept out of the timing: it only returns the pool to idle, so each timed round
    // measures one post-to-run delay.
    state.PauseTiming();
    pool.FlushForTesting();  // Back to idle before the next round.
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PoolIdleWakeUp)->UseRealTime();

void BM_PlainThreadsIdleWakeUp(benchmark::State& state) {
  PlainPool pool(kWorkers);
  std::mutex mutex;
  std::condition_variable cv;
  bool ran = false;
  for (auto _ : state) {
    pool.Post([&] {
      std::lock_guard<std::mutex> lock(mutex);
      ran = true;
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    // The lock taken for the wait is still held when `ran` is reset, so the next round's task
    // cannot set it in between.
    cv.wait(lock, [&] { return ran; });
    ran = false;
  }
}
BENCHMARK(BM_PlainThreadsIdleWakeUp)->UseRealTime();

}  // namespace
}  // namespace base::internal
